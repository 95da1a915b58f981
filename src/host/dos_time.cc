#include "host/dos_time.h"

namespace msgshift {

namespace {

constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = 2107;

}  // namespace

FileStamp FileStampOf(const timespec& modified) {
  FileStamp stamp;
  stamp.host_seconds = modified.tv_sec;
  stamp.host_nanoseconds = modified.tv_nsec;
  tm local{};
  time_t seconds = modified.tv_sec;
  if (localtime_r(&seconds, &local) == nullptr) return stamp;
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
  return stamp;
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
