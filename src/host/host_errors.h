// How a host errno becomes what the DOS interface answers.
#pragma once

#include <cstdint>

namespace msgshift {

// The DOS error code for `err`, never raising anything: ENOENT is "file not
// found" (2), or "path not found" (3) with `earlier_component_missing`; an
// errno with no DOS code of its own, a critical one included, is "access
// denied" (5). Ask RaiseIfCritical first where a critical errno must end the
// operation.
uint16_t DosCodeOf(int err, bool earlier_component_missing = false);

// Throws RunError for a critical condition (EROFS 70, EIO 57, ENOMEDIUM,
// ENXIO, ENODEV 71) and for an errno with no DOS meaning (57); returns for
// every other errno.
void RaiseIfCritical(int err);

// Both: the DOS code of an errno that is not critical, else the throw.
inline uint16_t DosCodeForErrno(int err, bool earlier_component_missing = false) {
  RaiseIfCritical(err);
  return DosCodeOf(err, earlier_component_missing);
}

// True for the errnos that a write answers as a short write (a full disk).
bool IsFullDisk(int err);

}  // namespace msgshift
