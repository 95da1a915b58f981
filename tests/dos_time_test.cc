#include "host/dos_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"

namespace msgshift {
namespace {

TEST(DosTimeTest, LocalTimePacksIntoDosWords) {
  timespec modified{testing::LocalTime(2021, 3, 4, 5, 6, 7), 123456789};
  FileStamp stamp = FileStampOf(modified);
  EXPECT_EQ(stamp.time, 5 << 11 | 6 << 5 | 3);
  EXPECT_EQ(stamp.date, 41 << 9 | 3 << 5 | 4);
  EXPECT_EQ(stamp.host_nanoseconds, 123456789);
  stamp.host_seconds = 0;
  stamp.host_nanoseconds = 0;
  EXPECT_EQ(HostTimeOf(stamp).tv_sec, modified.tv_sec - 1) << "DOS keeps seconds in steps of 2";
}

TEST(DosTimeTest, TimesBeyondTheDosRangeAreHeldAtItsEnds) {
  constexpr uint16_t kFirstDate = 1 << 5 | 1;
  constexpr uint16_t kLastDate = 127 << 9 | 12 << 5 | 31;
  constexpr uint16_t kLastTime = 23 << 11 | 59 << 5 | 29;
  struct Case {
    const char* what;
    time_t seconds;
    uint16_t time;
    uint16_t date;
  };
  const Case cases[] = {
      {"1970", 0, 0, kFirstDate},
      {"the last second of 1979", testing::LocalTime(1979, 12, 31, 23, 59, 59), 0, kFirstDate},
      {"the first second of 1980", testing::LocalTime(1980, 1, 1, 0, 0, 0), 0, kFirstDate},
      {"three seconds into 1980", testing::LocalTime(1980, 1, 1, 0, 0, 3), 1, kFirstDate},
      {"the last second of 2107", testing::LocalTime(2107, 12, 31, 23, 59, 59), kLastTime,
       kLastDate},
      {"the first second of 2108", testing::LocalTime(2108, 1, 1, 0, 0, 0), kLastTime, kLastDate},
      {"a time with no local year", std::numeric_limits<time_t>::max(), 0, 0},
  };
  for (const Case& c : cases) {
    FileStamp stamp = FileStampOf(timespec{c.seconds, 0});
    EXPECT_EQ(stamp.time, c.time) << c.what;
    EXPECT_EQ(stamp.date, c.date) << c.what;
    EXPECT_EQ(stamp.host_seconds, c.seconds) << c.what;
  }
}

// TZ set to a zone for a scope, and what it was put back after.
class ZoneScope {
 public:
  explicit ZoneScope(const std::string& zone) {
    if (const char* was = getenv("TZ")) was_ = was;
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }
  ~ZoneScope() {
    if (was_) {
      setenv("TZ", was_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> was_;
};

// Without its file the C library takes UTC for a zone, without a word.
bool ZoneInstalled(const std::string& zone) {
  return access(("/usr/share/zoneinfo/" + zone).c_str(), R_OK) == 0;
}

time_t At(int year, int month, int day) {
  tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  return timegm(&utc);
}

long OffsetAt(time_t seconds) {
  tm local{};
  localtime_r(&seconds, &local);
  return local.tm_gmtoff;
}

// Every second of the two hours either side of each change of the offset
// from UTC in [from, to), found in steps of a quarter of an hour (no zone
// undoes a change within one).
void AddChanges(time_t from, time_t to, std::vector<time_t>& times) {
  constexpr time_t kStep = 900;
  for (time_t before = from; before < to; before += kStep) {
    if (OffsetAt(before) == OffsetAt(before + kStep)) continue;
    for (time_t t = before - 7200; t < before + kStep + 7200; ++t) times.push_back(t);
  }
}

// The times compared in a zone: every second around each change of offset
// in a few years (1867: Sitka's day back; 1986: Kathmandu's quarter of an
// hour), around both ends of
// the range DOS can pack and around 1970; days across that range in steps of
// no whole number of hours; times of years so far away that no local year
// can be told, and those just short of them.
std::vector<time_t> TimesToCompare() {
  std::vector<time_t> times;
  for (int year : {1867, 1979, 1986, 2024, 2107}) {
    AddChanges(At(year - 1, 12, 30), At(year + 1, 1, 2), times);
  }
  for (time_t around : {At(1980, 1, 1), At(2108, 1, 1), time_t{0}}) {
    for (time_t t = around - 7200; t < around + 7200; ++t) times.push_back(t);
  }
  for (time_t t = At(1969, 1, 1); t < At(2110, 1, 1); t += 3 * 86400 + 3601) times.push_back(t);
  constexpr time_t kMin = std::numeric_limits<time_t>::min();
  constexpr time_t kMax = std::numeric_limits<time_t>::max();
  // Where the year no longer fits in tm_year, in UTC.
  constexpr time_t kLastYearEnds = 67768036191676799;
  constexpr time_t kFirstYearBegins = -67768040609740800;
  for (time_t t : {kMin, kMin + 3599, kMin + 3600, kMax - 3600, kMax - 3599, kMax, time_t{1} << 40,
                   -(time_t{1} << 40)}) {
    times.push_back(t);
  }
  for (time_t step = -2 * 86400; step <= 2 * 86400; step += 1800 + 7) {
    times.push_back(kLastYearEnds + step);
    times.push_back(kFirstYearBegins + step);
  }
  return times;
}

std::string Shown(bool ok, const tm& t) {
  if (!ok) return "none";
  char text[80];
  snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// BreakDown against localtime_r: how many times differ, and the first.
class Comparison {
 public:
  void Of(LocalTimes& local_times, time_t t) {
    tm expected{};
    bool expected_ok = localtime_r(&t, &expected) != nullptr;
    tm got{};
    bool ok = local_times.BreakDown(t, got);
    bool same = ok == expected_ok &&
                (!ok || (got.tm_year == expected.tm_year && got.tm_mon == expected.tm_mon &&
                         got.tm_mday == expected.tm_mday && got.tm_hour == expected.tm_hour &&
                         got.tm_min == expected.tm_min && got.tm_sec == expected.tm_sec));
    if (!same && differing_++ == 0) {
      first_ = std::to_string(t) + ": " + Shown(ok, got) + ", localtime_r " +
               Shown(expected_ok, expected);
    }
  }
  size_t differing() const { return differing_; }
  const std::string& first() const { return first_; }

 private:
  size_t differing_ = 0;
  std::string first_;
};

class LocalTimesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LocalTimesTest, BreaksDownAsLocaltimeDoesInOrderAndOutOfIt) {
  const std::string zone = GetParam();
  if (!ZoneInstalled(zone)) GTEST_SKIP() << zone << " is not installed here";
  ZoneScope in_zone(zone);
  const std::vector<time_t> times = TimesToCompare();
  LocalTimes local_times;
  Comparison in_order;
  for (time_t t : times) in_order.Of(local_times, t);
  EXPECT_EQ(in_order.differing(), 0u) << zone << ", first " << in_order.first();
  // From both ends at once: nearly every time in another hour than the last.
  Comparison out_of_order;
  for (size_t i = 0; i < times.size(); ++i) {
    out_of_order.Of(local_times, times[i % 2 == 0 ? i / 2 : times.size() - 1 - i / 2]);
  }
  EXPECT_EQ(out_of_order.differing(), 0u) << zone << ", first " << out_of_order.first();
}

// Australia/Lord_Howe shifts by half an hour, in the middle of an hour of
// UTC; America/Sitka went back a whole day in 1867, in the middle of one,
// to the same time of day; right/ counts leap seconds (23:59:60).
INSTANTIATE_TEST_SUITE_P(Zones, LocalTimesTest,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York",
                                           "Australia/Lord_Howe", "Asia/Kathmandu", "America/Sitka",
                                           "right/Europe/Berlin"),
                         [](const ::testing::TestParamInfo<const char*>& zone) {
                           std::string name = zone.param;
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(LocalTimesKeptTest, ATimeInTheHourLookedUpLastIsNotLookedUpAgain) {
  if (!ZoneInstalled("Asia/Kathmandu")) GTEST_SKIP() << "Asia/Kathmandu is not installed here";
  const time_t hour = At(2024, 6, 1);
  LocalTimes local_times;
  tm local{};
  {
    ZoneScope in_zone("Asia/Kathmandu");
    ASSERT_TRUE(local_times.BreakDown(hour, local));
    EXPECT_EQ(local.tm_min, 45);
  }
  // Changing the zone is what a LocalTimes does not follow: it shows here
  // that the time was told from the local time it kept.
  ZoneScope in_utc("UTC");
  ASSERT_TRUE(local_times.BreakDown(hour + 3599, local));
  EXPECT_EQ(local.tm_min, 44);
  EXPECT_EQ(local.tm_sec, 59);
  ASSERT_TRUE(local_times.BreakDown(hour + 3600, local));
  EXPECT_EQ(local.tm_min, 0) << "the next hour is looked up";
}

}  // namespace
}  // namespace msgshift
