// Who holds an flock, as /proc/locks tells it: only a holding FLOCK line of
// the same file names its process.
#include "host/lock_holder.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>

namespace msgshift {
namespace {

TEST(LockHolderTest, OnlyAHoldingFlockLineOfTheSameFileNamesItsProcess) {
  // Major 0xfe is 254 and minor 0x1a is 26 in decimal. So "254:26" below is the same device
  // wrongly spelt, while "fe:26" read as hex is minor 38, another device.
  const dev_t device = makedev(0xfe, 0x1a);  // Written "fe:1a", in hex.
  const ino_t inode = 10953137;
  struct Case {
    const char* what;
    const char* locks;
    // 0 where no process is to be named.
    pid_t holder;
  };
  // The wrong inode 1095313 is the right one less its last digit, so a match on leading digits
  // alone would show. Pid 0 in a line that otherwise matches gives the same answer as no holder.
  // The last table ends without a newline, yet its final line must count.
  const Case cases[] = {
      {"the holder", "1: FLOCK  ADVISORY  WRITE 999 fe:1a:10953137 0 EOF\n", 999},
      {"the holder after a waiter",
       "1: FLOCK  ADVISORY  WRITE 77 fe:1a:10953137 0 EOF\n"
       "1: -> FLOCK  ADVISORY  WRITE 88 fe:1a:10953137 0 EOF\n",
       77},
      {"a waiter only", "1: -> FLOCK  ADVISORY  WRITE 88 fe:1a:10953137 0 EOF\n", 0},
      {"a POSIX lock", "1: POSIX  ADVISORY  WRITE 55 fe:1a:10953137 0 EOF\n", 0},
      {"another inode", "1: FLOCK  ADVISORY  WRITE 55 fe:1a:1095313 0 EOF\n", 0},
      {"another device", "1: FLOCK  ADVISORY  WRITE 55 fe:26:10953137 0 EOF\n", 0},
      {"the device in decimal", "1: FLOCK  ADVISORY  WRITE 55 254:26:10953137 0 EOF\n", 0},
      {"a holder not in our namespace", "1: FLOCK  ADVISORY  WRITE 0 fe:1a:10953137 0 EOF\n", 0},
      {"among others, without a last line end",
       "1: POSIX  ADVISORY  WRITE 5 08:01:12 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 6 08:01:10953137 0 EOF\n"
       "3: FLOCK  ADVISORY  READ  4321 fe:1a:10953137 0 EOF",
       4321},
      {"nothing", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlockHolderIn(c.locks, device, inode), c.holder) << c.what;
  }
}

}  // namespace
}  // namespace msgshift
