// Advisory locks on whole directories.
//
// Each lock is flock(LOCK_EX) on a descriptor of the directory itself, so it
// leaves no file behind, and it goes when the process ends, however it ends.
// Two processes that want the same directories take them in one order, that
// of their device and inode numbers: neither ever holds one of them while it
// waits for the other's, so they cannot wait for each other forever.
//
// A wait for a lock that another process holds is bounded, and SIGINT or
// SIGTERM ends it at once: nothing has been done yet while a run waits, so
// it can end there as it would when the wait ran out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace msgshift {

enum class LockResult {
  kLocked,       // Every lockable directory is held.
  kBusy,         // The wait ran out.
  kInterrupted,  // SIGINT or SIGTERM came during the wait.
};

struct LockOutcome {
  LockResult result = LockResult::kLocked;
  // With kBusy or kInterrupted: the index, among the directories given, of
  // the one whose lock another process held when the wait ended.
  size_t busy = 0;
};

// Told once, when a wait has lasted a second, the index of the directory
// waited for, so that the sysop learns why the run does not go on.
using LockWaitNotice = std::function<void(size_t busy)>;

class DirectoryLocks {
 public:
  DirectoryLocks() = default;
  ~DirectoryLocks();
  DirectoryLocks(const DirectoryLocks&) = delete;
  DirectoryLocks& operator=(const DirectoryLocks&) = delete;

  // Locks each of the directories that the descriptors `dir_fds` stand for
  // that is not held yet, waiting up to `wait_seconds` in all for locks that
  // other processes hold. The descriptors stay the caller's: a lock taken on
  // one lasts while it is open. A directory whose file system has no locks
  // is not locked. Unless the result is kLocked, none of them is held that
  // was not held before. A critical errno throws RunError.
  LockOutcome Lock(const std::vector<int>& dir_fds, int wait_seconds, const LockWaitNotice& notice);
  // The same for the host directories `dirs`, each opened for its lock and
  // held until the process ends; one that cannot be opened is not locked.
  LockOutcome Lock(const std::vector<std::string>& dirs, int wait_seconds,
                   const LockWaitNotice& notice);
  // The path form without a notice: false unless kLocked.
  bool Lock(const std::vector<std::string>& dirs, int wait_seconds);

 private:
  struct Held {
    dev_t device = 0;
    ino_t inode = 0;
    int fd = -1;
    bool owned = false;  // Opened here, and closed with the locks.
    size_t index = 0;    // Among the directories of the call that took it.
  };

  // The directory opened for locking; fd -1 when it cannot be.
  static Held Open(const std::string& dir);
  // The directory of a caller's descriptor; fd -1 when it cannot be known.
  static Held Borrow(int fd);
  LockOutcome LockAll(std::vector<Held> dirs, int wait_seconds, const LockWaitNotice& notice);
  // Gives back the locks of `locked` and closes the fds of `dirs` opened here.
  static void GiveBack(const std::vector<Held>& locked, const std::vector<Held>& dirs);
  bool IsHeld(const Held& dir) const;

  std::vector<Held> held_;
};

}  // namespace msgshift
