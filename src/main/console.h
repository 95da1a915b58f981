// The console writer and the time of day as the log shows it.
#pragma once

#include "base/text.h"
#include "platform/platform.h"

namespace msgshift {

// Writes `text` unchanged but for FFh, which goes out as a blank (given FFh
// the console service would read the keyboard instead).
void DosPrint(Platform& platform, const String& text);

// Writes CR LF alone, a blank line: as DosPrint would, without looking for
// an FFh that it cannot hold.
void DosPrintLineEnd(Platform& platform);

// hh:mm:ss, rounded to the nearest second; the hours are not wrapped, so the
// last half second before midnight reads 24:00:00.
String TimeOfDayText(const ClockTime& clock);

}  // namespace msgshift
