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
std::string AsciiUpper(std::string_view text);
std::string AsciiLower(std::string_view text);
// `text` with the ASCII letters A-Z made lower case, in the room of `to`.
void AssignAsciiLower(std::string& to, std::string_view text);
// One in every byte of a word.
inline constexpr uint64_t kEveryByte = 0x0101010101010101u;

// Whether `a` and `b`, of one length, have every word alike by `alike`:
// whole words, the last one ending with the texts (it may overlap the one
// before, so `alike` must judge each byte on its own), and a text shorter
// than a word as one word.
template <typename Alike>
inline bool WordsAlike(std::string_view a, std::string_view b, Alike alike) {
  size_t count = a.size();
  if (count < sizeof(uint64_t)) return alike(WordAt(a, 0), WordAt(b, 0));
  for (size_t at = 0;; at += sizeof(uint64_t)) {
    if (at + sizeof(uint64_t) > count) at = count - sizeof(uint64_t);
    uint64_t left;
    uint64_t right;
    std::memcpy(&left, a.data() + at, sizeof left);
    std::memcpy(&right, b.data() + at, sizeof right);
    if (!alike(left, right)) return false;
    if (at + sizeof(uint64_t) == count) return true;
  }
}

// Whether `a` and `b` are the same bytes. Inline, a word at a time: the
// texts compared are names and DOS directory parts, a few words each, where
// a call to memcmp would cost more than the comparison itself.
inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         WordsAlike(a, b, [](uint64_t left, uint64_t right) { return left == right; });
}

// The top bit (80h) of every byte of a word.
inline constexpr uint64_t kTopBits = 0x80 * kEveryByte;

// The bytes of `word` that are not 0, each marked by its top bit (the other
// bits of the marks are any): its low seven bits plus 7Fh carry into the top
// bit, and never into the next byte.
inline uint64_t NonzeroBytes(uint64_t word) {
  constexpr uint64_t kLowBits = 0x7F * kEveryByte;
  return ((word & kLowBits) + kLowBits) | word;
}

// The bytes of `word` that are `byte`, each marked by its top bit and every
// other byte 0.
inline uint64_t BytesEqualTo(uint64_t word, char byte) {
  return ~NonzeroBytes(word ^ (static_cast<unsigned char>(byte) * kEveryByte)) & kTopBits;
}

// The bytes of `word` that are lower-case ASCII letters (a-z), each marked
// by its top bit and every other byte 0: a byte gets its top bit in
// `at_least_a` when its low seven bits are 'a' or more, in `past_z` when
// they are past 'z'; one with its own top bit set is no letter. No sum
// carries into the next byte.
inline uint64_t LowerLetterBytes(uint64_t word) {
  uint64_t low_bits = word & (0x7F * kEveryByte);
  uint64_t at_least_a = low_bits + (0x80 - 'a') * kEveryByte;
  uint64_t past_z = low_bits + (0x80 - 'z' - 1) * kEveryByte;
  return at_least_a & ~past_z & ~word & kTopBits;
}

// Whether two words are the same bytes but for the case of letters a-z:
// where they differ, only in the case bit (20h), and there a letter.
inline bool WordsEqualIgnoringAsciiCase(uint64_t a, uint64_t b) {
  constexpr uint64_t kCaseBits = 0x20 * kEveryByte;
  uint64_t differ = a ^ b;
  if (differ == 0) return true;
  if ((differ & ~kCaseBits) != 0) return false;
  // 20h << 2 is the byte's top bit, where LowerLetterBytes marks it.
  return ((differ << 2) & ~LowerLetterBytes(a | kCaseBits)) == 0;
}

// Equal but for the case of the ASCII letters a-z. Inline, a word at a
// time, as SameText.
inline bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && WordsAlike(a, b, [](uint64_t left, uint64_t right) {
           return WordsEqualIgnoringAsciiCase(left, right);
         });
}

// The bytes of `word` that are `\` or `/`, marked as BytesEqualTo marks them.
inline uint64_t SeparatorBytes(uint64_t word) {
  uint64_t not_backslash = NonzeroBytes(word ^ ('\\' * kEveryByte));
  uint64_t not_slash = NonzeroBytes(word ^ ('/' * kEveryByte));
  return ~(not_backslash & not_slash) & kTopBits;
}

// Where the last separator (`\` or `/`) of `name` is; npos when it has none.
// Eight bytes at a time from the end, as every DOS name a message's open,
// test or delete gives is looked up by it.
inline size_t LastSeparator(std::string_view name) {
  size_t end = name.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; end >= sizeof(uint64_t); end -= sizeof(uint64_t)) {
      uint64_t word;
      std::memcpy(&word, name.data() + end - sizeof word, sizeof word);
      // The last byte in the name is the most significant one.
      if (uint64_t marks = SeparatorBytes(word)) {
        return end - sizeof word + static_cast<size_t>(63 - std::countl_zero(marks)) / 8;
      }
    }
  }
  for (; end > 0; --end) {
    if (name[end - 1] == '\\' || name[end - 1] == '/') return end - 1;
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
  // The same, and of a name delivered `upper` is its first eight bytes in
  // upper case, zeros past its end (WordAt), as the DTA shows them: the
  // judgement has them at hand.
  bool Delivers(std::string_view name, uint64_t& upper) const;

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
