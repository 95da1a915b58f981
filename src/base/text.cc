/*
 * Carries the out-of-line half of the counted byte string, then free functions that build new
 * texts or search existing ones, and two that render bytes for standard error. Lengths are checked
 * against the limit before bytes are stored, so a join that is too long raises its error with its
 * operands unchanged. Positions are counted from 1 outside and from 0 inside.
 */
#include "base/text.h"

#include <charconv>
#include <utility>

namespace msgshift {

namespace {

bool IsLowerLetter(char byte) {
  return byte >= 'a' && byte <= 'z';
}

}  // namespace

String::String(const char* text) : String(std::string_view(text)) {}

String::String(std::string_view bytes) {
  CheckLength(bytes.size());
  bytes_.assign(bytes);
}

void String::AssignDigitsOf(long value) {
  // A 64-bit long takes at most 20 characters, sign included, so the conversion always fits.
  char digits[24];
  auto [end, failure] = std::to_chars(digits, digits + sizeof digits, value);
  Assign(std::string_view(digits, static_cast<size_t>(end - digits)));
}

// Walks back over trailing 9s, raises the digit before them and zeroes the 9s: "1299" stops at the
// 2 and becomes "1300". Needs first <= end <= size().
bool String::IncrementDigits(size_t first, size_t end) {
  size_t last = end;
  while (last > first && bytes_[last - 1] == '9') --last;
  // Tested before anything is written, so a refusal leaves the text as it was.
  if (last == first || bytes_[last - 1] < '0' || bytes_[last - 1] > '8') return false;
  ++bytes_[last - 1];
  std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(last),
            bytes_.begin() + static_cast<std::ptrdiff_t>(end), '0');
  return true;
}

String String::Repeat(char byte, size_t count) {
  CheckLength(count);
  String text;
  text.bytes_.assign(count, byte);
  return text;
}

String& String::operator+=(const String& tail) {
  CheckLength(bytes_.size() + tail.bytes_.size());
  bytes_ += tail.bytes_;
  return *this;
}

String operator+(const String& head, const String& tail) {
  String::CheckLength(head.size() + tail.size());
  String joined;
  joined.bytes_.reserve(head.size() + tail.size());
  joined.bytes_.append(head.bytes_).append(tail.bytes_);
  return joined;
}

String operator+(String&& head, const String& tail) {
  head += tail;
  return std::move(head);
}

String Trim(const String& text) {
  std::string_view bytes = text.view();
  size_t first = bytes.find_first_not_of(' ');
  // Empty or all blanks; substr would throw on npos.
  if (first == std::string_view::npos) return String();
  size_t last = bytes.find_last_not_of(' ');
  return String(bytes.substr(first, last - first + 1));
}

String UpperCase(const String& text) {
  String upper = text;
  for (size_t i = 0; i < upper.size(); ++i) {
    if (IsLowerLetter(upper[i])) upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
  }
  return upper;
}

size_t FindByte(const String& text, char byte) {
  size_t index = text.view().find(byte);
  return index == std::string_view::npos ? 0 : index + 1;
}

size_t FindText(const String& text, std::string_view needle) {
  // An empty needle is found at once, giving 1 even in an empty text.
  size_t index = text.view().find(needle);
  return index == std::string_view::npos ? 0 : index + 1;
}

String Left(const String& text, size_t count) {
  return String(text.view().substr(0, count));
}

String Mid(const String& text, size_t start, size_t count) {
  // Rejects 0 before start - 1 can wrap round, and a start past the end before substr can throw.
  if (start < 1 || start > text.size()) return String();
  return String(text.view().substr(start - 1, count));
}

String SignedNumberText(long value) {
  return String(value < 0 ? "-" : " ") + DigitsOf(value < 0 ? -value : value);
}

String DigitsOf(long value) {
  String digits;
  digits.AssignDigitsOf(value);
  return digits;
}

namespace {

bool IsControlByte(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f;
}

std::string Hex(unsigned char byte) {
  const char digits[] = "0123456789abcdef";
  return {digits[byte >> 4], digits[byte & 0x0f]};
}

}  // namespace

std::string QuotedForHost(std::string_view bytes) {
  std::string shown = "\"";
  for (char c : bytes) {
    // Plain char may be signed; unsigned, bytes from 80h up compare as 128 to 255, not as
    // negatives.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      shown += '\\';
      shown += c;
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (IsControlByte(byte) || byte >= 0x80) {
      shown += "\\x" + Hex(byte);
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

std::string WithVisibleControls(std::string_view bytes) {
  std::string shown;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // TAB, CR and LF are bracketed too, so LF shows as <0a>; bytes from 80h up pass unchanged.
    shown += IsControlByte(byte) ? "<" + Hex(byte) + ">" : std::string(1, c);
  }
  return shown;
}

}  // namespace msgshift
