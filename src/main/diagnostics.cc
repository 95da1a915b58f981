#include "main/diagnostics.h"

#include "base/run_error.h"
#include "platform/dos_codes.h"

namespace msgshift {

std::string ErrorName(int16_t number) {
  switch (number) {
    case error::kIllegalFunctionCall:
      return "Illegal function call";
    case error::kOverflow:
      return "Overflow";
    case error::kTypeMismatch:
      return "Type mismatch";
    case error::kOutOfStringSpace:
      return "Out of string space";
    case error::kStringFormulaTooComplex:
      return "String formula too complex";
    case error::kDeviceTimeout:
      return "Device timeout";
    case error::kDeviceFault:
      return "Device fault";
    case error::kOutOfPaper:
      return "Out of paper";
    case error::kFileNotFound:
      return "File not found";
    case error::kDeviceIoError:
      return "Device I/O error";
    case error::kInputPastEndOfFile:
      return "Input past end of file";
    case error::kDeviceUnavailable:
      return "Device unavailable";
    case error::kPermissionDenied:
      return "Permission denied";
    case error::kDiskNotReady:
      return "Disk not ready";
    case error::kDiskMediaError:
      return "Disk-media error";
    case error::kPathFileAccessError:
      return "Path/File access error";
    case error::kPathNotFound:
      return "Path not found";
    default:
      return "unknown error";
  }
}

std::string StatusWords(int16_t status) {
  switch (status) {
    case -1:
      return "the transfer could not be completed";
    case dos::kFileNotFound:
      return "file not found";
    case dos::kPathNotFound:
      return "path not found";
    case dos::kTooManyOpenFiles:
      return "too many open files";
    case dos::kAccessDenied:
      return "access denied";
    case dos::kInvalidHandle:
      return "invalid handle";
    case dos::kSharingViolation:
      return "sharing violation (another program has it open for writing)";
    case dos::kLockViolation:
      return "lock violation";
    default:
      return "DOS error " + std::to_string(status);
  }
}

std::string Reason(const std::string& host_failure, int16_t status) {
  return host_failure.empty() ? StatusWords(status) : host_failure;
}

}  // namespace msgshift
