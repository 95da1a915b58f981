// DOS names as the host layer reads them: the components of a path, the 8.3
// form of a directory entry, and the matching of a search pattern.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace msgshift {

inline char AsciiUpper(char byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 32) : byte;
}
// The eight bytes of `word` with the ASCII letters a-z made upper case, all
// at once.
uint64_t AsciiUpperWord(uint64_t word);
// The bytes of `text` from `at` on, up to eight, as one word (zeros past
// its end), byte i in bits 8i to 8i+7 on every host.
inline uint64_t WordAt(std::string_view text, size_t at) {
  const char* bytes = text.data() + at;
  size_t left = text.size() - at;
  uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (left >= sizeof word) {
      std::memcpy(&word, bytes, sizeof word);
      return word;
    }
    // Two loads that overlap where the text is shorter than both: a byte
    // they share is the same byte in each.
    if (left >= 4) {
      uint32_t low = 0;
      uint32_t high = 0;
      std::memcpy(&low, bytes, 4);
      std::memcpy(&high, bytes + left - 4, 4);
      return low | uint64_t{high} << (8 * (left - 4));
    }
    if (left == 0) return 0;
    auto byte = [bytes](size_t i) { return uint64_t{static_cast<unsigned char>(bytes[i])}; };
    return byte(0) | byte(left / 2) << (8 * (left / 2)) | byte(left - 1) << (8 * (left - 1));
  }
  for (size_t i = 0; i < left && i < sizeof word; ++i) {
    word |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return word;
}
// Whether `a` and `b` are the same bytes; names are short, so those of up
// to sixteen bytes are compared as two words of each, without a call.
inline bool SameText(std::string_view a, std::string_view b) {
  size_t size = a.size();
  if (size != b.size()) return false;
  if (size > 16) return std::memcmp(a.data(), b.data(), size) == 0;
  if (size <= 8) return WordAt(a, 0) == WordAt(b, 0);
  return WordAt(a, 0) == WordAt(b, 0) && WordAt(a, size - 8) == WordAt(b, size - 8);
}
std::string AsciiUpper(std::string_view text);
std::string AsciiLower(std::string_view text);
// Equal but for the case of the ASCII letters a-z.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

// Where the last separator (`\` or `/`) of `name` is; npos when it has none.
inline size_t LastSeparator(std::string_view name) {
  // Eight bytes at a time from the end, then byte by byte before the first.
  constexpr uint64_t kEveryByte = 0x0101010101010101u;
  constexpr uint64_t kLow7 = 0x7F * kEveryByte;
  // The top bit of each byte of `word` that is zero, exactly (no borrows).
  auto zeros = [](uint64_t word) { return ~(((word & kLow7) + kLow7) | word | kLow7); };
  size_t at = name.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; at >= 8; at -= 8) {
      uint64_t word;
      std::memcpy(&word, name.data() + at - 8, sizeof word);
      uint64_t found = zeros(word ^ ('\\' * kEveryByte)) | zeros(word ^ ('/' * kEveryByte));
      if (found != 0) return at - 8 + (63 - static_cast<size_t>(std::countl_zero(found))) / 8;
    }
  }
  for (; at > 0; --at) {
    if (name[at - 1] == '\\' || name[at - 1] == '/') return at - 1;
  }
  return std::string_view::npos;
}

// A DOS name taken apart. A leading drive letter is dropped; `\` and `/`
// both separate, and empty components (doubled separators) are left out.
struct DosPath {
  bool absolute = false;  // Starts at the host's root.
  std::vector<std::string_view> components;
  // What follows the last separator; empty when the name ends with one.
  std::string_view last;
};
DosPath SplitDosName(std::string_view name);

// True for a name that a directory search can deliver: 1-8 bytes, then
// optionally a dot and 1-3 bytes, with no blank, control byte or character
// that DOS keeps out of names. A leading dot, the host's mark of a hidden
// entry, counts as one of the 1-8 bytes.
bool IsShortName(std::string_view name);

// A search pattern made ready once for the many names a search compares:
// name and extension are matched apart, `?` matches one byte or the end of
// its part, `*` the rest of its part, and ASCII case does not matter.
class SearchPattern {
 public:
  SearchPattern() = default;
  explicit SearchPattern(std::string_view pattern);
  bool Matches(std::string_view name) const;
  // Whether a search delivers the entry `name`: a short name that matches.
  bool Delivers(std::string_view name) const;

 private:
  bool MatchesParts(std::string_view base, std::string_view extension) const;

  // Base and extension in the fixed width DOS compares them in (see
  // FixedWord in the source), and the bytes of each that are compared: the
  // places where the pattern has no `?`.
  uint64_t base_ = 0;
  uint64_t base_compared_ = 0;
  uint64_t extension_ = 0;
  uint64_t extension_compared_ = 0;
};

// Whether `name` matches the search pattern `pattern` (see SearchPattern).
bool MatchesPattern(std::string_view pattern, std::string_view name);

}  // namespace msgshift
