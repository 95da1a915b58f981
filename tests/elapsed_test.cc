#include "elapsed/elapsed.h"

#include <gtest/gtest.h>

#include <string>

namespace msgshift {
namespace {

struct TimeCase {
  const char* start;
  const char* end;
  const char* elapsed;
};

TEST(ElapsedTest, SubtractsFieldByFieldWithBorrows) {
  const TimeCase cases[] = {
      {"10:00:00", "10:00:00", "00:00:00"},  // No time passed.
      {"09:58:30", "10:01:15", "00:02:45"},  // Borrows from minutes and hours.
      {"23:59:30", "00:00:10", "00:00:40"},  // Across midnight.
      {"23:59:58", "24:00:00", "00:00:02"},  // End read just before midnight.
      {"24:00:00", "00:00:03", "00:00:03"},  // Start read just before midnight.
      {"10:00:01", "10:00:00", "23:59:59"},  // End a second before start.
      {"00:00:00", "23:59:59", "23:59:59"},
      {"00:00:00", "24:00:00", "24:00:00"},  // Hours are not wrapped.
      {"12:34:56", "13:35:57", "01:01:01"},
      {"12:00:59", "12:01:00", "00:00:01"},  // Borrow only from the minutes.
      // Runs of 24 hours or more show only what passes whole days.
      {"08:00:00", "09:30:00", "01:30:00"},    // 25 h 30 min.
      {"08:00:00", "07:59:59", "23:59:59"},    // 47 h 59 min 59 s.
      {"10:00:00x", "11:00:00y", "01:00:00"},  // Characters after the eighth are ignored.
      {"10-00-00", "11.00.30", "01:00:30"},    // Separators are not examined.
  };
  for (const TimeCase& c : cases) {
    String result = "garbage that is longer";
    Elapsed(c.start, c.end, result);
    EXPECT_EQ(result, String(c.elapsed)) << c.start << " -> " << c.end;
  }
}

TEST(ElapsedTest, ShortInputGivesErrorAndThreeBlanks) {
  const char* short_times[][2] = {{"1:00:00", "10:00:00"}, {"10:00:00", "10:00:0"}, {"", ""}};
  for (const auto& times : short_times) {
    String result = "previous";
    Elapsed(times[0], times[1], result);
    EXPECT_EQ(result, String("ERROR   ")) << times[0] << " -> " << times[1];
  }
}

TEST(TimeDiffTest, LeavesTheResultLengthAndTailAlone) {
  String result = "xxxxxxxx-tail";
  TimeDiff("09:58:30", "10:01:15", result);
  EXPECT_EQ(result, String("00:02:45-tail"));
}

TEST(TimeDiffTest, ErrorTextGoesOnlyIntoTheFirstFiveCharacters) {
  struct Case {
    const char* start;
    const char* end;
    const char* result_before;
    const char* result_after;
  };
  const Case cases[] = {
      {"10:00:00", "10:00:00", "1234567", "ERROR67"},  // Result too short.
      {"10:00:0", "10:00:00", "12345678", "ERROR678"},
      {"10:00:00", "10:00:0", "123456789abc", "ERROR6789abc"},
      {"10:00:00", "10:00:00", "12345", "ERROR"},
      {"10:00:00", "10:00:00", "1234", "1234"},  // Too short even for the error text.
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    String result = c.result_before;
    TimeDiff(c.start, c.end, result);
    EXPECT_EQ(result, String(c.result_after)) << c.start << " " << c.end << " " << c.result_before;
  }
}

TEST(TimeDiffTest, ResultMayBeOneOfTheInputs) {
  String start = "09:58:30";
  String end = "10:01:15";
  TimeDiff(start, end, start);
  EXPECT_EQ(start, String("00:02:45"));

  start = "09:58:30";
  TimeDiff(start, end, end);
  EXPECT_EQ(end, String("00:02:45"));

  String same = "10:00:00";
  TimeDiff(same, same, same);
  EXPECT_EQ(same, String("00:00:00"));
}

TEST(ElapsedTest, ResultMayBeOneOfTheInputs) {
  String start = "23:59:30";
  String end = "00:00:10";
  Elapsed(start, end, end);
  EXPECT_EQ(end, String("00:00:40"));

  end = "00:00:10";
  Elapsed(start, end, start);
  EXPECT_EQ(start, String("00:00:40"));
}

}  // namespace
}  // namespace msgshift
