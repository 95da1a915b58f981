// The DOS numbers the interface speaks in: error codes, open modes and
// attribute bits, each written once for every layer.
#pragma once

#include <cstdint>

namespace msgshift::dos {

// Error codes (0 is success).
inline constexpr uint16_t kInvalidFunction = 1;
inline constexpr uint16_t kFileNotFound = 2;
inline constexpr uint16_t kPathNotFound = 3;
inline constexpr uint16_t kTooManyOpenFiles = 4;
inline constexpr uint16_t kAccessDenied = 5;
inline constexpr uint16_t kInvalidHandle = 6;
inline constexpr uint16_t kInvalidAccessCode = 12;
inline constexpr uint16_t kNoMoreFiles = 18;
inline constexpr uint16_t kSharingViolation = 32;
inline constexpr uint16_t kLockViolation = 33;

// Open modes: access in bits 0-1, sharing in bits 4-6 (DOS 3.0 and later).
inline constexpr uint8_t kAccessBits = 0x03;
inline constexpr uint8_t kReadAccess = 0;
inline constexpr uint8_t kWriteAccess = 1;
inline constexpr uint8_t kReadWriteAccess = 2;
// The sharing values, and the open-mode bits they become.
inline constexpr uint8_t kShareCompatibility = 0;
inline constexpr uint8_t kShareDenyWrite = 2;
inline constexpr uint8_t kShareDenyNone = 4;
inline constexpr int kSharingShift = 4;
inline constexpr uint8_t kSharingBits = 0x70;
inline constexpr uint8_t kCompatibility = kShareCompatibility << kSharingShift;
inline constexpr uint8_t kDenyWrite = kShareDenyWrite << kSharingShift;
inline constexpr uint8_t kDenyNone = kShareDenyNone << kSharingShift;
// Sharing modes exist from this major version on.
inline constexpr uint8_t kFirstSharingMajor = 3;

// Attribute bits. In a search mask, read-only or archive asks for the
// entry's read-only bit, time, date and size (see Platform::FindFirst).
inline constexpr uint16_t kAttrReadOnly = 0x01;
inline constexpr uint16_t kAttrHidden = 0x02;
inline constexpr uint16_t kAttrSystem = 0x04;
inline constexpr uint16_t kAttrVolume = 0x08;
inline constexpr uint16_t kAttrDirectory = 0x10;
inline constexpr uint16_t kAttrArchive = 0x20;

}  // namespace msgshift::dos
