#include "main/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>

#include "base/run_error.h"

namespace msgshift {

namespace {

constexpr double kSixteenBits = 65536.0;
// Larger exponents cannot change whether a value overflows.
constexpr long kExponentLimit = 1000000;
// Below 2^53, so every whole number of this many digits is a double.
constexpr size_t kExactDigits = 15;

// The number found at the start of a text, and where reading stopped.
struct Number {
  bool found = false;
  double value = 0.0;
  bool has_exponent = false;
  size_t end = 0;
};

bool IsDigit(char byte) {
  return byte >= '0' && byte <= '9';
}
bool IsOctalDigit(char byte) {
  return byte >= '0' && byte <= '7';
}
char Upper(char byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 32) : byte;
}

int HexDigitValue(char byte) {
  if (IsDigit(byte)) return byte - '0';
  char upper = Upper(byte);
  if (upper >= 'A' && upper <= 'F') return upper - 'A' + 10;
  return -1;
}

char At(std::string_view text, size_t index) {
  return index < text.size() ? text[index] : '\0';
}

size_t SkipLeadingSpace(std::string_view text) {
  size_t index = 0;
  while (index < text.size() && (text[index] == ' ' || text[index] == '\t' || text[index] == '\n'))
    ++index;
  return index;
}

size_t SkipDigits(std::string_view text, size_t index) {
  while (IsDigit(At(text, index))) ++index;
  return index;
}

void RaiseOnOverflow(double value) {
  if (std::isinf(value)) Raise(error::kOverflow);
}

// Digits of an &-number, base 16 or 8, from `index` on.
Number ReadRadixDigits(std::string_view text, size_t index, int radix) {
  Number number;
  for (;; ++index) {
    char byte = At(text, index);
    int digit = radix == 16 ? HexDigitValue(byte) : (IsOctalDigit(byte) ? byte - '0' : -1);
    if (digit < 0) break;
    number.value = number.value * radix + digit;
    number.found = true;
  }
  number.end = index;
  RaiseOnOverflow(number.value);
  if (number.value < kSixteenBits && number.value >= kSixteenBits / 2) {
    number.value -= kSixteenBits;  // All sixteen bits set is -1.
  }
  return number;
}

// `index` stands on the "&".
Number ReadAmpersandNumber(std::string_view text, size_t index) {
  char kind = Upper(At(text, index + 1));
  if (kind == 'H') return ReadRadixDigits(text, index + 2, 16);
  if (kind == 'O') return ReadRadixDigits(text, index + 2, 8);
  return ReadRadixDigits(text, index + 1, 8);
}

// The order of magnitude of digits.fraction x 10^exponent: the value lies
// below 10^order. Only its sign matters, to tell overflow from underflow.
long OrderOf(std::string_view digits, std::string_view fraction, long exponent) {
  size_t first = digits.find_first_not_of('0');
  if (first != std::string_view::npos) return static_cast<long>(digits.size() - first) + exponent;
  size_t zeros = fraction.find_first_not_of('0');
  return exponent - static_cast<long>(zeros);
}

// Decimal digits alone, at most kExactDigits of them: the whole number they
// are, exactly. Nothing for any other text.
std::optional<double> WholeValue(std::string_view text) {
  if (text.empty() || text.size() > kExactDigits) return std::nullopt;
  int64_t value = 0;
  for (char byte : text) {
    // A byte below '0' wraps round past 9.
    unsigned digit = static_cast<unsigned char>(byte) - unsigned{'0'};
    if (digit > 9) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<double>(value);
}

double DecimalValue(std::string_view digits, std::string_view fraction, long exponent) {
  if (digits.find_first_not_of('0') == std::string_view::npos &&
      fraction.find_first_not_of('0') == std::string_view::npos) {
    return 0.0;
  }
  // Whole numbers of up to 15 digits are exact in a double: the digits are
  // the value. Every message name is one.
  if (fraction.empty() && exponent == 0) {
    if (std::optional<double> whole = WholeValue(digits)) return *whole;
  }
  std::string written =
      std::string(digits) + "." + std::string(fraction) + "e" + std::to_string(exponent);
  double value = 0.0;
  auto [end, failure] = std::from_chars(written.data(), written.data() + written.size(), value);
  if (failure == std::errc::result_out_of_range) {
    if (OrderOf(digits, fraction, exponent) > 0) Raise(error::kOverflow);
    return 0.0;  // Too small for a double.
  }
  return value;
}

// Exponent after an E or D at `index`: an optional sign and digits. None
// there reads as 0.
long ReadExponent(std::string_view text, size_t& index) {
  bool negative = At(text, index) == '-';
  if (At(text, index) == '-' || At(text, index) == '+') ++index;
  long exponent = 0;
  for (; IsDigit(At(text, index)); ++index) {
    exponent = std::min(exponent * 10 + (At(text, index) - '0'), kExponentLimit);
  }
  return negative ? -exponent : exponent;
}

Number ReadDecimalNumber(std::string_view text, size_t index) {
  Number number;
  bool negative = At(text, index) == '-';
  if (At(text, index) == '-' || At(text, index) == '+') ++index;
  size_t digits_start = index;
  index = SkipDigits(text, index);
  std::string_view digits = text.substr(digits_start, index - digits_start);
  std::string_view fraction;
  if (At(text, index) == '.') {
    size_t fraction_start = index + 1;
    index = SkipDigits(text, fraction_start);
    fraction = text.substr(fraction_start, index - fraction_start);
  }
  if (digits.empty() && fraction.empty()) return number;

  long exponent = 0;
  char mark = Upper(At(text, index));
  if (mark == 'E' || mark == 'D') {
    ++index;
    exponent = ReadExponent(text, index);
    number.has_exponent = true;
  }
  number.found = true;
  number.end = index;
  number.value = DecimalValue(digits, fraction, exponent);
  if (negative) number.value = -number.value;
  return number;
}

bool Fits(double value, double low, double high) {
  return value >= low && value <= high;
}

// A type mark directly after the number has to suit it.
void CheckTypeMark(const Number& number, char mark) {
  bool fits = true;
  if (mark == '%') fits = !number.has_exponent && Fits(number.value, -32768.0, 32767.0);
  if (mark == '&') {
    fits = !number.has_exponent && Fits(number.value, -2147483648.0, 2147483647.0);
  }
  if (!fits) Raise(error::kTypeMismatch);
}

}  // namespace

double NumberTextValue(const String& text) {
  std::string_view bytes = text.view();
  // Digits alone, as every message number is: the value the reading below
  // gives them, read at once.
  if (std::optional<double> whole = WholeValue(bytes)) return *whole;
  size_t start = SkipLeadingSpace(bytes);
  Number number =
      At(bytes, start) == '&' ? ReadAmpersandNumber(bytes, start) : ReadDecimalNumber(bytes, start);
  if (!number.found) return 0.0;
  CheckTypeMark(number, At(bytes, number.end));
  return number.value;
}

int16_t NearestInteger(double value) {
  // A whole number in range is its own nearest integer.
  if (Fits(value, -32768.0, 32767.0) && value == static_cast<int16_t>(value)) {
    return static_cast<int16_t>(value);
  }
  double nearest = std::floor(value);
  double rest = value - nearest;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(nearest, 2.0) != 0.0)) nearest += 1.0;
  if (!Fits(nearest, -32768.0, 32767.0)) Raise(error::kOverflow);
  return static_cast<int16_t>(nearest);
}

}  // namespace msgshift
