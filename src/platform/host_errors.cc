#include "platform/host_errors.h"

#include <cerrno>

#include "platform/run_error.h"

namespace msgshift {

namespace {

constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kPathNotFound = 3;
constexpr uint16_t kTooManyOpenFiles = 4;
constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kInvalidHandle = 6;

}  // namespace

uint16_t DosCodeForErrno(int err, bool earlier_component_missing) {
  switch (err) {
    case ENOENT:
      return earlier_component_missing ? kPathNotFound : kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kAccessDenied;
    case EBADF:
      return kInvalidHandle;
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
  if (IsFullDisk(err)) return kAccessDenied;
  Raise(error::kDeviceIoError);  // EIO, and every errno with no DOS meaning.
}

bool IsFullDisk(int err) {
  return err == ENOSPC || err == EDQUOT;
}

}  // namespace msgshift
