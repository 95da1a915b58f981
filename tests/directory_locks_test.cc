// The run lock itself: which directory was busy when a wait ended, the one
// notice of a long wait, SIGINT and SIGTERM ending a wait, and locks on
// descriptors the caller keeps; then the built program waiting for its lock
// and stopped by a signal.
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

#include "message_writer.h"
#include "support/child.h"
#include "support/files.h"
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

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The run ignores SIGINT from start-up, but while it waits for its lock it
// has done nothing yet: SIGINT or SIGTERM ends it there at once, as a wait
// that ran out would, after the one notice of the wait on standard error.
TEST(LockWaitRunTest, ASignalDuringTheWaitEndsTheRunAsABusyReportWouldAndTouchesNothing) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::filesystem::create_directory(dir / "netmail");
    std::filesystem::create_directory(dir / "hold");
    ASSERT_TRUE(msgwrite::WriteFile(dir / "MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
    msgwrite::MessageFields fields;
    fields.attribute = msgwrite::kReceived;
    std::string message = msgwrite::StoredMessage(fields);
    ASSERT_TRUE(msgwrite::WriteFile(dir / "netmail/1.msg", message));
    DirFd other(dir / "hold");
    ASSERT_TRUE(other.Lock());

    Clock::time_point start = Clock::now();
    pid_t child = testing::SpawnMsgshift(dir.path(), dir / "run.out");
    ASSERT_GT(child, 0);
    std::string err;
    while (err.empty() && SecondsSince(start) < 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      err = testing::ReadWhole(dir / "run.out.err");
    }
    double noticed = SecondsSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // Told once only.
    Clock::time_point sent = Clock::now();
    kill(child, signal_number);
    int status = testing::WaitFor(child);
    EXPECT_EQ(status, 0);
    EXPECT_LT(SecondsSince(sent), 1.0) << "the signal did not end the wait";
    EXPECT_GE(noticed, 0.9) << "told before a second of waiting";
    err = testing::ReadWhole(dir / "run.out.err");
    EXPECT_TRUE(err.starts_with("msgshift: ") && err.find("lock") != std::string::npos) << err;
    EXPECT_EQ(CountOf(err, "waiting"), 1u) << err;
    std::string out = testing::ReadWhole(dir / "run.out");
    EXPECT_EQ(out.find("Moving"), std::string::npos) << out;
    size_t last_line = out.rfind("\r\n", out.size() - 3);
    ASSERT_NE(last_line, std::string::npos) << out;
    EXPECT_NE(out.find("HOLD\\", last_line), std::string::npos)
        << "the report does not name the busy directory: " << out;
    EXPECT_EQ(testing::ReadWhole(dir / "netmail/1.msg"), message);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "hold"));
  }
}

}  // namespace
}  // namespace msgshift
