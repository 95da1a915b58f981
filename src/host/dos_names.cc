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

// A part into `fixed`, `width` bytes: upper case, `*` turned into `?` to
// the end, blanks after the last byte. Bytes past the width do not count.
void Expand(std::string_view part, char* fixed, size_t width) {
  bool starred = false;
  for (size_t i = 0; i < width; ++i) {
    char byte = starred ? '?' : i < part.size() ? part[i] : ' ';
    if (byte == '*') {
      starred = true;
      byte = '?';
    }
    fixed[i] = AsciiUpper(byte);
  }
}

}  // namespace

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
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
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
  Expand(parts.base, fixed_, kBaseWidth);
  Expand(parts.extension, fixed_ + kBaseWidth, kExtensionWidth);
}

bool SearchPattern::Matches(std::string_view name) const {
  NameParts parts = PartsOf(name);
  char have[kWidth];
  Expand(parts.base, have, kBaseWidth);
  Expand(parts.extension, have + kBaseWidth, kExtensionWidth);
  for (size_t i = 0; i < kWidth; ++i) {
    if (fixed_[i] != '?' && fixed_[i] != have[i]) return false;
  }
  return true;
}

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  return SearchPattern(pattern).Matches(name);
}

}  // namespace msgshift
