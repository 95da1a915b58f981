#include "host/dos_names.h"

#include <algorithm>
#include <bit>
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

// Base and extension of an entry name or a pattern. The extension starts
// after the first dot that is not the name's first byte.
struct NameParts {
  std::string_view base;
  std::string_view extension;
};

NameParts PartsOf(std::string_view name) {
  // Names are short: a loop costs less than a call to look for the dot.
  size_t dot = 1;
  while (dot < name.size() && name[dot] != '.') ++dot;
  if (dot >= name.size()) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Whether `name` is a short name (see IsShortName), and if so its parts.
bool ShortNameParts(std::string_view name, NameParts& parts) {
  auto allowed = [name](size_t at) {
    return kNameBytes.allowed[static_cast<unsigned char>(name[at])];
  };
  size_t size = name.size();
  if (size == 0 || size > kBaseWidth + 1 + kExtensionWidth) return false;
  // The base's bytes, a leading dot counted, then a dot and the extension's.
  size_t lead = name[0] == '.' ? 1 : 0;
  size_t base_end = lead;
  while (base_end < size && allowed(base_end)) ++base_end;
  if (base_end == lead || base_end > kBaseWidth) return false;
  if (base_end == size) {
    parts = {name, {}};
    return true;
  }
  if (name[base_end] != '.') return false;
  size_t extension = base_end + 1;
  if (extension == size || size - extension > kExtensionWidth) return false;
  for (size_t at = extension; at < size; ++at) {
    if (!allowed(at)) return false;
  }
  // Both within the name, as found above.
  parts = {std::string_view(name.data(), base_end),
           std::string_view(name.data() + extension, size - extension)};
  return true;
}

// The bytes of `word` that are digits, ASCII letters or 80h and above, bytes
// a short name may hold wherever it has them, each marked by its top bit.
uint64_t PlainBytes(uint64_t word) {
  uint64_t low_bits = word & (0x7F * kEveryByte);
  // The top bit of each byte of `bits` (below 80h) that is from `first` to
  // `last`: no sum carries into the next byte.
  auto within = [](uint64_t bits, char first, char last) {
    return (bits + (0x80 - first) * kEveryByte) & ~(bits + (0x7F - last) * kEveryByte);
  };
  // 20h set makes the upper case letters lower case, and nothing else a letter.
  uint64_t folded = low_bits | (0x20 * kEveryByte);
  return (word | within(low_bits, '0', '9') | within(folded, 'a', 'z')) & kTopBits;
}

// The bytes of `word` from the lowest one equal to `byte` on; 0 when none is.
uint64_t FromFirst(uint64_t word, char byte) {
  uint64_t equal = word ^ (static_cast<unsigned char>(byte) * kEveryByte);
  // The lowest byte found zero is exact; the borrow may mark bytes above it.
  uint64_t zero = (equal - kEveryByte) & ~equal & (0x80 * kEveryByte);
  if (zero == 0) return 0;
  return ~uint64_t{0} << (std::countr_zero(zero) & ~7);
}

// The places of the first `width` bytes of a word.
uint64_t Places(size_t width) {
  return width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
}

// A part in the fixed width DOS compares it in, one byte a place: upper
// case, `?` from a `*` on to the end, blanks after the last byte. Bytes
// past the width (at most eight) do not count.
uint64_t FixedWord(std::string_view part, size_t width) {
  size_t used = std::min(part.size(), width);
  uint64_t word = AsciiUpperWord(WordAt(std::string_view(part.data(), used), 0));
  word |= ' ' * kEveryByte & ~Places(used);
  uint64_t wild = FromFirst(word, '*');
  return (word & ~wild) | ('?' * kEveryByte & wild);
}

// The places of the first `width` bytes of `word` that are not `byte`.
uint64_t PlacesOtherThan(uint64_t word, char byte, size_t width) {
  uint64_t places = 0;
  for (size_t i = 0; i < width; ++i) {
    if (static_cast<char>(word >> (8 * i)) != byte) places |= uint64_t{0xFF} << (8 * i);
  }
  return places;
}

// A part of a short name in the fixed width DOS compares it in, as
// FixedWord makes it: `upper`, the name's bytes in upper case from the
// part's first one on, kept for the part's `size` bytes (1 to 8), blanks
// after them.
uint64_t FixedPart(uint64_t upper, size_t size) {
  uint64_t places = ~uint64_t{0} >> (64 - 8 * size);
  return (upper & places) | (' ' * kEveryByte & ~places);
}

enum class Shortness { kShort, kNotShort, kUnsure };

// Whether `name` is a short name, judged as one word when it has at most
// eight bytes, each a digit, a letter, 80h or above, or a dot, as nearly
// every entry has; kUnsure for any other, for ShortNameParts to judge. Of a
// short name, `base` and `extension` are set to its parts as FixedWord
// makes them; `upper` to its bytes in upper case whenever it is not kUnsure.
Shortness ShortNameWord(std::string_view name, uint64_t& upper, uint64_t& base,
                        uint64_t& extension) {
  size_t size = name.size();
  if (size == 0 || size > sizeof(uint64_t)) return Shortness::kUnsure;
  uint64_t word = WordAt(name, 0);
  upper = AsciiUpperWord(word);
  uint64_t in_name = kTopBits >> (64 - 8 * size);
  uint64_t dots = BytesEqualTo(word, '.') & in_name;
  if (((PlainBytes(word) | dots) & in_name) != in_name) return Shortness::kUnsure;
  // A leading dot is the first byte of the base; any other dot ends it.
  size_t lead = dots & 0x80;
  dots &= ~uint64_t{0x80};
  if (dots == 0) {
    if (size == (lead != 0 ? 1 : 0)) return Shortness::kNotShort;
    base = FixedPart(upper, size);
    extension = ' ' * kEveryByte;
    return Shortness::kShort;
  }
  if ((dots & (dots - 1)) != 0) return Shortness::kNotShort;  // More than one mark.
  size_t dot = static_cast<size_t>(std::countr_zero(dots)) / 8;
  size_t extension_size = size - dot - 1;
  if (dot == (lead != 0 ? 1 : 0) || extension_size == 0 || extension_size > kExtensionWidth) {
    return Shortness::kNotShort;
  }
  base = FixedPart(upper, dot);
  extension = FixedPart(upper >> (8 * (dot + 1)), extension_size);
  return Shortness::kShort;
}

}  // namespace

uint64_t AsciiUpperWord(uint64_t word) {
  return word - (LowerLetterBytes(word) >> 2);  // 80h >> 2 is the 20h between the cases.
}

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  for (char& byte : upper) byte = AsciiUpper(byte);
  return upper;
}

std::string AsciiLower(std::string_view text) {
  std::string lower;
  AssignAsciiLower(lower, text);
  return lower;
}

void AssignAsciiLower(std::string& to, std::string_view text) {
  to.assign(text);
  for (char& byte : to) byte = AsciiLower(byte);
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
  NameParts parts;
  return ShortNameParts(name, parts);
}

SearchPattern::SearchPattern(std::string_view pattern) {
  NameParts parts = PartsOf(pattern);
  base_ = FixedWord(parts.base, kBaseWidth);
  extension_ = FixedWord(parts.extension, kExtensionWidth);
  base_compared_ = PlacesOtherThan(base_, '?', kBaseWidth);
  extension_compared_ = PlacesOtherThan(extension_, '?', kExtensionWidth);
}

bool SearchPattern::Matches(std::string_view name) const {
  NameParts parts = PartsOf(name);
  return MatchesParts(parts.base, parts.extension);
}

bool SearchPattern::Delivers(std::string_view name) const {
  uint64_t upper = 0;
  return Delivers(name, upper);
}

bool SearchPattern::Delivers(std::string_view name, uint64_t& upper) const {
  uint64_t base = 0;
  uint64_t extension = 0;
  switch (ShortNameWord(name, upper, base, extension)) {
    case Shortness::kShort:
      return ((base ^ base_) & base_compared_) == 0 &&
             ((extension ^ extension_) & extension_compared_) == 0;
    case Shortness::kNotShort:
      return false;
    case Shortness::kUnsure:
      break;
  }
  NameParts parts;
  if (!ShortNameParts(name, parts) || !MatchesParts(parts.base, parts.extension)) return false;
  upper = AsciiUpperWord(WordAt(name, 0));
  return true;
}

bool SearchPattern::MatchesParts(std::string_view base, std::string_view extension) const {
  // Only the places where the pattern has no `?` are looked at.
  if (base_compared_ != 0 && ((FixedWord(base, kBaseWidth) ^ base_) & base_compared_) != 0) {
    return false;
  }
  return extension_compared_ == 0 ||
         ((FixedWord(extension, kExtensionWidth) ^ extension_) & extension_compared_) == 0;
}

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  return SearchPattern(pattern).Matches(name);
}

}  // namespace msgshift
