#include "host/dos_time.h"

#include <gtest/gtest.h>

#include <ctime>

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

  FileStamp early = FileStampOf(timespec{0, 0});
  EXPECT_EQ(early.date, 1 << 5 | 1) << "held at 1 January 1980";
  EXPECT_EQ(early.time, 0);
}

}  // namespace
}  // namespace msgshift
