#include "host/leases.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "support/temp_dir.h"

namespace msgshift {
namespace {

// Read-only descriptors of a file of the test's own, each able to take a
// read lease, all dropped and closed at the end (which ends the leases).
// The table of leases is the process's: every test leaves it empty.
class LeasesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override {
    for (int slot : held_) DropLease(slot);
    for (int fd : fds_) close(fd);
  }

  int Open(const char* name = "leased", int flags = O_RDONLY) {
    int fd = open((dir_ / name).c_str(), flags | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  // The slot of a new lease, -1 where none was held.
  int Take() {
    LeaseResult lease = TakeLease(Open());
    if (lease.answer != LeaseAnswer::kHeld) return -1;
    held_.push_back(lease.slot);
    return lease.slot;
  }
  void Drop(int slot) {
    DropLease(slot);
    std::erase(held_, slot);
  }

  testing::TempDir dir_;
  std::vector<int> fds_;
  std::vector<int> held_;
};

TEST_F(LeasesTest, ALeaseTakesTheLowestFreeSlot) {
  EXPECT_EQ(Take(), 0);
  EXPECT_EQ(Take(), 1);
  EXPECT_EQ(Take(), 2);
  EXPECT_EQ(Take(), 3);
  Drop(1);
  EXPECT_EQ(Take(), 1);
  EXPECT_EQ(Take(), 4);
  Drop(3);
  Drop(0);
  EXPECT_EQ(Take(), 0);
  EXPECT_EQ(Take(), 3);
  EXPECT_EQ(Take(), 5);
}

TEST_F(LeasesTest, ARefusedLeaseLeavesItsSlotFree) {
  EXPECT_EQ(Take(), 0);
  // Another file: a writer's open of the leased one would break its lease.
  LeaseResult refused = TakeLease(Open("written", O_RDWR));
  EXPECT_EQ(refused.answer, LeaseAnswer::kWriterOpen);
  EXPECT_EQ(refused.slot, -1);
  EXPECT_EQ(Take(), 1);
}

TEST_F(LeasesTest, AFullTableGrantsNoneUntilOneIsDropped) {
  // A descriptor for each lease, and a few more.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlim_t wanted = kMaxLeases + 64;
  if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
    limit.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < wanted) GTEST_SKIP() << "the descriptor limit is below " << wanted;
  for (size_t i = 0; i < kMaxLeases; ++i) ASSERT_EQ(Take(), static_cast<int>(i));
  LeaseResult over = TakeLease(Open());
  EXPECT_EQ(over.answer, LeaseAnswer::kNoLeaseHere) << "the stability check stands in";
  EXPECT_EQ(over.slot, -1);
  Drop(100);
  Drop(kMaxLeases - 1);
  EXPECT_EQ(Take(), 100);
  EXPECT_EQ(Take(), static_cast<int>(kMaxLeases - 1));
  EXPECT_EQ(Take(), -1);
}

}  // namespace
}  // namespace msgshift
