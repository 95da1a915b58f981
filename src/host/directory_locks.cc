#include "host/directory_locks.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <tuple>

#include "base/run_error.h"
#include "host/host_errors.h"
#include "host/system_calls.h"

namespace msgshift {

namespace {

constexpr long kPollNanoseconds = 50L * 1000 * 1000;
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kNoticeAfterNanoseconds = kNanosecondsPerSecond;

int64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// True for an errno by which a file system says that it keeps no such locks.
bool LocksUnsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL;
}

volatile sig_atomic_t stop_requested = 0;

void NoteStopRequest(int) {
  stop_requested = 1;
}

// SIGINT and SIGTERM caught while a wait lasts, and given back their former
// handling afterwards: the run ignores SIGINT, so that it never cuts a
// transfer in half, but nothing is under way yet while it waits.
class StopSignals {
 public:
  StopSignals() = default;
  ~StopSignals() {
    if (!catching_) return;
    sigaction(SIGINT, &saved_interrupt_, nullptr);
    sigaction(SIGTERM, &saved_terminate_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void Catch() {
    if (catching_) return;
    catching_ = true;
    stop_requested = 0;
    struct sigaction action {};
    action.sa_handler = NoteStopRequest;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &saved_interrupt_);
    sigaction(SIGTERM, &action, &saved_terminate_);
  }
  bool Arrived() const { return catching_ && stop_requested != 0; }

 private:
  bool catching_ = false;
  struct sigaction saved_interrupt_ {};
  struct sigaction saved_terminate_ {};
};

// One call's wait for its locks: when it ends, and what it tells meanwhile.
struct Wait {
  int64_t deadline = 0;
  int64_t started = -1;  // When the first lock was found busy.
  bool noticed = false;
  const LockWaitNotice& notice;
  StopSignals signals;
};

enum class Outcome { kLocked, kNotLockable, kTimedOut, kInterrupted };

// Tries the lock without blocking, again and again until the deadline, so
// that the wait is bounded without a timer.
Outcome LockBy(int fd, size_t index, Wait& wait) {
  for (;;) {
    if (sys::Flock(fd, LOCK_EX | LOCK_NB) == 0) return Outcome::kLocked;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      if (!LocksUnsupported(err)) DosCodeForErrno(err);  // A critical condition throws.
      return Outcome::kNotLockable;
    }
    wait.signals.Catch();
    if (wait.signals.Arrived()) return Outcome::kInterrupted;
    int64_t now = MonotonicNow();
    if (now >= wait.deadline) return Outcome::kTimedOut;
    if (wait.started < 0) wait.started = now;
    if (!wait.noticed && now - wait.started >= kNoticeAfterNanoseconds) {
      wait.noticed = true;
      if (wait.notice) wait.notice(index);
    }
    // A signal cuts the pause short.
    timespec pause{0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

DirectoryLocks::~DirectoryLocks() {
  for (const Held& dir : held_) {
    if (dir.owned) sys::Close(dir.fd);
  }
}

LockOutcome DirectoryLocks::Lock(const std::vector<int>& dir_fds, int wait_seconds,
                                 const LockWaitNotice& notice) {
  std::vector<Held> dirs;
  for (size_t i = 0; i < dir_fds.size(); ++i) {
    Held dir = Borrow(dir_fds[i]);
    dir.index = i;
    if (dir.fd >= 0) {
      dirs.push_back(dir);
    } else if (dir_fds[i] >= 0) {
      DosCodeForErrno(errno);  // Only a critical condition is more than "not locked".
    }
  }
  return LockAll(std::move(dirs), wait_seconds, notice);
}

LockOutcome DirectoryLocks::Lock(const std::vector<std::string>& dirs, int wait_seconds,
                                 const LockWaitNotice& notice) {
  std::vector<Held> opened;
  try {
    for (size_t i = 0; i < dirs.size(); ++i) {
      Held dir = Open(dirs[i]);
      dir.index = i;
      if (dir.fd >= 0) opened.push_back(dir);
    }
  } catch (const RunError&) {
    for (const Held& dir : opened) sys::Close(dir.fd);
    throw;
  }
  return LockAll(std::move(opened), wait_seconds, notice);
}

bool DirectoryLocks::Lock(const std::vector<std::string>& dirs, int wait_seconds) {
  return Lock(dirs, wait_seconds, LockWaitNotice()).result == LockResult::kLocked;
}

LockOutcome DirectoryLocks::LockAll(std::vector<Held> dirs, int wait_seconds,
                                    const LockWaitNotice& notice) {
  std::vector<Held> wanted;
  std::vector<Held> dropped;  // Held already, or named twice: their own fds go.
  for (const Held& dir : dirs) {
    bool known = IsHeld(dir) || std::any_of(wanted.begin(), wanted.end(), [&](const Held& w) {
                   return w.device == dir.device && w.inode == dir.inode;
                 });
    (known ? dropped : wanted).push_back(dir);
  }
  std::sort(wanted.begin(), wanted.end(), [](const Held& a, const Held& b) {
    return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
  });
  Wait wait{
      MonotonicNow() + std::max(wait_seconds, 0) * kNanosecondsPerSecond, -1, false, notice, {}};
  std::vector<Held> locked;
  LockOutcome outcome;
  try {
    for (const Held& dir : wanted) {
      Outcome got = LockBy(dir.fd, dir.index, wait);
      if (got == Outcome::kLocked) locked.push_back(dir);
      if (got == Outcome::kNotLockable) dropped.push_back(dir);
      if (got == Outcome::kTimedOut || got == Outcome::kInterrupted) {
        outcome.result = got == Outcome::kTimedOut ? LockResult::kBusy : LockResult::kInterrupted;
        outcome.busy = dir.index;
        break;
      }
    }
  } catch (const RunError&) {
    GiveBack(locked, dirs);
    throw;
  }
  if (outcome.result == LockResult::kLocked) {
    held_.insert(held_.end(), locked.begin(), locked.end());
    for (const Held& dir : dropped) {
      if (dir.owned) sys::Close(dir.fd);
    }
    return outcome;
  }
  GiveBack(locked, dirs);
  return outcome;
}

void DirectoryLocks::GiveBack(const std::vector<Held>& locked, const std::vector<Held>& dirs) {
  // Closing an fd of our own gives its lock back; a caller's is unlocked.
  for (const Held& dir : locked) {
    if (!dir.owned) sys::Flock(dir.fd, LOCK_UN);
  }
  for (const Held& dir : dirs) {
    if (dir.owned) sys::Close(dir.fd);
  }
}

DirectoryLocks::Held DirectoryLocks::Open(const std::string& dir) {
  int fd = sys::Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    DosCodeForErrno(errno);  // Only a critical condition is more than "not locked".
    return Held();
  }
  Held opened = Borrow(fd);
  if (opened.fd < 0) {
    int err = errno;
    sys::Close(fd);
    DosCodeForErrno(err);
    return Held();
  }
  opened.owned = true;
  return opened;
}

DirectoryLocks::Held DirectoryLocks::Borrow(int fd) {
  struct stat status;
  if (fd < 0 || sys::Fstat(fd, &status) != 0) return Held();
  return Held{status.st_dev, status.st_ino, fd, false, 0};
}

bool DirectoryLocks::IsHeld(const Held& dir) const {
  return std::any_of(held_.begin(), held_.end(), [&](const Held& held) {
    return held.device == dir.device && held.inode == dir.inode;
  });
}

}  // namespace msgshift
