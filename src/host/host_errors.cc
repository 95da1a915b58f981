#include "host/host_errors.h"

#include <cerrno>

#include "base/run_error.h"
#include "platform/dos_codes.h"

namespace msgshift {

namespace {}  // namespace

uint16_t DosCodeForErrno(int err, bool earlier_component_missing) {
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
    case EACCES:
    case EPERM:
    case EISDIR:
      return dos::kAccessDenied;
    case EBADF:
      return dos::kInvalidHandle;
    case EROFS:
      Raise(error::kPermissionDenied);  // A write-protected disk.
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      Raise(error::kDiskNotReady);
    default:
      break;
  }
  // A full disk outside a write is a refusal, as DOS gives when a directory
  // has no room for another entry.
  if (IsFullDisk(err)) return dos::kAccessDenied;
  Raise(error::kDeviceIoError);  // EIO, and every errno with no DOS meaning.
}

bool IsFullDisk(int err) {
  return err == ENOSPC || err == EDQUOT;
}

}  // namespace msgshift
