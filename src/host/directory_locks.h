// Advisory locks on whole directories, held for the life of the process.
//
// Each lock is flock(LOCK_EX) on a descriptor of the directory itself, so it
// leaves no file behind, and it goes when the process ends, however it ends.
// Two processes that want the same directories take them in one order, that
// of their device and inode numbers: neither ever holds one of them while it
// waits for the other's, so they cannot wait for each other forever.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace msgshift {

class DirectoryLocks {
 public:
  DirectoryLocks() = default;
  ~DirectoryLocks();
  DirectoryLocks(const DirectoryLocks&) = delete;
  DirectoryLocks& operator=(const DirectoryLocks&) = delete;

  // Locks each of the host directories `dirs` that is not held yet, waiting
  // up to `wait_seconds` in all for locks that other processes hold. A
  // directory that cannot be opened, or whose file system has no locks, is
  // not locked. False when the wait ran out: none of `dirs` is held then
  // that was not held before. A critical errno throws RunError.
  bool Lock(const std::vector<std::string>& dirs, int wait_seconds);

 private:
  struct Held {
    dev_t device = 0;
    ino_t inode = 0;
    int fd = -1;
  };

  // The directory opened for locking; fd -1 when it cannot be.
  static Held Open(const std::string& dir);
  bool IsHeld(const Held& dir) const;

  std::vector<Held> held_;
};

}  // namespace msgshift
