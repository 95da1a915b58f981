// Run-time errors: the numbered failures of the main program's operations.
#pragma once

#include <cstdint>

namespace msgshift {

// Thrown by a failing operation and caught only by the run's one error trap.
// It deliberately does not derive from std::exception.
struct RunError {
  int16_t number;
};

namespace error {
inline constexpr int16_t kIllegalFunctionCall = 5;
inline constexpr int16_t kOverflow = 6;
inline constexpr int16_t kTypeMismatch = 13;
inline constexpr int16_t kOutOfStringSpace = 14;
inline constexpr int16_t kStringFormulaTooComplex = 16;
inline constexpr int16_t kDeviceTimeout = 24;
inline constexpr int16_t kDeviceFault = 25;
inline constexpr int16_t kOutOfPaper = 27;
inline constexpr int16_t kFileNotFound = 53;
inline constexpr int16_t kDeviceIoError = 57;
inline constexpr int16_t kInputPastEndOfFile = 62;
inline constexpr int16_t kDeviceUnavailable = 68;
inline constexpr int16_t kPermissionDenied = 70;
inline constexpr int16_t kDiskNotReady = 71;
inline constexpr int16_t kDiskMediaError = 72;
inline constexpr int16_t kPathFileAccessError = 75;
inline constexpr int16_t kPathNotFound = 76;
}  // namespace error

[[noreturn]] inline void Raise(int16_t number) {
  throw RunError{number};
}

}  // namespace msgshift
