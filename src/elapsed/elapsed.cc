#include "elapsed/elapsed.h"

#include <cstdint>
#include <string_view>

namespace msgshift {

namespace {

constexpr size_t kTimeLength = 8;
constexpr std::string_view kErrorText = "ERROR";

struct TimeFields {
  int16_t hours;
  int16_t minutes;
  int16_t seconds;
};

// Two characters read as decimal digits; neither is checked to be one.
int16_t TwoDigits(const String& text, size_t index) {
  return static_cast<int16_t>(10 * (text[index] - '0') + (text[index + 1] - '0'));
}

TimeFields FieldsOf(const String& time) {
  return {TwoDigits(time, 0), TwoDigits(time, 3), TwoDigits(time, 6)};
}

void WriteTwoDigits(int16_t value, String& result, size_t index) {
  result[index] = static_cast<char>('0' + value / 10);
  result[index + 1] = static_cast<char>('0' + value % 10);
}

void WriteErrorText(String& result) {
  if (result.size() < kErrorText.size()) return;
  kErrorText.copy(result.data(), kErrorText.size());
}

}  // namespace

void Elapsed(const String& start, const String& end, String& result) {
  // The inputs are held apart first, so that blanking the result cannot
  // change them when it is one of them.
  String start_time = start;
  String end_time = end;
  result = String::Repeat(' ', kTimeLength);
  TimeDiff(start_time, end_time, result);
}

void TimeDiff(const String& start, const String& end, String& result) {
  if (result.size() < kTimeLength || start.size() < kTimeLength || end.size() < kTimeLength) {
    WriteErrorText(result);
    return;
  }
  // Every field is read before the result is written.
  TimeFields from = FieldsOf(start);
  TimeFields to = FieldsOf(end);

  int16_t seconds = static_cast<int16_t>(to.seconds - from.seconds);
  int16_t minutes = static_cast<int16_t>(to.minutes - from.minutes);
  int16_t hours = static_cast<int16_t>(to.hours - from.hours);
  if (seconds < 0) {
    seconds = static_cast<int16_t>(seconds + 60);
    --minutes;
  }
  if (minutes < 0) {
    minutes = static_cast<int16_t>(minutes + 60);
    --hours;
  }
  // One day at most is added back; nothing is borrowed beyond the hours.
  if (hours < 0) hours = static_cast<int16_t>(hours + 24);

  WriteTwoDigits(hours, result, 0);
  result[2] = ':';
  WriteTwoDigits(minutes, result, 3);
  result[5] = ':';
  WriteTwoDigits(seconds, result, 6);
}

}  // namespace msgshift
