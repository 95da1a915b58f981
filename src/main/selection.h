// Whether a message's stored header makes it one to take.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/text.h"

namespace msgshift {

// The stored header at the start of every message file: its length, and
// where its attribute word stands, with the received flag in its low byte.
inline constexpr size_t kHeaderLength = 190;
inline constexpr size_t kAttributeOffset = 186;
inline constexpr uint8_t kReceivedFlag = 0x04;

// True when `header`, the 190-byte stored header read from a message file, carries the
// received flag (bit 2 of the attribute word at offset 186) and, with
// `skip_arcmail`, holds "ARCmail" nowhere. A text shorter than a whole header
// comes from a file that ended inside it, which has no attribute word of its
// own and is never taken.
bool IsSelected(const String& header, bool skip_arcmail);

}  // namespace msgshift
