// How a host errno becomes what the DOS interface answers.
#pragma once

#include <cstdint>

namespace msgshift {

// The DOS error code for `err`. A critical condition (EROFS 70, EIO 57,
// ENOMEDIUM, ENXIO, ENODEV 71) and any errno with no DOS meaning (57) is not
// answered: it throws RunError. `earlier_component_missing` turns ENOENT into
// "path not found" (3) instead of "file not found" (2).
uint16_t DosCodeForErrno(int err, bool earlier_component_missing = false);

// True for the errnos that a write answers as a short write (a full disk).
bool IsFullDisk(int err);

}  // namespace msgshift
