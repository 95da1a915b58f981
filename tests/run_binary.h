// Runs the built msgshift in a directory and captures what it writes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace msgshift::testing {

struct RunResult {
  std::string out;
  // Stays -1 when no pipe could be made.
  int exit_code = -1;
};

// With kClosedEarly the read end is closed before the fork, so the program's writes to standard
// output meet a pipe without a reader.
enum class Stdout { kCaptured, kClosedEarly };

inline RunResult RunMsgshift(const std::string& cwd, const std::vector<std::string>& args = {},
                             Stdout stdout_mode = Stdout::kCaptured) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the program; dup2 leaves the flag off its copy, so
  // descriptor 1 survives the exec.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  if (stdout_mode == Stdout::kClosedEarly) close(pipe_fds[0]);
  pid_t child = fork();
  if (child == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(pipe_fds[1], 1);
    std::vector<char*> argv;
    std::string binary = MSGSHIFT_BINARY;
    argv.push_back(binary.data());
    // execv takes pointers to non-const char, so the arguments are copied to writable strings that
    // live until the call.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held this write end, the read loop would never see end of file.
  close(pipe_fds[1]);
  RunResult result;
  // Output is drained before waitpid: a child that fills the pipe would otherwise block and never
  // exit.
  if (stdout_mode == Stdout::kCaptured) {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.out.append(buffer, n);
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is given as in the shell: SIGPIPE, 13, becomes 141.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A temporary directory that is removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "msgshift-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // Gives the owner back access to the top directory, without which remove_all could not empty
    // it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names of a directory in the order the host lists them.
inline std::vector<std::string> HostOrder(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace msgshift::testing
