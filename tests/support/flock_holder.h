// A process of its own that holds an flock, as another program, another
// msgshift run or another user would.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/child.h"

namespace msgshift::testing {

// The unprivileged user (and group) nobody.
inline constexpr uid_t kNobody = 65534;

// A child process, named "lockholder", that opens `path` (a directory or a
// file) read-only and holds an exclusive flock on it until the object goes;
// when `uid` is given and the test runs as root, it does so as that user
// and the group of the same number.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& path, std::optional<uid_t> uid = std::nullopt) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(release, O_CLOEXEC) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);  // Else the child would never see its release.
      HoldInChild(path.c_str(), uid, ready[1], release[0]);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char held = 0;
    while (pid_ > 0 && read(ready[0], &held, 1) < 0 && errno == EINTR) {
    }
    holding_ = held == 1;
    close(ready[0]);
  }
  ~FlockHolder() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) WaitFor(pid_);
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  bool holding() const { return holding_; }
  // The holder as the run names it.
  std::string Named() const { return "process " + std::to_string(pid_) + " (lockholder)"; }

 private:
  [[noreturn]] static void HoldInChild(const char* path, std::optional<uid_t> uid, int ready,
                                       int release) {
    prctl(PR_SET_NAME, "lockholder");
    bool as_user = uid && geteuid() == 0;
    if (as_user && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) {
      _exit(1);
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    if (write(ready, &held, 1) != 1) _exit(1);
    char byte;
    while (read(release, &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

// Whether another open of `path` finds an flock on it held.
inline bool Flocked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace msgshift::testing
