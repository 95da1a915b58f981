/*
 * Runs programs one at a time through a helper process and reports each one's wall time, CPU time,
 * peak memory and whether it exited with zero. The constructor forks the helper and keeps one pipe
 * for requests and one for answers. Run sends a request and blocks until its answer comes;
 * meanwhile the helper forks, execs and waits for the program. Requests and answers alternate
 * strictly, so neither carries an identifier. Closing the request pipe ends the helper.
 */
#include "launcher.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace bench {

namespace {

// _Exit skips exit handlers and stdio flushing, so a forked process does not write out buffered
// output copied from its parent.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::_Exit(1);
}

bool ReadExactly(int fd, void* bytes, size_t count) {
  auto* at = static_cast<char*>(bytes);
  while (count > 0) {
    ssize_t got = read(fd, at, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

void WriteExactly(int fd, const void* bytes, size_t count) {
  const auto* at = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t put = write(fd, at, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Die("launcher pipe");
    at += put;
    count -= static_cast<size_t>(put);
  }
}

// A request is a count, then as many strings: the directory, the output
// file, then argv.
void WriteStrings(int fd, const std::vector<std::string>& strings) {
  // The strings "d", "" and "/bin/x" go out as count 3, then lengths 1, 0 and 6, each before its
  // bytes: 23 bytes in all.
  auto count = static_cast<uint32_t>(strings.size());
  WriteExactly(fd, &count, sizeof count);
  for (const std::string& text : strings) {
    auto length = static_cast<uint32_t>(text.size());
    WriteExactly(fd, &length, sizeof length);
    WriteExactly(fd, text.data(), text.size());
  }
}

bool ReadStrings(int fd, std::vector<std::string>& strings) {
  uint32_t count = 0;
  if (!ReadExactly(fd, &count, sizeof count)) return false;
  strings.assign(count, std::string());
  for (std::string& text : strings) {
    uint32_t length = 0;
    if (!ReadExactly(fd, &length, sizeof length)) return false;
    text.resize(length);
    if (!ReadExactly(fd, text.data(), length)) return false;
  }
  return true;
}

double Milliseconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
}

double MillisecondsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
  return static_cast<double>(now.tv_sec - start.tv_sec) * 1e3 +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e6;
}

[[noreturn]] void StartChild(const std::vector<std::string>& request) {
  int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, STDIN_FILENO) < 0) Die("/dev/null");
  // Opened before the chdir, so a relative output path is not taken from the request's directory,
  // whereas a relative program path is.
  int out = request[1].empty() ? null
                               : open(request[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || dup2(out, STDOUT_FILENO) < 0) Die(request[1].c_str());
  // With no output file, out equals null and is closed once, by the next line.
  if (out != null && out > STDERR_FILENO) close(out);
  if (null > STDERR_FILENO) close(null);
  if (chdir(request[0].c_str()) != 0) Die(request[0].c_str());
  std::vector<char*> argv;
  for (size_t i = 2; i < request.size(); ++i) argv.push_back(const_cast<char*>(request[i].c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  // Reached only when execv fails; the exit status of 1 then shows as exited_zero being false.
  Die(argv[0]);
}

Measurement RunOne(const std::vector<std::string>& request) {
  Measurement measured;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) StartChild(request);
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this child alone, not a total over earlier runs.
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) Die("wait4");
  }
  measured.wall_ms = MillisecondsSince(start);
  measured.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  measured.cpu_ms = Milliseconds(usage.ru_utime) + Milliseconds(usage.ru_stime);
  measured.peak_rss_kib = usage.ru_maxrss;
  return measured;
}

[[noreturn]] void Serve(int requests, int answers) {
  std::vector<std::string> request;
  while (ReadStrings(requests, request)) {
    if (request.size() < 3) Die("launcher request");
    Measurement measured = RunOne(request);
    WriteExactly(answers, &measured, sizeof measured);
  }
  std::_Exit(0);
}

}  // namespace

Launcher::Launcher() {
  int to_helper[2];
  int from_helper[2];
  if (pipe2(to_helper, O_CLOEXEC) != 0 || pipe2(from_helper, O_CLOEXEC) != 0) Die("pipe");
  helper_ = fork();
  if (helper_ < 0) Die("fork");
  if (helper_ == 0) {
    // While the helper held this write end, its reads would never meet end of file and the
    // destructor would wait forever.
    close(to_helper[1]);
    close(from_helper[0]);
    Serve(to_helper[0], from_helper[1]);
  }
  close(to_helper[0]);
  close(from_helper[1]);
  requests_ = to_helper[1];
  answers_ = from_helper[0];
}

Launcher::~Launcher() {
  close(requests_);
  close(answers_);
  int status = 0;
  waitpid(helper_, &status, 0);
}

Measurement Launcher::Run(const std::string& dir, const std::vector<std::string>& argv,
                          const std::string& out) {
  std::vector<std::string> request{dir, out};
  request.insert(request.end(), argv.begin(), argv.end());
  WriteStrings(requests_, request);
  Measurement measured;
  if (!ReadExactly(answers_, &measured, sizeof measured)) Die("launcher answer");
  return measured;
}

}  // namespace bench
