// The run lock itself: which directory was busy when a wait ended, the one
// notice of a long wait, SIGINT and SIGTERM ending a wait, and locks on
// descriptors the caller keeps.
#include "host/directory_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace msgshift {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A descriptor of a directory of its own, as another process would have.
class DirFd {
 public:
  explicit DirFd(const std::string& dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {}
  ~DirFd() {
    if (fd_ >= 0) close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int fd() const { return fd_; }
  bool Lock() const { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

bool LockedElsewhere(const std::string& dir) {
  return !DirFd(dir).Lock();
}

class DirectoryLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directory(hold_);
    std::filesystem::create_directory(netmail_);
  }

  testing::TempDir dir_;
  const std::string hold_ = dir_ / "hold";
  const std::string netmail_ = dir_ / "netmail";
};

// The index among the directories given, in either form, whatever the order
// in which they are taken.
TEST_F(DirectoryLocksTest, AWaitThatRunsOutNamesTheBusyDirectoryAndKeepsNothing) {
  for (bool by_fd : {false, true}) {
    for (size_t busy : {0u, 1u}) {
      SCOPED_TRACE(std::string(by_fd ? "descriptors" : "paths") + ", busy " + std::to_string(busy));
      std::vector<std::string> dirs = {hold_, netmail_};
      DirFd other(dirs[busy]);
      ASSERT_TRUE(other.Lock());
      DirFd first(hold_), second(netmail_);
      DirectoryLocks locks;
      LockOutcome outcome =
          by_fd ? locks.Lock({first.fd(), second.fd()}, 0, {}) : locks.Lock(dirs, 0, {});
      EXPECT_EQ(outcome.result, LockResult::kBusy);
      EXPECT_EQ(outcome.busy, busy);
      EXPECT_FALSE(LockedElsewhere(dirs[1 - busy])) << "the free one was kept";
    }
  }
}

TEST_F(DirectoryLocksTest,
       LocksOnTheCallersDescriptorsLastWhileTheyAreOpenAndOneDirectoryIsTakenOnce) {
  auto first = std::make_unique<DirFd>(hold_);
  DirFd same(hold_);  // Another open of the same directory: taking both would wait for ever.
  DirFd second(netmail_);
  DirectoryLocks locks;
  Clock::time_point start = Clock::now();
  LockOutcome outcome = locks.Lock({first->fd(), same.fd(), second.fd()}, 5, {});
  EXPECT_EQ(outcome.result, LockResult::kLocked);
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_TRUE(LockedElsewhere(hold_));
  EXPECT_TRUE(LockedElsewhere(netmail_));
  EXPECT_GE(fcntl(second.fd(), F_GETFD), 0) << "the caller's descriptor was closed";
  // Held already: at once, through the path form too.
  EXPECT_EQ(locks.Lock({hold_, netmail_}, 0, {}).result, LockResult::kLocked);
  first.reset();
  EXPECT_FALSE(LockedElsewhere(hold_)) << "the lock outlived the caller's descriptor";
}

TEST_F(DirectoryLocksTest, AWaitOfMoreThanASecondIsToldOnceNamingTheDirectoryAndAShortOneNot) {
  DirFd other(netmail_);
  ASSERT_TRUE(other.Lock());
  std::vector<size_t> told;
  std::vector<double> told_at;
  Clock::time_point start = Clock::now();
  DirectoryLocks locks;
  LockOutcome outcome = locks.Lock({hold_, netmail_}, 2, [&](size_t busy) {
    told.push_back(busy);
    told_at.push_back(SecondsSince(start));
  });
  EXPECT_EQ(outcome.result, LockResult::kBusy);
  EXPECT_GE(SecondsSince(start), 1.9);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], 1u);
  EXPECT_GE(told_at[0], 0.95);
  EXPECT_LT(told_at[0], 1.5);

  // Let go after half a second: the wait ends without a word.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    flock(other.fd(), LOCK_UN);
  });
  told.clear();
  EXPECT_EQ(locks.Lock({hold_, netmail_}, 10, [&](size_t busy) { told.push_back(busy); }).result,
            LockResult::kLocked);
  release.join();
  EXPECT_TRUE(told.empty());
}

// The run ignores SIGINT; during the wait, SIGINT or SIGTERM ends it at once,
// and the signals are handled as before afterwards.
TEST_F(DirectoryLocksTest, SigintOrSigtermEndsTheWaitAndTheirHandlingComesBack) {
  DirFd other(hold_);
  ASSERT_TRUE(other.Lock());
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_interrupt {};
  struct sigaction saved_terminate {};
  sigaction(SIGINT, &ignore, &saved_interrupt);
  sigaction(SIGTERM, &ignore, &saved_terminate);
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(getpid(), signal_number);
    });
    Clock::time_point start = Clock::now();
    DirectoryLocks locks;
    LockOutcome outcome = locks.Lock({netmail_, hold_}, 30, {});
    double waited = SecondsSince(start);
    sender.join();
    EXPECT_EQ(outcome.result, LockResult::kInterrupted);
    EXPECT_EQ(outcome.busy, 1u);
    EXPECT_GE(waited, 0.25);
    EXPECT_LT(waited, 1.5);
    EXPECT_FALSE(LockedElsewhere(netmail_)) << "a lock taken before the signal was kept";
    struct sigaction now {};
    sigaction(signal_number, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
  }
  // Free locks are taken without a wait, however the signals stand.
  DirectoryLocks locks;
  EXPECT_EQ(locks.Lock({netmail_}, 0, {}).result, LockResult::kLocked);
  sigaction(SIGINT, &saved_interrupt, nullptr);
  sigaction(SIGTERM, &saved_terminate, nullptr);
}

}  // namespace
}  // namespace msgshift
