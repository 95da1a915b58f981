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
  size_t i = 0;
  for (; i < part.size() && i < width; ++i) {
    if (part[i] == '*') {
      std::fill(fixed + i, fixed + width, '?');
      return;
    }
    fixed[i] = AsciiUpper(part[i]);
  }
  std::fill(fixed + i, fixed + width, ' ');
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
  // One pass: a leading dot counts as a byte of the base, the first dot
  // after it begins the extension, and every other byte is a name byte.
  size_t size = name.size();
  size_t at = size > 0 && name[0] == '.' ? 1 : 0;
  size_t base_start = at;
  while (at < size && name[at] != '.') {
    if (!kNameBytes.allowed[static_cast<unsigned char>(name[at])]) return false;
    ++at;
  }
  if (at == base_start || at > kBaseWidth) return false;  // Also "." and "..".
  if (at == size) return true;
  size_t extension = size - at - 1;
  if (extension == 0 || extension > kExtensionWidth) return false;
  return AllNameBytes(name.substr(at + 1));
}

SearchPattern::SearchPattern(std::string_view pattern) {
  NameParts parts = PartsOf(pattern);
  Expand(parts.base, fixed_, kBaseWidth);
  Expand(parts.extension, fixed_ + kBaseWidth, kExtensionWidth);
}

bool SearchPattern::Matches(std::string_view name) const {
  NameParts parts = PartsOf(name);
  // Each part as Expand would make it, byte by byte, against the pattern's.
  auto part_matches = [](const char* wanted, std::string_view part, size_t width) {
    bool starred = false;  // A '*' in the name stands for '?' to the part's end.
    for (size_t i = 0; i < width; ++i) {
      char have = starred ? '?' : i < part.size() ? part[i] : ' ';
      if (have == '*') {
        starred = true;
        have = '?';
      }
      if (wanted[i] != '?' && wanted[i] != AsciiUpper(have)) return false;
    }
    return true;
  };
  return part_matches(fixed_, parts.base, kBaseWidth) &&
         part_matches(fixed_ + kBaseWidth, parts.extension, kExtensionWidth);
}

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  return SearchPattern(pattern).Matches(name);
}

}  // namespace msgshift
