// The counted byte string that every text of the program is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/run_error.h"

namespace msgshift {

// Longest text the program can hold; a join past it is run-time error 5.
inline constexpr size_t kMaxTextLength = 32767;

class String {
 public:
  String() = default;
  String(const char* text);  // NOLINT: texts are written as literals throughout.
  explicit String(std::string_view bytes);
  static String Repeat(char byte, size_t count);

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  char& operator[](size_t index) { return bytes_[index]; }
  char operator[](size_t index) const { return bytes_[index]; }
  // The bytes, followed by a zero byte that is no part of the text.
  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }
  std::string_view view() const { return bytes_; }
  const std::string& str() const { return bytes_; }

  // The text made `bytes`, or `parts` joined, in the room it has already: a
  // text formed again and again allocates once. Run-time error 5 when it
  // would pass kMaxTextLength. No part may lie in the text itself. Defined
  // here and always inlined (left to itself the compiler keeps a join of
  // several parts out of line), so that where a text is formed its parts
  // are counted without a loop and the bytes of its literal parts are
  // copied without a call.
  [[gnu::always_inline]] void Assign(std::string_view bytes) { AssignJoined({bytes}); }
  [[gnu::always_inline]] void AssignJoined(std::initializer_list<std::string_view> parts) {
    size_t length = 0;
    for (std::string_view part : parts) length += part.size();
    CheckLength(length);
    bytes_.resize(length);
    char* end = bytes_.data();
    for (std::string_view part : parts) end = CopyPart(part, end);
  }
  // The text made its first `kept` bytes (all of them when it is shorter)
  // and `tail` after them, in the same way: a text formed again and again
  // with the same beginning has only its end written.
  [[gnu::always_inline]] void AssignAfter(size_t kept, std::string_view tail) {
    kept = std::min(kept, bytes_.size());
    CheckLength(kept + tail.size());
    bytes_.resize(kept + tail.size());
    CopyPart(tail, bytes_.data() + kept);
  }
  // The text made the digits of DigitsOf(value), in the same way.
  void AssignDigitsOf(long value);
  // Adds one to the decimal number that the digits from `first` up to `end`
  // write, in place ("199" becomes "200"). False, and the text unchanged,
  // when the sum needs a digit more (all of them are 9s) or a byte there is
  // not a digit.
  bool IncrementDigits(size_t first, size_t end);
  // Gives `use` the text with `tail` after it, joined in the text's own room
  // rather than copied, and takes the tail off again, also when `use` throws.
  // Run-time error 5 as for a join.
  template <typename Use>
  [[gnu::always_inline]] void WithTail(std::string_view tail, Use&& use) {
    size_t length = bytes_.size();
    CheckLength(length + tail.size());
    bytes_.append(tail);
    struct TailRemover {
      std::string& bytes;
      size_t length;
      ~TailRemover() { bytes.resize(length); }
    } remover{bytes_, length};
    use(static_cast<const String&>(*this));
  }

  // Joining; raises run-time error 5 when the result would pass kMaxTextLength.
  String& operator+=(const String& tail);
  friend String operator+(const String& head, const String& tail);
  // A head that is a temporary is joined in place: a chain of joins makes
  // one text, not one per step.
  friend String operator+(String&& head, const String& tail);
  friend bool operator==(const String&, const String&) = default;

 private:
  // Run-time error 5 for a text longer than kMaxTextLength.
  static void CheckLength(size_t length) {
    if (length > kMaxTextLength) Raise(error::kIllegalFunctionCall);
  }
  // Copies `part` to `to` and gives the byte after it. Most parts are a
  // name, a number or a literal of a few bytes, copied here with a load and
  // a store or two that may overlap; a call to memcpy would cost more than
  // such a copy itself.
  [[gnu::always_inline]] static char* CopyPart(std::string_view part, char* to) {
    const char* from = part.data();
    size_t count = part.size();
    if (count > 16) {
      std::memcpy(to, from, count);
    } else if (count >= 8) {
      CopyEnds<uint64_t>(from, count, to);
    } else if (count >= 4) {
      CopyEnds<uint32_t>(from, count, to);
    } else if (count > 0) {
      // The first, middle and last bytes: every byte of one to three.
      to[0] = from[0];
      to[count / 2] = from[count / 2];
      to[count - 1] = from[count - 1];
    }
    return to + count;
  }
  // The first and the last sizeof(Word) bytes of `count` (at least one Word,
  // at most two): every byte of them.
  template <typename Word>
  [[gnu::always_inline]] static void CopyEnds(const char* from, size_t count, char* to) {
    Word first;
    Word last;
    std::memcpy(&first, from, sizeof first);
    std::memcpy(&last, from + count - sizeof last, sizeof last);
    std::memcpy(to, &first, sizeof first);
    std::memcpy(to + count - sizeof last, &last, sizeof last);
  }

  std::string bytes_;
};

// Blanks (20h) removed at both ends; nothing else counts as a blank.
String Trim(const String& text);
// Letters a to z upper-cased; every other byte unchanged.
String UpperCase(const String& text);
// Position (from 1) of the first `byte` in `text`, 0 when there is none.
size_t FindByte(const String& text, char byte);
// Position (from 1) of the first occurrence of `needle`, 0 when there is none.
size_t FindText(const String& text, std::string_view needle);
// The first `count` bytes (all of them when the text is shorter).
String Left(const String& text, size_t count);
// `count` bytes from position `start` (from 1), clipped to the text.
String Mid(const String& text, size_t start, size_t count);
// A number as the log shows it: a blank or "-", then the digits.
String SignedNumberText(long value);
// The decimal digits of a value of 0 or more, with no sign and no blank.
String DigitsOf(long value);

// A host name as standard error shows it: in double quotes, with a
// backslash before each quote and backslash, \t, \n and \r for TAB, LF and
// CR, and \xHH for every other control byte and every byte from 7Fh up.
std::string QuotedForHost(std::string_view bytes);
// A DOS name as standard error shows it: every control byte (below 20h, and
// 7Fh) as <HH> in hexadecimal, which no DOS name holds; every other byte as
// it is.
std::string WithVisibleControls(std::string_view bytes);

}  // namespace msgshift
