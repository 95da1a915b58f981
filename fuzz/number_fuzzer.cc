// The number at the start of a message file's name, read as the run reads it
// and turned into the message number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "main/number_text.h"
#include "base/run_error.h"
#include "require.h"

namespace msgshift {
namespace {

using fuzz::Require;

struct Value {
  double value = 0.0;
  int16_t error = 0;
};

Value ValueOf(const String& text) {
  try {
    return Value{NumberTextValue(text), 0};
  } catch (const RunError& failure) {
    return Value{0.0, failure.number};
  }
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

void RequireNearest(double value) {
  // An exact half goes to the even neighbour: -32768.5 fits, 32767.5 does not.
  bool fits = value >= -32768.5 && value < 32767.5;
  std::optional<int16_t> nearest;
  try {
    nearest = NearestInteger(value);
  } catch (const RunError& failure) {
    Require(failure.number == error::kOverflow, "only overflow stops the nearest integer");
  }
  Require(nearest.has_value() == fits, "the nearest integer overflows exactly outside 16 bits");
  if (!nearest) return;
  double distance = std::fabs(*nearest - value);
  Require(distance <= 0.5, "the nearest integer is at most a half away");
  if (distance == 0.5) Require(*nearest % 2 == 0, "an exact half goes to the even neighbour");
}

}  // namespace
}  // namespace msgshift

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace msgshift;
  if (size >= kMaxTextLength) return 0;  // No longer text can be held.
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  String text(bytes);
  Value read = ValueOf(text);
  // Leading blanks, TABs and LFs are passed over before the number.
  Value indented = ValueOf(String(" ") + text);
  Require(read.error == indented.error && read.value == indented.value,
          "a leading blank changes nothing");
  if (read.error != 0) {
    Require(read.error == error::kTypeMismatch || read.error == error::kOverflow,
            "reading fails only with a type mark that does not fit or an overflow");
    return 0;
  }
  Require(std::isfinite(read.value), "a value read is finite");
  if (AllDigits(bytes) && size <= 15) {
    Require(read.value == static_cast<double>(std::stoll(std::string(bytes))),
            "plain digits read as their decimal value");
  }
  RequireNearest(read.value);
  return 0;
}
