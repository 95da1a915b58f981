#include "host/dos_time.h"

#include <cstdint>
#include <limits>

namespace msgshift {

namespace {

constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = 2107;
constexpr uint32_t kSecondsPerDay = 86400;

// Local time is looked up an hour of UTC at a time, at the hour's first and
// last second. Where the two have the same offset from UTC and the last
// shows the first's time of day plus 3599 seconds, local time runs on
// evenly through the hour, unless two changes of offset, there and back,
// fall within it; no zone has two changes so close (the closest two of any
// zone in the time zone database lie days apart, an hour far inside that).
// Every time of the hour is then told from the local time of its ends. An
// hour with a change in it, or a leap second (in a zone that counts them),
// is left to localtime_r.
constexpr time_t kHour = 3600;

// The start of the hour `seconds` lies in, where it and its last second
// are times; false near the ends of time_t, which have no local time.
bool HourOf(time_t seconds, time_t& start) {
  if (seconds < std::numeric_limits<time_t>::min() + kHour ||
      seconds > std::numeric_limits<time_t>::max() - kHour) {
    return false;
  }
  time_t into = seconds % kHour;
  start = seconds - (into < 0 ? into + kHour : into);
  return true;
}

uint32_t SecondOfDay(const tm& local) {
  return static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

void Pack(tm local, FileStamp& stamp) {
  int year = local.tm_year + 1900;
  if (year < kFirstDosYear) {
    local = tm{};
    local.tm_mday = 1;
    year = kFirstDosYear;
  } else if (year > kLastDosYear) {
    local = tm{};
    local.tm_sec = 58;
    local.tm_min = 59;
    local.tm_hour = 23;
    local.tm_mday = 31;
    local.tm_mon = 11;
    year = kLastDosYear;
  }
  stamp.time = static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  stamp.date =
      static_cast<uint16_t>((year - kFirstDosYear) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
}

// The run never changes its zone.
LocalTimes process_local_times;

}  // namespace

void LocalTimes::LookUpHour(time_t start) {
  hour_start_ = start;
  hour_known_ = true;
  time_t last = start + kHour - 1;
  steady_ = localtime_r(&start, &first_) != nullptr && localtime_r(&last, &last_) != nullptr &&
            first_.tm_gmtoff == last_.tm_gmtoff &&
            SecondOfDay(last_) == (SecondOfDay(first_) + kHour - 1) % kSecondsPerDay;
}

bool LocalTimes::BreakDown(time_t seconds, tm& local) {
  time_t start = 0;
  if (!HourOf(seconds, start)) return localtime_r(&seconds, &local) != nullptr;
  if (!hour_known_ || start != hour_start_) LookUpHour(start);
  if (!steady_) return localtime_r(&seconds, &local) != nullptr;
  // An hour passes midnight once at the most: before it the day is the
  // first second's, after it the last second's.
  uint32_t of_day = SecondOfDay(first_) + static_cast<uint32_t>(seconds - start);
  const tm& day = of_day < kSecondsPerDay ? first_ : last_;
  of_day %= kSecondsPerDay;
  local.tm_year = day.tm_year;
  local.tm_mon = day.tm_mon;
  local.tm_mday = day.tm_mday;
  local.tm_hour = static_cast<int>(of_day / 3600);
  local.tm_min = static_cast<int>(of_day / 60 % 60);
  local.tm_sec = static_cast<int>(of_day % 60);
  return true;
}

FileStamp LocalTimes::StampOf(const timespec& modified) {
  FileStamp stamp;
  stamp.host_seconds = modified.tv_sec;
  stamp.host_nanoseconds = modified.tv_nsec;
  tm local{};
  if (BreakDown(modified.tv_sec, local)) Pack(local, stamp);
  return stamp;
}

FileStamp FileStampOf(const timespec& modified) {
  return process_local_times.StampOf(modified);
}

timespec HostTimeOf(const FileStamp& stamp) {
  if (stamp.host_seconds != 0 || stamp.host_nanoseconds != 0) {
    return timespec{static_cast<time_t>(stamp.host_seconds),
                    static_cast<long>(stamp.host_nanoseconds)};
  }
  tm local{};
  local.tm_sec = (stamp.time & 31) * 2;
  local.tm_min = (stamp.time >> 5) & 63;
  local.tm_hour = stamp.time >> 11;
  local.tm_mday = stamp.date & 31;
  local.tm_mon = ((stamp.date >> 5) & 15) - 1;
  local.tm_year = (stamp.date >> 9) + kFirstDosYear - 1900;
  local.tm_isdst = -1;
  return timespec{mktime(&local), 0};
}

}  // namespace msgshift
