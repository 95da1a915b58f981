#include "host/lock_holder.h"

#include <sys/sysmacros.h>

#include <charconv>

#include "host/system_calls.h"

namespace msgshift {

namespace {

// More than any host has locks; a longer list is read this far only.
constexpr size_t kMostRead = 1 << 20;
constexpr size_t kLongestName = 64;

// The whole of a small file under /proc; empty when it cannot be read.
std::string ReadProcFile(const std::string& path, size_t most) {
  std::string text;
  int fd = sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  while (text.size() < most) {
    ssize_t got = sys::Read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  sys::Close(fd);
  return text;
}

// The next blank-separated word of `line` from `at` on.
std::string_view NextWord(std::string_view line, size_t& at) {
  size_t begin = line.find_first_not_of(' ', at);
  if (begin == std::string_view::npos) {
    at = line.size();
    return {};
  }
  size_t end = line.find(' ', begin);
  if (end == std::string_view::npos) end = line.size();
  at = end;
  return line.substr(begin, end - begin);
}

template <typename Number>
bool ParseNumber(std::string_view text, int base, Number& number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Whether `file`, "major:minor:inode" as /proc/locks writes it, is the file
// `device`/`inode`.
bool SameFile(std::string_view file, dev_t device, ino_t inode) {
  size_t first = file.find(':');
  size_t second = file.find(':', first == std::string_view::npos ? first : first + 1);
  if (second == std::string_view::npos) return false;
  unsigned int major_number = 0;
  unsigned int minor_number = 0;
  unsigned long long inode_number = 0;
  return ParseNumber(file.substr(0, first), 16, major_number) &&
         ParseNumber(file.substr(first + 1, second - first - 1), 16, minor_number) &&
         ParseNumber(file.substr(second + 1), 10, inode_number) && major_number == major(device) &&
         minor_number == minor(device) && inode_number == inode;
}

// The holder that one line of /proc/locks names for the file, or 0.
pid_t HolderInLine(std::string_view line, dev_t device, ino_t inode) {
  size_t at = 0;
  NextWord(line, at);                           // "1:"
  if (NextWord(line, at) != "FLOCK") return 0;  // Another kind, or "->": a waiter.
  NextWord(line, at);                           // ADVISORY
  NextWord(line, at);                           // READ or WRITE
  pid_t pid = 0;
  if (!ParseNumber(NextWord(line, at), 10, pid) || pid <= 0) return 0;
  return SameFile(NextWord(line, at), device, inode) ? pid : 0;
}

}  // namespace

pid_t FlockHolderIn(std::string_view proc_locks, dev_t device, ino_t inode) {
  while (!proc_locks.empty()) {
    size_t end = proc_locks.find('\n');
    std::string_view line = proc_locks.substr(0, end);
    if (pid_t pid = HolderInLine(line, device, inode)) return pid;
    if (end == std::string_view::npos) break;
    proc_locks.remove_prefix(end + 1);
  }
  return 0;
}

std::string LockHolder(dev_t device, ino_t inode) {
  pid_t pid = FlockHolderIn(ReadProcFile("/proc/locks", kMostRead), device, inode);
  if (pid == 0) return std::string();
  std::string holder = "process " + std::to_string(pid);
  std::string name = ReadProcFile("/proc/" + std::to_string(pid) + "/comm", kLongestName);
  while (!name.empty() && (name.back() == '\n' || name.size() > kLongestName)) name.pop_back();
  for (char& byte : name) {
    if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) byte = '?';
  }
  if (!name.empty()) holder += " (" + name + ")";
  return holder;
}

}  // namespace msgshift
