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

// A byte that may stand in the base or the extension of a short name.
bool IsNameByte(char byte) {
  auto value = static_cast<unsigned char>(byte);
  if (value >= 0x80) return true;
  if (value <= 0x20 || value == 0x7F) return false;
  return std::strchr("*?/\\:<>|+,;=[]\".", byte) == nullptr;
}

bool AllNameBytes(std::string_view part) {
  return std::all_of(part.begin(), part.end(), IsNameByte);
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

// A part in the fixed width DOS compares: upper case, `*` turned into `?` to
// the end, blanks after the last byte. Bytes past the width do not count.
std::string Expand(std::string_view part, size_t width) {
  std::string fixed(width, ' ');
  for (size_t i = 0; i < part.size() && i < width; ++i) {
    if (part[i] == '*') {
      std::fill(fixed.begin() + static_cast<std::ptrdiff_t>(i), fixed.end(), '?');
      break;
    }
    fixed[i] = AsciiUpper(part[i]);
  }
  return fixed;
}

bool MatchesPart(std::string_view pattern, std::string_view part, size_t width) {
  std::string wanted = Expand(pattern, width);
  std::string have = Expand(part, width);
  for (size_t i = 0; i < width; ++i) {
    if (wanted[i] != '?' && wanted[i] != have[i]) return false;
  }
  return true;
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
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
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

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  NameParts wanted = PartsOf(pattern);
  NameParts have = PartsOf(name);
  return MatchesPart(wanted.base, have.base, kBaseWidth) &&
         MatchesPart(wanted.extension, have.extension, kExtensionWidth);
}

}  // namespace msgshift
