// The run lock on the netmail and hold directories.
//
// Each directory is held by flock(LOCK_EX) on the run's lock file in it
// (lock_file.h), or on the directory itself where no lock file can be had.
// A lock goes when the process ends, however it ends. Two processes that
// want the same directories take them in one order, that of the
// directories' device and inode numbers: neither ever holds one of them
// while it waits for the other's, so they cannot wait for each other
// forever.
//
// A wait for a lock that another process holds is bounded, and SIGINT or
// SIGTERM ends it at once: nothing has been done yet while a run waits, so
// it can end there as it would when the wait ran out. Who holds the lock
// waited for is named where the host tells it (lock_holder.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/lock_file.h"

namespace msgshift {

enum class LockResult {
  kLocked,       // Every lockable directory is held.
  kBusy,         // The wait ran out.
  kInterrupted,  // SIGINT or SIGTERM came during the wait.
};

struct LockOutcome {
  LockResult result = LockResult::kLocked;
  // With kBusy or kInterrupted: the index, among the directories given, of
  // the one whose lock another process held when the wait ended, and who
  // held it ("process 1234 (msgshift)"; empty where the host cannot tell).
  size_t busy = 0;
  std::string holder;
};

// What the sysop is told while the directories are locked.
struct LockReport {
  // Once, when a wait has lasted a second: the index of the directory
  // waited for and its holder (empty where the host cannot tell).
  std::function<void(size_t busy, const std::string& holder)> waiting;
  // An entry of the lock file's name in the directory of index `index` that
  // is not used (`why`: "is a symbolic link, never followed", ...): the
  // directory itself is locked instead.
  std::function<void(size_t index, const std::string& why)> refused;
};

class DirectoryLocks {
 public:
  DirectoryLocks() = default;
  ~DirectoryLocks();
  DirectoryLocks(const DirectoryLocks&) = delete;
  DirectoryLocks& operator=(const DirectoryLocks&) = delete;

  // Locks each of the directories that the descriptors `dir_fds` stand for
  // that is not held yet, waiting up to `wait_seconds` in all for locks that
  // other processes hold. The descriptors stay the caller's; the locks are
  // held through descriptors of this object's own, until it goes. A
  // directory whose file system has no locks is not locked. Unless the
  // result is kLocked, none of them is held that was not held before. A
  // critical errno throws RunError.
  LockOutcome Lock(const std::vector<int>& dir_fds, int wait_seconds, const LockReport& report);

 private:
  struct Held {
    struct stat dir {};     // The directory: what is held, and the order of the locks.
    int dir_fd = -1;        // The caller's.
    int fd = -1;            // This object's own: what is flocked.
    dev_t lock_device = 0;  // What `fd` stands for, to name its holder.
    ino_t lock_inode = 0;
    size_t index = 0;  // Among the directories of the call that took it.
  };

  // The directories of `dir_fds` not held yet, each once, in lock order.
  std::vector<Held> Wanted(const std::vector<int>& dir_fds) const;
  // Opens the run lock of each of `wanted`, telling `report` of refusals;
  // one that cannot be had is dropped.
  static void OpenLocks(std::vector<Held>& wanted, const LockReport& report);
  LockOutcome LockAll(std::vector<Held>& wanted, int wait_seconds, const LockReport& report);
  bool IsHeld(const struct stat& dir) const;

  std::vector<Held> held_;
};

}  // namespace msgshift
