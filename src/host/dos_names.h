// DOS names as the host layer reads them: the components of a path, the 8.3
// form of a directory entry, and the matching of a search pattern.
#pragma once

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
// its end); texts of one length are put together alike.
inline uint64_t WordAt(std::string_view text, size_t at) {
  uint64_t word = 0;
  size_t left = text.size() - at;
  if (left >= sizeof word) {
    std::memcpy(&word, text.data() + at, sizeof word);
    return word;
  }
  for (size_t i = 0; i < left; ++i) {
    word |= uint64_t{static_cast<unsigned char>(text[at + i])} << (8 * i);
  }
  return word;
}
std::string AsciiUpper(std::string_view text);
std::string AsciiLower(std::string_view text);
// Equal but for the case of the ASCII letters a-z.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

// Where the last separator (`\` or `/`) of `name` is; npos when it has none.
inline size_t LastSeparator(std::string_view name) {
  for (size_t at = name.size(); at > 0; --at) {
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

 private:
  // Base and extension in the fixed width DOS compares them in: upper case,
  // `?` for every byte that matches any, blanks after the last byte.
  static constexpr size_t kWidth = 11;
  char fixed_[kWidth] = {};
  // The places where `fixed_` has no `?`, in order.
  unsigned char compared_[kWidth] = {};
  size_t compared_count_ = 0;
};

// Whether `name` matches the search pattern `pattern` (see SearchPattern).
bool MatchesPattern(std::string_view pattern, std::string_view name);

}  // namespace msgshift
