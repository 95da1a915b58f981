#include "host/dos_names.h"

#include <algorithm>
#include <cstring>

namespace msgshift {

namespace {

constexpr size_t kBaseWidth = 8;
constexpr size_t kExtensionWidth = 3;

bool IsSeparator(char byte) {
  return byte == '\\' || byte == '/';
}

bool IsAsciiLetter(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

char AsciiLower(char byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : byte;
}

// The bytes that may stand in the base or the extension of a short name:
// none up to the blank, not DEL, none of those DOS keeps for itself, and
// every byte from 80h up.
struct NameBytes {
  bool allowed[256] = {};
  constexpr NameBytes() {
    for (int value = 0x21; value < 0x100; ++value) allowed[value] = value != 0x7F;
    for (const char* kept = "*?/\\:<>|+,;=[]\"."; *kept != '\0'; ++kept) {
      allowed[static_cast<unsigned char>(*kept)] = false;
    }
  }
};
constexpr NameBytes kNameBytes;

bool AllNameBytes(std::string_view part) {
  for (char byte : part) {
    if (!kNameBytes.allowed[static_cast<unsigned char>(byte)]) return false;
  }
  return true;
}

// Base and extension of an entry name or a pattern. The extension starts
// after the first dot that is not the name's first byte.
struct NameParts {
  std::string_view base;
  std::string_view extension;
  bool has_dot = false;
};

NameParts PartsOf(std::string_view name) {
  size_t dot = name.find('.', 1);
  if (dot == std::string_view::npos) return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

// The byte a part has at `i` in the fixed width DOS compares it in: upper
// case, `?` from a `*` on to the end, blanks after the last byte. Bytes
// past the width do not count.
char FixedByte(std::string_view part, size_t i) {
  for (size_t j = 0; j <= i && j < part.size(); ++j) {
    if (part[j] == '*') return '?';
  }
  return i < part.size() ? AsciiUpper(part[i]) : ' ';
}

// The byte at `i` of base and extension in the one width of both.
char FixedByte(const NameParts& parts, size_t i) {
  return i < kBaseWidth ? FixedByte(parts.base, i) : FixedByte(parts.extension, i - kBaseWidth);
}

}  // namespace

uint64_t AsciiUpperWord(uint64_t word) {
  // A byte gets its top bit in `at_least_a` when its low seven bits are 'a'
  // or more, in `past_z` when they are past 'z'; one with its own top bit
  // set is no letter. No sum carries into the next byte.
  constexpr uint64_t kEveryByte = 0x0101010101010101u;
  uint64_t low_bits = word & (0x7F * kEveryByte);
  uint64_t at_least_a = low_bits + (0x80 - 'a') * kEveryByte;
  uint64_t past_z = low_bits + (0x80 - 'z' - 1) * kEveryByte;
  uint64_t lower = at_least_a & ~past_z & ~word & (0x80 * kEveryByte);
  return word - (lower >> 2);  // 80h >> 2 is the 20h between the cases.
}

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  for (char& byte : upper) byte = AsciiUpper(byte);
  return upper;
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& byte : lower) byte = AsciiLower(byte);
  return lower;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t at = 0; at < a.size(); at += 8) {
    uint64_t left = WordAt(a, at);
    uint64_t right = WordAt(b, at);
    if (left != right && AsciiUpperWord(left) != AsciiUpperWord(right)) return false;
  }
  return true;
}

DosPath SplitDosName(std::string_view name) {
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') name.remove_prefix(2);
  DosPath path;
  path.absolute = !name.empty() && IsSeparator(name[0]);
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !IsSeparator(name[i])) continue;
    std::string_view component = name.substr(start, i - start);
    if (!component.empty()) path.components.push_back(component);
    if (i == name.size()) path.last = component;
    start = i + 1;
  }
  return path;
}

bool IsShortName(std::string_view name) {
  if (name == "." || name == "..") return false;
  size_t lead = !name.empty() && name[0] == '.' ? 1 : 0;
  NameParts parts = PartsOf(name);
  std::string_view base = parts.base.substr(lead);
  if (base.empty() || parts.base.size() > kBaseWidth || !AllNameBytes(base)) return false;
  if (!parts.has_dot) return true;
  return !parts.extension.empty() && parts.extension.size() <= kExtensionWidth &&
         AllNameBytes(parts.extension);
}

SearchPattern::SearchPattern(std::string_view pattern) {
  NameParts parts = PartsOf(pattern);
  for (size_t i = 0; i < kWidth; ++i) {
    fixed_[i] = FixedByte(parts, i);
    if (fixed_[i] != '?') compared_[compared_count_++] = static_cast<unsigned char>(i);
  }
}

bool SearchPattern::Matches(std::string_view name) const {
  // Only the places where the pattern has no `?` are looked at.
  NameParts parts = PartsOf(name);
  for (size_t k = 0; k < compared_count_; ++k) {
    size_t i = compared_[k];
    if (FixedByte(parts, i) != fixed_[i]) return false;
  }
  return true;
}

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  return SearchPattern(pattern).Matches(name);
}

}  // namespace msgshift
