// Starts the built msgshift without waiting for it: for tests that run
// several at once or stop one at a chosen moment.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace msgshift::testing {

// A gate that children wait at until it is opened, so that they start
// together.
class StartGate {
 public:
  StartGate() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~StartGate() {
    Open();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  // In a child: returns once the gate is opened.
  void Wait() const {
    if (fds_[1] >= 0) close(fds_[1]);
    char byte;
    while (read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  void Open() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// Starts msgshift in `cwd` with its console going to the file `out`; with a
// gate, it waits there first. The child's process id, or -1.
inline pid_t SpawnMsgshift(const std::string& cwd, const std::string& out,
                           const StartGate* gate = nullptr) {
  pid_t child = fork();
  if (child != 0) return child;
  if (gate != nullptr) gate->Wait();
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  const char* binary = MSGSHIFT_BINARY;
  execl(binary, binary, static_cast<char*>(nullptr));
  _exit(127);
}

// Waits for `child`: its exit code, or 128 and the signal that ended it.
inline int WaitFor(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace msgshift::testing
