// It keeps its own header constants and log texts, as an independent check of msgshift's.
//
// msgshift-baseline: the benchmark's yardstick. It does a run's whole job on
// the benchmark data with as few system calls as that job allows, so that
// msgshift's time and calls can be set against the least the job costs.
//
//   cd DIR && msgshift-baseline [--guarded]   (reads DIR/MSGSHIFT.CFG, as msgshift does)
//
// MSGSHIFT.CFG: the netmail path, the hold path and optionally KILL, one a
// line, each line ending in CR LF. The paths are opened as written (relative
// to the current directory or absolute); the log shows them as msgshift does,
// upper-cased with a trailing backslash.
//
// Both directories are opened once, locked with flock for the run and read
// once with getdents64; the hold directory's names go into a hash set,
// upper-cased. Then, per message in the netmail directory's order: one open,
// one read of the 190-byte header; for a received one the first free hold
// number, the two log lines (a blank one, then "Moving #n to HOLD\N.MSG"),
// the same durable copy as msgshift makes (fstat and read of the rest, a
// hidden temporary file, the bytes, the source's modification time with
// futimens, fsync, rename onto N.msg, fsync of the hold directory) and the
// delete of the message; in KILL mode the "Deleting Message #n" line and
// the delete. Every log line is one write, as msgshift writes it. The
// banner, the "Reading" lines and the closing lines are msgshift's too.
//
// With --guarded it also makes the calls with which msgshift guards a run
// against other programs at work in the same directories, each where
// msgshift makes it, so that the benchmark can tell what those guarantees
// cost from what msgshift's own work costs: an fstat of every message as it
// is opened (read-only, without following a link, never blocking); until
// the run has changed the netmail directory, an fstat of that directory
// before each message; a deny-write lease on a message before its copy or
// delete; once the run has changed the hold directory, an fstatat of the
// free number found; the copy put in place with RENAME_NOREPLACE; and the
// delete as a rename to a hidden name, an fstatat of that name and its
// unlink. It checks nothing it learns by them.
//
// It is no replacement for msgshift: names are taken as the benchmark writes
// them (digits, ".msg" in any case), paths are not looked up ignoring case,
// nothing checks for other programs at work in the directories, and any
// failure ends it with status 1.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
constexpr size_t kConfigLimit = 4096;
const char kTemporaryName[] = ".baseline.tmp";
const char kDeletedName[] = ".baseline.deleted";
const char kConfigName[] = "MSGSHIFT.CFG";
const char kBanner[] = "MSGSHIFT 1.1 - moves received netmail to the hold directory";

[[noreturn]] void Fail(const char* what, std::string_view name) {
  std::fprintf(stderr, "msgshift-baseline: %s %.*s: %s\n", what, static_cast<int>(name.size()),
               name.data(), std::strerror(errno));
  std::exit(1);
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

// One log line, CR LF added, in one write.
void Log(std::string line) {
  line += "\r\n";
  WriteAll(STDOUT_FILENO, line.data(), line.size());
}

std::string Upper(std::string_view name) {
  std::string upper(name);
  for (char& byte : upper) {
    if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
  }
  return upper;
}

std::string Trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

struct Config {
  std::string netmail;
  std::string hold;
  bool kill = false;
};

// The first three CR LF lines of MSGSHIFT.CFG, as the benchmark writes it.
Config ReadConfig() {
  int fd = open(kConfigName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open", kConfigName);
  std::string text(kConfigLimit, '\0');
  ssize_t got = read(fd, text.data(), text.size());
  if (got < 0) Fail("cannot read", kConfigName);
  close(fd);
  text.resize(static_cast<size_t>(got));
  std::vector<std::string> fields;
  for (size_t at = 0; at < text.size() && fields.size() < 3;) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(Trimmed(std::string_view(text).substr(at, end - at)));
    at = end + 2;
  }
  if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) {
    errno = EINVAL;
    Fail("needs a netmail and a hold path in", kConfigName);
  }
  return Config{fields[0], fields[1], fields.size() == 3 && Upper(fields[2]) == "KILL"};
}

int OpenDirectory(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open", path);
  if (flock(fd, LOCK_EX) != 0) Fail("cannot lock", path);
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

std::string TwoDigits(long value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// The wall clock in seconds (read through the vDSO: no system call).
double Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Run {
 public:
  Run(const Config& config, bool guarded)
      : config_(config),
        guarded_(guarded),
        netmail_shown_(Upper(config.netmail) + "\\"),
        hold_shown_(Upper(config.hold) + "\\"),
        started_(Now()) {}

  void All() {
    Log(kBanner);
    Log("");
    Log("Reading " + netmail_shown_ + " ...");
    Log("");
    hold_fd_ = OpenDirectory(config_.hold);
    netmail_fd_ = OpenDirectory(config_.netmail);
    ReadDirectory(hold_fd_,
                  [&](std::string_view name, unsigned char) { taken_.insert(Upper(name)); });
    ReadDirectory(netmail_fd_, [&](std::string_view name, unsigned char type) {
      if (type == DT_REG && MessageNumber(name) > 0) messages_.emplace_back(name);
    });
    if (messages_.empty()) {
      Log("");
      Log("\a** No Files **");
      Log("");
      return;
    }
    for (const std::string& name : messages_) TakeIfReceived(name);
    Log("");
    auto seconds = static_cast<long>(Now() - started_ + 0.5);
    Log("Finished  - elapsed time " + TwoDigits(seconds / 3600) + ":" +
        TwoDigits(seconds / 60 % 60) + ":" + TwoDigits(seconds % 60));
  }

 private:
  void TakeIfReceived(const std::string& name) {
    struct stat directory;
    if (guarded_ && !netmail_changed_ && fstat(netmail_fd_, &directory) != 0) {
      Fail("cannot look at", config_.netmail);
    }
    int flags = guarded_ ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK : O_RDWR;
    int fd = openat(netmail_fd_, name.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;  // Left in place, as msgshift leaves it.
    struct stat status;
    if (guarded_ && fstat(fd, &status) != 0) Fail("cannot look at", name);
    char header[kHeaderSize];
    ssize_t got = read(fd, header, kHeaderSize);
    bool received = got == static_cast<ssize_t>(kHeaderSize) &&
                    (static_cast<unsigned char>(header[kAttributeOffset]) & kReceived) != 0;
    long number = received ? FreeNumber() : 0;
    if (number == 0) {
      close(fd);
      return;
    }
    std::string number_text = name.substr(0, name.find('.'));
    std::string digits = std::to_string(number);
    if (guarded_ && hold_changed_) LookAt(hold_fd_, digits + ".msg");
    // Guarded, the message stays open and leased until it is gone.
    if (config_.kill) {
      if (guarded_) {
        fcntl(fd, F_SETLEASE, F_RDLCK);
      } else {
        close(fd);
      }
      Log("Deleting Message #" + number_text);
    } else {
      Log("");
      Log("Moving #" + number_text + " to " + hold_shown_ + digits + ".MSG");
      if (guarded_) fcntl(fd, F_SETLEASE, F_RDLCK);
      Copy(fd, header, guarded_ ? &status : nullptr, digits + ".msg");
      if (!guarded_) close(fd);
    }
    Delete(name);
    if (guarded_) close(fd);
  }

  static void LookAt(int dir_fd, const std::string& name) {
    struct stat status;
    fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
  }

  void Delete(const std::string& name) {
    netmail_changed_ = true;
    if (!guarded_) {
      if (unlinkat(netmail_fd_, name.c_str(), 0) != 0) Fail("cannot delete", name);
      return;
    }
    struct stat status;
    if (renameat2(netmail_fd_, name.c_str(), netmail_fd_, kDeletedName, RENAME_NOREPLACE) != 0 ||
        fstatat(netmail_fd_, kDeletedName, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        unlinkat(netmail_fd_, kDeletedName, 0) != 0) {
      Fail("cannot delete", name);
    }
  }

  long FreeNumber() {
    while (next_number_ <= kLastHoldNumber) {
      long number = next_number_++;
      if (taken_.insert(std::to_string(number) + ".MSG").second) return number;
    }
    return 0;
  }

  // The message open as `fd`, its header already read into `header`, made
  // durable in the hold directory as `target`; `known` is its fstat when it
  // was opened, if it was looked at then.
  void Copy(int fd, const char* header, const struct stat* known, const std::string& target) {
    struct stat status;
    if (known != nullptr) {
      status = *known;
    } else if (fstat(fd, &status) != 0) {
      Fail("cannot look at the message for", target);
    }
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
    unsigned int no_replace = guarded_ ? RENAME_NOREPLACE : 0;
    if (renameat2(hold_fd_, kTemporaryName, hold_fd_, target.c_str(), no_replace) != 0) {
      Fail("cannot rename onto", target);
    }
    hold_changed_ = true;
    if (fsync(hold_fd_) != 0) Fail("cannot sync the directory of", target);
  }

  Config config_;
  bool guarded_;
  bool netmail_changed_ = false;
  bool hold_changed_ = false;
  std::string netmail_shown_;
  std::string hold_shown_;
  double started_;
  int netmail_fd_ = -1;
  int hold_fd_ = -1;
  std::unordered_set<std::string> taken_;
  std::vector<std::string> messages_;
  long next_number_ = 1;
  std::vector<char> bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  bool guarded = argc == 2 && std::strcmp(argv[1], "--guarded") == 0;
  if (argc != 1 && !guarded) {
    std::fprintf(stderr,
                 "usage: msgshift-baseline [--guarded]   (in the directory of MSGSHIFT.CFG)\n");
    return 2;
  }
  Run run(ReadConfig(), guarded);
  run.All();
  return 0;
}
