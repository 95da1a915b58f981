#include "host/host_errors.h"

#include <cerrno>

#include "base/run_error.h"
#include "platform/dos_codes.h"

namespace msgshift {

namespace {

// 0 for an errno that has a DOS code of its own.
int16_t CriticalErrorOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EMFILE:
    case ENFILE:
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBADF:
      return 0;
    case EROFS:
      return error::kPermissionDenied;  // A write-protected disk.
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      return error::kDiskNotReady;
    default:
      // A full disk outside a write is a refusal, as DOS gives when a
      // directory has no room for another entry.
      return IsFullDisk(err) ? 0 : error::kDeviceIoError;
  }
}

}  // namespace

uint16_t DosCodeOf(int err, bool earlier_component_missing) {
  switch (err) {
    case ENOENT:
      return earlier_component_missing ? dos::kPathNotFound : dos::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return dos::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return dos::kTooManyOpenFiles;
    case EBADF:
      return dos::kInvalidHandle;
    default:
      return dos::kAccessDenied;
  }
}

void RaiseIfCritical(int err) {
  if (int16_t number = CriticalErrorOf(err)) Raise(number);
}

bool IsFullDisk(int err) {
  return err == ENOSPC || err == EDQUOT;
}

}  // namespace msgshift
