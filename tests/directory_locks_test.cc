// The run lock itself: the lock file of the run's own in each directory,
// never any other entry of its name, the directory itself where no lock
// file can be made, which directory was busy and who held it when a wait
// ended, the one notice of a long wait, SIGINT and SIGTERM ending a wait;
// then the built program waiting for its lock and stopped by a signal.
#include "host/directory_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/run_error.h"
#include "host/hidden_names.h"
#include "host/system_calls.h"
#include "message_writer.h"
#include "support/child.h"
#include "support/files.h"
#include "support/flock_holder.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::Flocked;
using testing::FlockHolder;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string LockFileIn(const std::string& dir) {
  return dir + "/" + std::string(kLockFileName);
}

// A descriptor of a directory, as the platform holds one for the run.
class DirFd {
 public:
  explicit DirFd(const std::string& dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {}
  ~DirFd() {
    if (fd_ >= 0) close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// What a lock call told the sysop.
struct Told {
  std::vector<std::pair<size_t, std::string>> waiting;
  std::vector<double> waiting_at;
  std::vector<std::pair<size_t, std::string>> refused;
};

class DirectoryLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Other users may reach the directories, as in a spool.
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    fs::create_directory(hold_);
    fs::create_directory(netmail_);
  }

  // Locks the hold and netmail directories, in this order, through
  // descriptors held as long as the call.
  LockOutcome Lock(DirectoryLocks& locks, int wait_seconds, Told& told) {
    DirFd hold(hold_), netmail(netmail_);
    LockReport report;
    Clock::time_point start = Clock::now();
    report.waiting = [&](size_t busy, const std::string& holder) {
      told.waiting.emplace_back(busy, holder);
      told.waiting_at.push_back(SecondsSince(start));
    };
    report.refused = [&](size_t index, const std::string& why) {
      told.refused.emplace_back(index, why);
    };
    return locks.Lock({hold.fd(), netmail.fd()}, wait_seconds, report);
  }
  // Makes the lock files as a run would, and lets go of them.
  void LockOnce() {
    DirectoryLocks locks;
    Told told;
    ASSERT_EQ(Lock(locks, 0, told).result, LockResult::kLocked);
  }

  testing::TempDir dir_;
  const std::string hold_ = dir_ / "hold";
  const std::string netmail_ = dir_ / "netmail";
};

// Another user who can open a directory holds an flock on it: that no
// longer holds a run up. The run's own lock file is made 0600 whatever the
// umask, owned as its directory is (as root: by the directory's owner),
// and left in place when the run lets go.
TEST_F(DirectoryLocksTest, AnotherUsersFlockOnEachDirectoryHoldsNothingUp) {
  for (const std::string& dir : {hold_, netmail_}) {
    if (geteuid() != 0) break;
    ASSERT_EQ(chown(dir.c_str(), testing::kNobody, testing::kNobody), 0);
  }
  FlockHolder on_hold(hold_, testing::kNobody);
  FlockHolder on_netmail(netmail_, testing::kNobody);
  ASSERT_TRUE(on_hold.holding() && on_netmail.holding());
  {
    DirectoryLocks locks;
    Told told;
    mode_t saved = umask(0277);
    LockOutcome outcome = Lock(locks, 2, told);
    umask(saved);
    EXPECT_EQ(outcome.result, LockResult::kLocked);
    EXPECT_TRUE(told.waiting.empty() && told.refused.empty());
    for (const std::string& dir : {hold_, netmail_}) {
      SCOPED_TRACE(dir);
      struct stat dir_status {};
      struct stat lock_status {};
      ASSERT_EQ(stat(dir.c_str(), &dir_status), 0);
      ASSERT_EQ(lstat(LockFileIn(dir).c_str(), &lock_status), 0);
      EXPECT_TRUE(S_ISREG(lock_status.st_mode));
      EXPECT_EQ(lock_status.st_mode & 07777, 0600u);
      EXPECT_EQ(lock_status.st_uid, dir_status.st_uid);
      EXPECT_EQ(lock_status.st_gid, dir_status.st_gid);
      EXPECT_TRUE(Flocked(LockFileIn(dir)));
    }
  }
  for (const std::string& dir : {hold_, netmail_}) {
    EXPECT_TRUE(fs::exists(LockFileIn(dir))) << "a lock file was removed";
    EXPECT_FALSE(Flocked(LockFileIn(dir))) << "a lock outlived its owner";
  }
}

// Another run holds the lock file of either directory: the wait names that
// directory and its holder, once after a second, and again when it runs
// out; the lock on the other directory, taken or not, is not kept.
TEST_F(DirectoryLocksTest, AWaitThatRunsOutNamesTheBusyDirectoryAndItsHolder) {
  LockOnce();
  const std::string dirs[] = {hold_, netmail_};
  for (size_t busy : {0u, 1u}) {
    SCOPED_TRACE("busy " + std::to_string(busy));
    FlockHolder other(LockFileIn(dirs[busy]));
    ASSERT_TRUE(other.holding());
    DirectoryLocks locks;
    Told told;
    Clock::time_point start = Clock::now();
    LockOutcome outcome = Lock(locks, 2, told);
    EXPECT_GE(SecondsSince(start), 1.9);
    EXPECT_EQ(outcome.result, LockResult::kBusy);
    EXPECT_EQ(outcome.busy, busy);
    EXPECT_EQ(outcome.holder, other.Named());
    ASSERT_EQ(told.waiting.size(), 1u);
    EXPECT_EQ(told.waiting[0], std::make_pair(busy, other.Named()));
    EXPECT_GE(told.waiting_at[0], 0.95);
    EXPECT_LT(told.waiting_at[0], 1.5);
    EXPECT_FALSE(Flocked(LockFileIn(dirs[1 - busy]))) << "the free one was kept";
  }
}

TEST_F(DirectoryLocksTest, AShortWaitIsNotToldAndOneDirectoryNamedTwiceIsTakenOnce) {
  LockOnce();
  auto other = std::make_unique<FlockHolder>(LockFileIn(netmail_));
  ASSERT_TRUE(other->holding());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    other.reset();
  });
  DirectoryLocks locks;
  Told told;
  EXPECT_EQ(Lock(locks, 10, told).result, LockResult::kLocked);
  release.join();
  EXPECT_TRUE(told.waiting.empty());
  // Another open of a directory held already: at once, not waited for.
  DirFd same(hold_);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(locks.Lock({same.fd(), same.fd()}, 5, {}).result, LockResult::kLocked);
  EXPECT_LT(SecondsSince(start), 1.0);
}

// An entry of the lock file's name that is not a regular file of one link
// is never opened through, written or locked: the directory itself is
// locked instead, with a word on why.
TEST_F(DirectoryLocksTest, AnEntryOfTheLockFilesNameThatIsNoLockFileIsLeftAndTheDirectoryLocked) {
  const std::string target = dir_ / "elsewhere";
  const std::string entry = LockFileIn(hold_);
  struct Case {
    const char* what;
    std::function<int()> plant;
    const char* why;
  };
  const Case cases[] = {
      {"a link to a file", [&] { return symlink(target.c_str(), entry.c_str()); }, "symbolic"},
      {"a dangling link", [&] { return symlink("nowhere", entry.c_str()); }, "symbolic"},
      {"a FIFO", [&] { return mkfifo(entry.c_str(), 0600); }, "not a regular file"},
      {"a directory", [&] { return mkdir(entry.c_str(), 0700); }, "directory"},
      {"a hard link", [&] { return link(target.c_str(), entry.c_str()); }, "2 links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(entry);
    ASSERT_TRUE(msgwrite::WriteFile(target, "not the run's"));
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    ASSERT_EQ(c.plant(), 0);
    struct stat planted {};
    ASSERT_EQ(lstat(entry.c_str(), &planted), 0);
    {
      DirectoryLocks locks;
      Told told;
      EXPECT_EQ(Lock(locks, 0, told).result, LockResult::kLocked);
      ASSERT_EQ(told.refused.size(), 1u);
      EXPECT_EQ(told.refused[0].first, 0u);
      EXPECT_NE(told.refused[0].second.find(c.why), std::string::npos) << told.refused[0].second;
      EXPECT_TRUE(Flocked(hold_)) << "the directory itself is not locked";
      EXPECT_FALSE(Flocked(target)) << "the lock went through to another file";
      EXPECT_TRUE(Flocked(LockFileIn(netmail_)));
    }
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(testing::ReadWhole(target), "not the run's");
    struct stat left {};
    ASSERT_EQ(lstat(entry.c_str(), &left), 0);
    EXPECT_EQ(left.st_ino, planted.st_ino) << "the entry was replaced";
    EXPECT_EQ(left.st_mode, planted.st_mode);
  }
}

// Fails the first openat, the open of the lock file, with one errno.
class FirstOpenatFails : public sys::Interceptor {
 public:
  explicit FirstOpenatFails(int err) : err_(err) {}
  int Before(const sys::Event& event) override {
    if (event.call != sys::Call::kOpenat || failed_) return 0;
    failed_ = true;
    return err_;
  }

 private:
  int err_;
  bool failed_ = false;
};

// A hold directory in which no lock file can be made (the process may not
// write it, or its file system is read-only) is locked itself, without a
// word; a failing device is a critical error.
TEST_F(DirectoryLocksTest, WhereNoLockFileCanBeMadeTheDirectoryItselfIsLocked) {
  for (int err : {EACCES, EPERM, EROFS}) {
    SCOPED_TRACE(err);
    FirstOpenatFails refusing(err);
    DirFd hold(hold_);
    DirectoryLocks locks;
    LockReport report;
    report.refused = [](size_t, const std::string& why) { ADD_FAILURE() << why; };
    sys::SetInterceptor(&refusing);
    LockOutcome outcome = locks.Lock({hold.fd()}, 0, report);
    sys::SetInterceptor(nullptr);
    EXPECT_EQ(outcome.result, LockResult::kLocked);
    EXPECT_TRUE(Flocked(hold_));
    EXPECT_FALSE(fs::exists(LockFileIn(hold_)));
  }
  FirstOpenatFails failing(EIO);
  DirFd hold(hold_);
  DirectoryLocks locks;
  sys::SetInterceptor(&failing);
  EXPECT_THROW(locks.Lock({hold.fd()}, 0, {}), RunError);
  sys::SetInterceptor(nullptr);
  EXPECT_FALSE(Flocked(hold_));
}

// The run ignores SIGINT; during the wait, SIGINT or SIGTERM ends it at once,
// and the signals are handled as before afterwards.
TEST_F(DirectoryLocksTest, SigintOrSigtermEndsTheWaitAndTheirHandlingComesBack) {
  LockOnce();
  FlockHolder other(LockFileIn(hold_));
  ASSERT_TRUE(other.holding());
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
    Told told;
    LockOutcome outcome = Lock(locks, 30, told);
    double waited = SecondsSince(start);
    sender.join();
    EXPECT_EQ(outcome.result, LockResult::kInterrupted);
    EXPECT_EQ(outcome.busy, 0u);
    EXPECT_EQ(outcome.holder, other.Named());
    EXPECT_GE(waited, 0.25);
    EXPECT_LT(waited, 1.5);
    EXPECT_FALSE(Flocked(LockFileIn(netmail_))) << "a lock taken before the signal was kept";
    struct sigaction now {};
    sigaction(signal_number, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
  }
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
// that ran out would. Standard error says whose lock on which directory it
// waited for after a second, and the same when the wait ends; the report
// names the same directory.
TEST(LockWaitRunTest, ASignalDuringTheWaitEndsTheRunNamingTheBusyDirectoryAndItsHolder) {
  struct Case {
    int signal_number;
    const char* busy;
    const char* named;
  };
  for (const Case& c : {Case{SIGINT, "hold", "HOLD\\"}, Case{SIGTERM, "netmail", "NETMAIL\\"}}) {
    SCOPED_TRACE(c.busy);
    testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    fs::create_directory(dir / "netmail");
    fs::create_directory(dir / "hold");
    ASSERT_TRUE(msgwrite::WriteFile(dir / "MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
    msgwrite::MessageFields fields;
    fields.attribute = msgwrite::kReceived;
    std::string message = msgwrite::StoredMessage(fields);
    ASSERT_TRUE(msgwrite::WriteFile(dir / "netmail/1.msg", message));
    ASSERT_TRUE(msgwrite::WriteFile(LockFileIn(dir / c.busy), ""));
    FlockHolder other(LockFileIn(dir / c.busy));
    ASSERT_TRUE(other.holding());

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
    kill(child, c.signal_number);
    EXPECT_EQ(testing::WaitFor(child), 0);
    EXPECT_LT(SecondsSince(sent), 1.0) << "the signal did not end the wait";
    EXPECT_GE(noticed, 0.9) << "told before a second of waiting";
    err = testing::ReadWhole(dir / "run.out.err");
    std::string lock = std::string("the lock on ") + c.named + " (held by " + other.Named() + ")";
    EXPECT_TRUE(err.starts_with("msgshift: waiting for " + lock + "\n")) << err;
    EXPECT_NE(err.find("msgshift: " + lock + " was not had within 60 seconds"), std::string::npos)
        << err;
    EXPECT_EQ(CountOf(err, "waiting"), 1u) << err;
    std::string out = testing::ReadWhole(dir / "run.out");
    EXPECT_EQ(out.find("Moving"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(std::string("Another msgshift run is using ") + c.named +
                              " - nothing done\r\n"))
        << out;
    EXPECT_EQ(testing::ReadWhole(dir / "netmail/1.msg"), message);
    EXPECT_TRUE(testing::EmptyButTheLock(dir / "hold"));
  }
}

}  // namespace
}  // namespace msgshift
