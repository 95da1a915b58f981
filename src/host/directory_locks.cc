#include "host/directory_locks.h"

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

int64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// True for an errno by which a file system says that it keeps no such locks.
bool LocksUnsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL;
}

enum class Outcome { kLocked, kNotLockable, kTimedOut };

// Tries the lock without blocking, again and again until `deadline`, so that
// the wait is bounded without a timer or a signal.
Outcome LockBy(int fd, int64_t deadline) {
  for (;;) {
    if (sys::Flock(fd, LOCK_EX | LOCK_NB) == 0) return Outcome::kLocked;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      if (!LocksUnsupported(err)) DosCodeForErrno(err);  // A critical condition throws.
      return Outcome::kNotLockable;
    }
    if (MonotonicNow() >= deadline) return Outcome::kTimedOut;
    timespec pause{0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) sys::Close(fd);
  fds.clear();
}

}  // namespace

DirectoryLocks::~DirectoryLocks() {
  for (const Held& dir : held_) sys::Close(dir.fd);
}

bool DirectoryLocks::Lock(const std::vector<std::string>& dirs, int wait_seconds) {
  std::vector<Held> wanted;
  std::vector<int> open_fds;  // Closed unless the locks are kept.
  try {
    for (const std::string& dir : dirs) {
      Held opened = Open(dir);
      if (opened.fd < 0) continue;
      open_fds.push_back(opened.fd);
      bool known = IsHeld(opened) || std::any_of(wanted.begin(), wanted.end(), [&](const Held& w) {
                     return w.device == opened.device && w.inode == opened.inode;
                   });
      if (!known) wanted.push_back(opened);
    }
    std::sort(wanted.begin(), wanted.end(), [](const Held& a, const Held& b) {
      return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
    });
    int64_t deadline = MonotonicNow() + std::max(wait_seconds, 0) * kNanosecondsPerSecond;
    std::vector<Held> locked;
    for (const Held& dir : wanted) {
      switch (LockBy(dir.fd, deadline)) {
        case Outcome::kLocked:
          locked.push_back(dir);
          break;
        case Outcome::kNotLockable:
          break;
        case Outcome::kTimedOut:
          CloseAll(open_fds);  // Closing gives back the locks taken so far.
          return false;
      }
    }
    for (const Held& dir : locked) {
      held_.push_back(dir);
      open_fds.erase(std::find(open_fds.begin(), open_fds.end(), dir.fd));
    }
    CloseAll(open_fds);
    return true;
  } catch (const RunError&) {
    CloseAll(open_fds);
    throw;
  }
}

DirectoryLocks::Held DirectoryLocks::Open(const std::string& dir) {
  int fd = sys::Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    DosCodeForErrno(errno);  // Only a critical condition is more than "not locked".
    return Held();
  }
  struct stat status;
  if (sys::Fstat(fd, &status) != 0) {
    int err = errno;
    sys::Close(fd);
    DosCodeForErrno(err);
    return Held();
  }
  return Held{status.st_dev, status.st_ino, fd};
}

bool DirectoryLocks::IsHeld(const Held& dir) const {
  return std::any_of(held_.begin(), held_.end(), [&](const Held& held) {
    return held.device == dir.device && held.inode == dir.inode;
  });
}

}  // namespace msgshift
