/*
 * Runs a table of texts through two steps: NumberTextValue reads a double from the start of a
 * text, and NearestInteger rounds that double to 16 bits. Each step has its own expected error,
 * because a text can be a good number and still not fit: "40000" reads as 40000 and overflows only
 * when rounded. A text without a number at its start is no error but reads as 0. The second step
 * is run only where the first is expected to give a value.
 */
#include "main/number_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/run_error.h"
#include "support/error_of.h"

namespace msgshift {
namespace {

constexpr int16_t kNone = 0;
constexpr int16_t kMismatch = error::kTypeMismatch;
constexpr int16_t kOverflow = error::kOverflow;

// Where value_error is set, the other three numbers are fillers that the test does not look at.
struct NumberCase {
  std::string text;
  int16_t value_error;  // Error of NumberTextValue, kNone when it reads a value.
  double value;
  int16_t nearest_error;  // Error of NearestInteger on that value.
  int16_t nearest;
};

// Halves round to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The range is checked after
// rounding, so -32768.5 still fits as -32768, while 32767.5 becomes 32768 and overflows. A % mark
// holds the value to 16 bits and & to 32 bits, else it is a type mismatch, and neither may follow
// an exponent. "12 %" has no mark, as a blank stands between. Size is judged with the exponent
// applied: 1 with 400 zeros and E-400 is 1. Too small a number becomes 0 without an error.
const NumberCase kCases[] = {
    // Decimal numbers, as message names carry them.
    {"12", kNone, 12, kNone, 12},
    {"0012", kNone, 12, kNone, 12},
    {"12ABC", kNone, 12, kNone, 12},
    {"0", kNone, 0, kNone, 0},
    {"-5", kNone, -5, kNone, -5},
    {"+7", kNone, 7, kNone, 7},
    {"README", kNone, 0, kNone, 0},
    {"", kNone, 0, kNone, 0},
    {"-", kNone, 0, kNone, 0},
    {"- 5", kNone, 0, kNone, 0},
    // Leading blanks, TABs and LFs are skipped; nothing else is.
    {"  12", kNone, 12, kNone, 12},
    {"\t12", kNone, 12, kNone, 12},
    {"\n12", kNone, 12, kNone, 12},
    {" \t\n-5", kNone, -5, kNone, -5},
    {"\r12", kNone, 0, kNone, 0},
    {"12 3", kNone, 12, kNone, 12},
    // &-numbers: below 65536 a signed 16-bit value, above it full size.
    {"&H1F", kNone, 31, kNone, 31},
    {"&h1f", kNone, 31, kNone, 31},
    {"&HFFFF", kNone, -1, kNone, -1},
    {"&H8000", kNone, -32768, kNone, -32768},
    {"&H7FFF", kNone, 32767, kNone, 32767},
    {"&H10000", kNone, 65536, kOverflow, 0},
    {"&HFFFFFFFF", kNone, 4294967295.0, kOverflow, 0},
    {"&H1FZ", kNone, 31, kNone, 31},
    {"&O17", kNone, 15, kNone, 15},
    {"&17", kNone, 15, kNone, 15},
    {"&178", kNone, 15, kNone, 15},
    {"&O177777", kNone, -1, kNone, -1},
    {"&", kNone, 0, kNone, 0},
    {"&H", kNone, 0, kNone, 0},
    {"&HG1", kNone, 0, kNone, 0},
    {"&O8", kNone, 0, kNone, 0},
    {"&8", kNone, 0, kNone, 0},
    // Exponents with E or D; fractions.
    {"1E2", kNone, 100, kNone, 100},
    {"1D2", kNone, 100, kNone, 100},
    {"1e2", kNone, 100, kNone, 100},
    {"1E+2", kNone, 100, kNone, 100},
    {"15E-1", kNone, 1.5, kNone, 2},
    {"1E", kNone, 1, kNone, 1},
    {"1EX", kNone, 1, kNone, 1},
    {"1E5", kNone, 100000, kOverflow, 0},
    {"1E-400", kNone, 0, kNone, 0},
    {"1E400", kOverflow, 0, kNone, 0},
    {"1E99999999999999999999", kOverflow, 0, kNone, 0},
    {std::string(400, '9'), kOverflow, 0, kNone, 0},
    {"1" + std::string(400, '0') + "E-400", kNone, 1, kNone, 1},
    {"2.5", kNone, 2.5, kNone, 2},
    {"3.5", kNone, 3.5, kNone, 4},
    {"-2.5", kNone, -2.5, kNone, -2},
    {"-3.5", kNone, -3.5, kNone, -4},
    {"0.5", kNone, 0.5, kNone, 0},
    {"2.51", kNone, 2.51, kNone, 3},
    {"2.", kNone, 2, kNone, 2},
    {".5", kNone, 0.5, kNone, 0},
    // The 16-bit range.
    {"32767", kNone, 32767, kNone, 32767},
    {"32768", kNone, 32768, kOverflow, 0},
    {"-32768", kNone, -32768, kNone, -32768},
    {"-32769", kNone, -32769, kOverflow, 0},
    {"32767.5", kNone, 32767.5, kOverflow, 0},
    {"32766.5", kNone, 32766.5, kNone, 32766},
    {"-32768.5", kNone, -32768.5, kNone, -32768},
    {"-32768.6", kNone, -32768.6, kOverflow, 0},
    {"40000", kNone, 40000, kOverflow, 0},
    // Whole numbers about where a double stops holding every one of them.
    {"999999999999999", kNone, 999999999999999.0, kOverflow, 0},
    {"-999999999999999", kNone, -999999999999999.0, kOverflow, 0},
    {"9007199254740993", kNone, 9007199254740992.0, kOverflow, 0},
    {"12345678901234567890", kNone, 12345678901234567890.0, kOverflow, 0},
    {"0000000000000000012", kNone, 12, kNone, 12},
    // Type marks directly after the number.
    {"12%", kNone, 12, kNone, 12},
    {"12#", kNone, 12, kNone, 12},
    {"12!", kNone, 12, kNone, 12},
    {"12&", kNone, 12, kNone, 12},
    {"12%ABC", kNone, 12, kNone, 12},
    {"12 %", kNone, 12, kNone, 12},
    {"%", kNone, 0, kNone, 0},
    {"32767%", kNone, 32767, kNone, 32767},
    {"32768%", kMismatch, 0, kNone, 0},
    {"-32768%", kNone, -32768, kNone, -32768},
    {"-32769%", kMismatch, 0, kNone, 0},
    {"40000%", kMismatch, 0, kNone, 0},
    {"70000&", kNone, 70000, kOverflow, 0},
    {"2147483647&", kNone, 2147483647.0, kOverflow, 0},
    {"-2147483648&", kNone, -2147483648.0, kOverflow, 0},
    {"2147483648&", kMismatch, 0, kNone, 0},
    {"3000000000&", kMismatch, 0, kNone, 0},
    {"1E2%", kMismatch, 0, kNone, 0},
    {"1E2&", kMismatch, 0, kNone, 0},
    {"1E2#", kNone, 100, kNone, 100},
    {"1D2!", kNone, 100, kNone, 100},
    {"99999#", kNone, 99999, kOverflow, 0},
    {"&HFFFF%", kNone, -1, kNone, -1},
    {"&H10000%", kMismatch, 0, kNone, 0},
    {"&H10000&", kNone, 65536, kOverflow, 0},
    {"&H1F!", kNone, 31, kNone, 31},
};

using testing::ErrorOf;

TEST(NumberTextTest, ReadsTheValueAndItsNearest16BitInteger) {
  for (const NumberCase& c : kCases) {
    // All cases share the same few checks, so the text is what tells which one failed.
    SCOPED_TRACE("text \"" + c.text + "\"");
    // No case expects -12345, so a value that was never assigned cannot pass for a result.
    double value = -12345.0;
    EXPECT_EQ(ErrorOf([&] { value = NumberTextValue(String(c.text)); }), c.value_error);
    // The read is expected to fail here, so there is no value to compare or to round.
    if (c.value_error != kNone) continue;
    // Compared exactly, without a tolerance: the text must give the very double that the compiler
    // makes of the literal. 9007199254740993 lies halfway between two doubles and reads as the
    // even one, ending in 992.
    EXPECT_EQ(value, c.value);

    int16_t nearest = -12345;
    // Rounds the value just read, not the table's, so the two steps are tested as a chain.
    EXPECT_EQ(ErrorOf([&] { nearest = NearestInteger(value); }), c.nearest_error);
    // After an overflow nothing was assigned, and nearest still holds its starting number.
    if (c.nearest_error == kNone) {
      EXPECT_EQ(nearest, c.nearest);
    }
  }
}

}  // namespace
}  // namespace msgshift
