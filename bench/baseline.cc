// msgshift-baseline: the benchmark's yardstick. It does a run's work on the
// benchmark data with as few system calls as that work allows, so that
// msgshift's time can be set against the least the job costs.
//
//   msgshift-baseline NETMAIL_DIR HOLD_DIR
//
// Each directory is read once. The hold directory's names go into a hash
// set, upper-cased. Then, per message in the netmail directory's order: one
// open, one read of the 190-byte header; for a received one the first free
// hold number, then the same durable copy as msgshift makes (a hidden
// temporary file, the bytes, the source's modification time, fsync, rename
// onto N.msg, fsync of the hold directory), the delete of the message and
// one console line.
//
// It is no replacement for msgshift: names are taken as the benchmark writes
// them (digits, ".msg" in any case), nothing checks for other programs at
// work in the directories, and any failure ends it with status 1.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

constexpr size_t kHeaderSize = 190;
constexpr size_t kAttributeOffset = 186;
constexpr unsigned char kReceived = 0x04;
constexpr long kLastHoldNumber = 32767;
constexpr size_t kDirectoryBuffer = 64 * 1024;
const char kTemporaryName[] = ".baseline.tmp";

[[noreturn]] void Fail(const char* what, std::string_view name) {
  std::fprintf(stderr, "msgshift-baseline: %s %.*s: %s\n", what, static_cast<int>(name.size()),
               name.data(), std::strerror(errno));
  std::exit(1);
}

int OpenDirectory(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open", path);
  return fd;
}

// Calls `each` with the name and type of every entry of the directory `fd`,
// in the host's order, reading it with getdents64 from its start.
template <typename Each>
void ReadDirectory(int fd, Each&& each) {
  std::vector<char> buffer(kDirectoryBuffer);
  for (;;) {
    ssize_t got = getdents64(fd, buffer.data(), buffer.size());
    if (got < 0) Fail("cannot read", "a directory");
    if (got == 0) return;
    for (ssize_t at = 0; at < got;) {
      auto* entry = reinterpret_cast<dirent64*>(buffer.data() + at);
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") each(name, entry->d_type);
      at += entry->d_reclen;
    }
  }
}

std::string Upper(std::string_view name) {
  std::string upper(name);
  for (char& byte : upper) {
    if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
  }
  return upper;
}

// The message number of a name such as 12.msg, or 0 for any other name.
long MessageNumber(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == 0 || dot > 8 || dot == std::string_view::npos) return 0;
  if (Upper(name.substr(dot)) != ".MSG") return 0;
  long number = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    number = number * 10 + (name[i] - '0');
    if (number > kLastHoldNumber) return 0;
  }
  return number;
}

bool WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t put = write(fd, bytes, count);
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

class Run {
 public:
  Run(const char* netmail, const char* hold)
      : netmail_fd_(OpenDirectory(netmail)), hold_fd_(OpenDirectory(hold)), hold_path_(hold) {
    ReadDirectory(hold_fd_,
                  [&](std::string_view name, unsigned char) { taken_.insert(Upper(name)); });
    ReadDirectory(netmail_fd_, [&](std::string_view name, unsigned char type) {
      if (type == DT_REG && MessageNumber(name) > 0) messages_.emplace_back(name);
    });
  }

  void MoveAll() {
    for (const std::string& name : messages_) MoveIfReceived(name);
  }

 private:
  void MoveIfReceived(const std::string& name) {
    int fd = openat(netmail_fd_, name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;  // Left in place, as msgshift leaves it.
    char header[kHeaderSize];
    ssize_t got = read(fd, header, kHeaderSize);
    bool received = got == static_cast<ssize_t>(kHeaderSize) &&
                    (static_cast<unsigned char>(header[kAttributeOffset]) & kReceived) != 0;
    long number = received ? FreeNumber() : 0;
    if (number == 0) {
      close(fd);
      return;
    }
    std::string target = std::to_string(number) + ".msg";
    std::string line =
        "Moving #" + name.substr(0, name.find('.')) + " to " + hold_path_ + "/" + target + "\r\n";
    WriteAll(STDOUT_FILENO, line.data(), line.size());
    Copy(fd, header, target);
    close(fd);
    if (unlinkat(netmail_fd_, name.c_str(), 0) != 0) Fail("cannot delete", name);
  }

  long FreeNumber() {
    while (next_number_ <= kLastHoldNumber) {
      long number = next_number_++;
      if (taken_.insert(std::to_string(number) + ".MSG").second) return number;
    }
    return 0;
  }

  // The message open as `fd`, its header already read into `header`, made
  // durable in the hold directory as `target`.
  void Copy(int fd, const char* header, const std::string& target) {
    struct stat status;
    if (fstat(fd, &status) != 0) Fail("cannot look at the message for", target);
    auto size = static_cast<size_t>(status.st_size);
    if (bytes_.size() < size) bytes_.resize(size);
    std::memcpy(bytes_.data(), header, kHeaderSize);
    size_t have = kHeaderSize;
    while (have < size) {
      ssize_t got = read(fd, bytes_.data() + have, size - have);
      if (got <= 0) Fail("cannot read the message for", target);
      have += static_cast<size_t>(got);
    }
    int copy = openat(hold_fd_, kTemporaryName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (copy < 0) Fail("cannot create", kTemporaryName);
    timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
    if (!WriteAll(copy, bytes_.data(), size) || futimens(copy, times) != 0 || fsync(copy) != 0 ||
        close(copy) != 0) {
      Fail("cannot write", kTemporaryName);
    }
    if (renameat(hold_fd_, kTemporaryName, hold_fd_, target.c_str()) != 0) {
      Fail("cannot rename onto", target);
    }
    if (fsync(hold_fd_) != 0) Fail("cannot sync the directory of", target);
  }

  int netmail_fd_;
  int hold_fd_;
  std::string hold_path_;
  std::unordered_set<std::string> taken_;
  std::vector<std::string> messages_;
  long next_number_ = 1;
  std::vector<char> bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: msgshift-baseline NETMAIL_DIR HOLD_DIR\n");
    return 2;
  }
  Run run(argv[1], argv[2]);
  run.MoveAll();
  return 0;
}
