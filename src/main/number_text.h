// Reading the number at the start of a message file's name.
#pragma once

#include <cstdint>

#include "base/text.h"

namespace msgshift {

// Value of a name's number text, as the run reads it. Throws RunError{13} for a type
// mark that the number does not fit.
//
// After leading blanks, TABs and LFs: a decimal number (sign, digits, fraction,
// exponent with E or D) or an &-number (&H hexadecimal, &O or & octal), read up
// to the first character that cannot continue it; a text that does not begin
// with a number is 0. An &-number below 65536 is a signed 16-bit value. A
// number too large for a double is RunError{6}.
double NumberTextValue(const String& text);

// Nearest 16-bit integer, an exact half to the even neighbour; RunError{6} outside
// -32768..32767.
int16_t NearestInteger(double value);

}  // namespace msgshift
