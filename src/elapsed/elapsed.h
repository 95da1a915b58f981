// Elapsed time: the time that passed between two times of day, as hh:mm:ss.
#pragma once

#include "base/text.h"

namespace msgshift {

// `result` becomes exactly 8 characters: the time from `start` to `end`, or
// "ERROR" and three blanks when an input is too short. `result` may be the
// same text as either input.
void Elapsed(const String& start, const String& end, String& result);

// Writes the time from `start` to `end` (both hh:mm:ss, modulo 24 hours) into
// the first 8 characters of `result`, in place, without changing its length.
// When any of the three is shorter than 8 characters, "ERROR" goes into the
// first 5 characters of a result that has them, and nothing is written into
// a shorter one. `result` may be the same text as either input.
void TimeDiff(const String& start, const String& end, String& result);

}  // namespace msgshift
