#include "main/console.h"

#include <string>

namespace msgshift {

namespace {

// A text with FFh in it, written with a blank for each. Apart from
// DosPrint, whose every line would otherwise pay for the frame of the copy.
[[gnu::noinline, gnu::cold]] void DosPrintWithBlanks(Platform& platform, const String& text) {
  std::string bytes = text.str();
  for (char& byte : bytes) {
    if (static_cast<unsigned char>(byte) == 0xFF) byte = ' ';
  }
  platform.ConsoleWrite(bytes.data(), bytes.size());
}

}  // namespace

void DosPrint(Platform& platform, const String& text) {
  if (text.empty()) return;
  if (text.view().find('\xFF') != std::string_view::npos) {
    DosPrintWithBlanks(platform, text);
    return;
  }
  platform.ConsoleWrite(text.data(), text.size());
}

void DosPrintLineEnd(Platform& platform) {
  platform.ConsoleWrite("\r\n", 2);
}

namespace {

String TwoDigits(int value) {
  char digits[3] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10),
                    '\0'};
  return String(digits);
}

}  // namespace

String TimeOfDayText(const ClockTime& clock) {
  int seconds = clock.second + (clock.hundredths >= 50 ? 1 : 0);
  int minutes = clock.minute + seconds / 60;
  int hours = clock.hour + minutes / 60;
  return TwoDigits(hours) + ":" + TwoDigits(minutes % 60) + ":" + TwoDigits(seconds % 60);
}

}  // namespace msgshift
