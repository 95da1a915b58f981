#include "main/console.h"

#include <string>

namespace msgshift {

void DosPrint(Platform& platform, const String& text) {
  if (text.empty()) return;
  if (text.view().find('\xFF') == std::string_view::npos) {
    platform.ConsoleWrite(text.data(), text.size());
    return;
  }
  std::string bytes = text.str();
  for (char& byte : bytes) {
    if (static_cast<unsigned char>(byte) == 0xFF) byte = ' ';
  }
  platform.ConsoleWrite(bytes.data(), bytes.size());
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
