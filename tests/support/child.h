// Running programs under test: the built msgshift above all. A run is
// bounded in time, its standard output and standard error are captured
// apart, and several runs can be started together at a gate.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace msgshift::testing {

// The msgshift under test, for the tests that are given its path.
#ifdef MSGSHIFT_BINARY
inline std::string MsgshiftBinary() {
  return MSGSHIFT_BINARY;
}
#else
std::string MsgshiftBinary();  // Not given to this test: using it fails to link.
#endif

enum class Stdout { kCaptured, kClosedEarly };

struct RunOptions {
  std::vector<std::string> args;
  std::string binary;         // Empty: the msgshift under test.
  std::optional<uid_t> uid;   // Run as this user (and group of the same number).
  int timeout_seconds = 120;  // A run still going then is killed.
  Stdout stdout_mode = Stdout::kCaptured;
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // 128 + the signal for a run that a signal ended.
  bool timed_out = false;
  double seconds = 0;
};

// Waits for `child`: its exit code, or 128 and the signal that ended it.
inline int WaitFor(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace detail {

[[noreturn]] inline void ExecIn(const std::string& cwd, const RunOptions& options) {
  const uid_t* uid = options.uid ? &*options.uid : nullptr;
  if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(125);
  if (chdir(cwd.c_str()) != 0) _exit(126);
  std::string binary = options.binary.empty() ? MsgshiftBinary() : options.binary;
  std::vector<std::string> words = options.args;
  std::vector<char*> argv{binary.data()};
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execv(binary.c_str(), argv.data());
  _exit(127);
}

// Reads both pipes until both are closed or `deadline` passes; false then.
inline bool Drain(int out_fd, int err_fd, std::string& out, std::string& err,
                  std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int polled = poll(fds, 2, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      into[i]->append(buffer, static_cast<size_t>(n));
    }
  }
  return true;
}

}  // namespace detail

// Runs a program in `cwd` and captures what it writes.
inline RunResult RunProgram(const std::string& cwd, const RunOptions& options) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  if (options.stdout_mode == Stdout::kClosedEarly) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    detail::ExecIn(cwd, options);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto deadline = start + std::chrono::seconds(options.timeout_seconds);
  if (!detail::Drain(out_pipe[0], err_pipe[0], result.out, result.err, deadline)) {
    kill(child, SIGKILL);
    result.timed_out = true;
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    close(err_pipe[0]);
  }
  result.exit_code = WaitFor(child);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// The msgshift under test in `cwd`.
inline RunResult RunMsgshift(const std::string& cwd, const std::vector<std::string>& args = {},
                             Stdout stdout_mode = Stdout::kCaptured) {
  RunOptions options;
  options.args = args;
  options.stdout_mode = stdout_mode;
  return RunProgram(cwd, options);
}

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

// Starts msgshift in `cwd` without waiting for it, its console going to the
// file `out` (and its standard error to `out` + ".err"); with a gate, it
// waits there first. The child's process id, or -1.
inline pid_t SpawnMsgshift(const std::string& cwd, const std::string& out,
                           const StartGate* gate = nullptr, std::vector<std::string> args = {}) {
  pid_t child = fork();
  if (child != 0) return child;
  if (gate != nullptr) gate->Wait();
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string err_name = out + ".err";
  int err_fd = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || err_fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) {
    _exit(126);
  }
  RunOptions options;
  options.args = std::move(args);
  detail::ExecIn(cwd, options);
}

}  // namespace msgshift::testing
