#include "host/directory_locks.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <tuple>

#include "base/run_error.h"
#include "host/host_errors.h"
#include "host/lock_file.h"
#include "host/lock_holder.h"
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
  const LockReport& report;
  StopSignals signals;
};

enum class Outcome { kLocked, kNotLockable, kTimedOut, kInterrupted };

// What one lock is: the flocked descriptor, the file it stands for, and the
// index of its directory.
struct Target {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  size_t index = 0;
};

// Once a wait has lasted a second, the sysop is told whom it waits for.
void NoticeLongWait(const Target& target, int64_t now, Wait& wait) {
  if (wait.started < 0) wait.started = now;
  if (wait.noticed || now - wait.started < kNoticeAfterNanoseconds) return;
  wait.noticed = true;
  if (wait.report.waiting) {
    wait.report.waiting(target.index, LockHolder(target.device, target.inode));
  }
}

// Tries the lock without blocking, again and again until the deadline, so
// that the wait is bounded without a timer.
Outcome LockBy(const Target& target, Wait& wait) {
  for (;;) {
    if (sys::Flock(target.fd, LOCK_EX | LOCK_NB) == 0) return Outcome::kLocked;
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
    NoticeLongWait(target, now, wait);
    // A signal cuts the pause short.
    timespec pause{0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

bool SameDirectory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

DirectoryLocks::~DirectoryLocks() {
  for (const Held& dir : held_) sys::Close(dir.fd);
}

LockOutcome DirectoryLocks::Lock(const std::vector<int>& dir_fds, int wait_seconds,
                                 const LockReport& report) {
  std::vector<Held> wanted = Wanted(dir_fds);
  LockOutcome outcome;
  try {
    OpenLocks(wanted, report);
    outcome = LockAll(wanted, wait_seconds, report);
  } catch (const RunError&) {
    for (const Held& dir : wanted) {
      if (dir.fd >= 0) sys::Close(dir.fd);
    }
    throw;
  }
  if (outcome.result != LockResult::kLocked) {
    // Closing a descriptor of our own gives back the lock taken on it.
    for (const Held& dir : wanted) sys::Close(dir.fd);
    return outcome;
  }
  held_.insert(held_.end(), wanted.begin(), wanted.end());
  return outcome;
}

std::vector<DirectoryLocks::Held> DirectoryLocks::Wanted(const std::vector<int>& dir_fds) const {
  std::vector<Held> wanted;
  for (size_t i = 0; i < dir_fds.size(); ++i) {
    Held dir;
    dir.dir_fd = dir_fds[i];
    dir.index = i;
    if (dir.dir_fd < 0) continue;
    if (sys::Fstat(dir.dir_fd, &dir.dir) != 0) {
      DosCodeForErrno(errno);  // Only a critical condition is more than "not locked".
      continue;
    }
    bool known = IsHeld(dir.dir) || std::any_of(wanted.begin(), wanted.end(), [&](const Held& w) {
                   return SameDirectory(w.dir, dir.dir);
                 });
    if (!known) wanted.push_back(dir);
  }
  std::sort(wanted.begin(), wanted.end(), [](const Held& a, const Held& b) {
    return std::tie(a.dir.st_dev, a.dir.st_ino) < std::tie(b.dir.st_dev, b.dir.st_ino);
  });
  return wanted;
}

void DirectoryLocks::OpenLocks(std::vector<Held>& wanted, const LockReport& report) {
  for (Held& dir : wanted) {
    RunLock lock = OpenRunLock(dir.dir_fd, dir.dir);
    dir.fd = lock.fd;
    dir.lock_device = lock.device;
    dir.lock_inode = lock.inode;
    if (!lock.refusal.empty() && report.refused) report.refused(dir.index, lock.refusal);
  }
  std::erase_if(wanted, [](const Held& dir) { return dir.fd < 0; });
}

LockOutcome DirectoryLocks::LockAll(std::vector<Held>& wanted, int wait_seconds,
                                    const LockReport& report) {
  Wait wait{
      MonotonicNow() + std::max(wait_seconds, 0) * kNanosecondsPerSecond, -1, false, report, {}};
  LockOutcome outcome;
  for (Held& dir : wanted) {
    Target target{dir.fd, dir.lock_device, dir.lock_inode, dir.index};
    Outcome got = LockBy(target, wait);
    if (got == Outcome::kNotLockable) {
      sys::Close(dir.fd);
      dir.fd = -1;
    }
    if (got == Outcome::kTimedOut || got == Outcome::kInterrupted) {
      outcome.result = got == Outcome::kTimedOut ? LockResult::kBusy : LockResult::kInterrupted;
      outcome.busy = dir.index;
      outcome.holder = LockHolder(dir.lock_device, dir.lock_inode);
      break;
    }
  }
  std::erase_if(wanted, [](const Held& dir) { return dir.fd < 0; });
  return outcome;
}

bool DirectoryLocks::IsHeld(const struct stat& dir) const {
  return std::any_of(held_.begin(), held_.end(),
                     [&](const Held& held) { return SameDirectory(held.dir, dir); });
}

}  // namespace msgshift
