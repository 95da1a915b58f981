// The host's file times as DOS packs them.
#pragma once

#include <ctime>

#include "platform/platform.h"

namespace msgshift {

// Host times broken down into local time exactly as localtime_r does it in
// the time zone in force. The local time of the start and the end of the
// last hour looked up is kept, so that another time in that hour costs
// arithmetic alone. A process that changes its zone (TZ and tzset) needs a
// new one.
class LocalTimes {
 public:
  // The local time of `seconds`: the fields of `local` that give the date
  // and the time of day. False where localtime_r has none.
  bool BreakDown(time_t seconds, tm& local);

  // The DOS time and date words of `modified` in local time, with the host
  // stamp kept in full. Times before 1980 or after 2107 are held at the
  // ends of the range DOS can pack.
  FileStamp StampOf(const timespec& modified);

 private:
  void LookUpHour(time_t start);

  time_t hour_start_ = 0;    // The hour looked up last,
  bool hour_known_ = false;  // once there is one;
  bool steady_ = false;      // whether its local time runs on evenly:
  tm first_{};               // then the local time of its first second
  tm last_{};                // and of its last.
};

// StampOf of the process's LocalTimes: a run keeps the zone it began in.
FileStamp FileStampOf(const timespec& modified);

// The host time a stamp stands for: its host stamp, or, when it has none,
// the local time its DOS words pack.
timespec HostTimeOf(const FileStamp& stamp);

}  // namespace msgshift
