// It keeps its own header constants and log texts, as an independent check of msgshift's.
//
// msgshift-baseline: the benchmark's yardstick. It does a run's whole job on
// the benchmark data with as few system calls as that job allows, so that
// msgshift's time and calls can be set against the least the job costs.
//
//   cd DIR && msgshift-baseline [--guarded] [--batch N]
//   (reads DIR/MSGSHIFT.CFG, as msgshift does)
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
// a durable copy made one message at a time (fstat and read of the rest, a
// hidden temporary file, the bytes, the source's modification time with
// futimens, fsync, rename onto N.msg, fsync of the hold directory) and the
// delete of the message; in KILL mode the "Deleting Message #n" line and
// the delete. Every log line is one write, as msgshift writes it. The
// banner, the "Reading" lines and the closing lines are msgshift's too.
// This is the per-message durable baseline: two barriers per move.
//
// With --guarded it makes the calls of msgshift's transaction as well, each
// where msgshift makes it, so that the benchmark can tell what those
// guarantees cost from what msgshift's own work costs: the message opened
// read-only, without following a link and without blocking, an fstat of it
// and a deny-write lease before its header is read; the free number looked
// at (an fstat of the hold directory until the run has changed it, then an
// fstatat of the name); the claim, a rename within the netmail directory
// that never replaces, to .baseline-move-<N>-<name> (.baseline-kill-<name>
// in KILL mode), and an fstatat of the claim; the copy written from the
// claimed file to a temporary file opened read-write; each copy fsynced and
// put in place without replacing, the hold directory fsynced, the claim
// unlinked (as msgshift --sync=each does); and at the end of the run an
// fsync of the netmail directory. It checks nothing it learns by them.
//
// With --batch N (guarded too) the copies are made durable in batches, as
// msgshift's default does on disk: a batch ends after N messages, after a
// second, and at the end of the run; then one syncfs for each file system
// of the two directories, the copies put in place without replacing, an
// fsync of the hold directory, the claims unlinked and an fsync of the
// netmail directory.
//
// It is no replacement for msgshift: names are taken as the benchmark writes
// them (digits, ".msg" in any case), paths are not looked up ignoring case,
// nothing checks for other programs at work in the directories, and any
// failure ends it with status 1.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
constexpr double kBatchSeconds = 1.0;
const char kTemporaryName[] = ".baseline-tmp-";
const char kMoveClaim[] = ".baseline-move-";
const char kKillClaim[] = ".baseline-kill-";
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
double Now(clockid_t clock = CLOCK_REALTIME) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Mode {
  bool guarded = false;
  size_t batch = 0;  // 0: each copy made durable before the next message.
};

class Run {
 public:
  Run(const Config& config, Mode mode)
      : config_(config),
        guarded_(mode.guarded),
        batch_limit_(mode.batch),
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
    if (batch_limit_ > 0) PrepareBatches();
    for (const std::string& name : messages_) TakeIfReceived(name);
    EndBatch();
    if (guarded_ && netmail_dirty_) SyncDirectory(netmail_fd_, config_.netmail);
    Log("");
    auto seconds = static_cast<long>(Now() - started_ + 0.5);
    Log("Finished  - elapsed time " + TwoDigits(seconds / 3600) + ":" +
        TwoDigits(seconds / 60 % 60) + ":" + TwoDigits(seconds % 60));
  }

 private:
  // A copy written and not yet put in place, and its claimed message.
  struct Pending {
    int source = -1;
    int copy = -1;
    std::string temporary;
    std::string target;
    std::string claim;
  };

  // Each message of a batch holds two descriptors until the batch ends; and
  // whether the two directories lie on one file system (one syncfs).
  void PrepareBatches() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 2 * batch_limit_ + 64) {
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * batch_limit_ + 64);
      setrlimit(RLIMIT_NOFILE, &files);
    }
    struct stat hold;
    struct stat netmail;
    if (fstat(hold_fd_, &hold) != 0 || fstat(netmail_fd_, &netmail) != 0) {
      Fail("cannot look at", config_.netmail);
    }
    one_file_system_ = hold.st_dev == netmail.st_dev;
  }

  void TakeIfReceived(const std::string& name) {
    int flags = guarded_ ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK : O_RDWR;
    int fd = openat(netmail_fd_, name.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;  // Left in place, as msgshift leaves it.
    struct stat status;
    if (guarded_ && (fstat(fd, &status) != 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0)) {
      Fail("cannot guard", name);
    }
    char header[kHeaderSize];
    ssize_t got = read(fd, header, kHeaderSize);
    bool received = got == static_cast<ssize_t>(kHeaderSize) &&
                    (static_cast<unsigned char>(header[kAttributeOffset]) & kReceived) != 0;
    long number = received ? FreeNumber() : 0;
    if (number == 0) {
      close(fd);
      return;
    }
    std::string digits = std::to_string(number);
    if (guarded_) LookAtFree(digits + ".msg");
    std::string number_text = name.substr(0, name.find('.'));
    if (config_.kill) {
      Log("Deleting Message #" + number_text);
      Kill(fd, name);
      return;
    }
    Log("");
    Log("Moving #" + number_text + " to " + hold_shown_ + digits + ".MSG");
    Pending entry{fd, -1, "", digits + ".msg", ""};
    if (guarded_) entry.claim = Claim(name, kMoveClaim + digits + "-" + name);
    Copy(entry, header, guarded_ ? &status : nullptr);
    if (batch_limit_ > 0) {
      Queue(std::move(entry));
    } else {
      CommitNow(entry, name);
    }
  }

  // The first free number, asked of the host as msgshift asks it: the hold
  // directory's times until the run has changed it, then the name itself.
  void LookAtFree(const std::string& name) const {
    struct stat status;
    if (hold_changed_) {
      fstatat(hold_fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
    } else if (fstat(hold_fd_, &status) != 0) {
      Fail("cannot look at", config_.hold);
    }
  }

  // The message renamed, within the netmail directory and never replacing,
  // to `claim`, and the claim looked at.
  std::string Claim(const std::string& name, const std::string& claim) {
    struct stat status;
    if (renameat2(netmail_fd_, name.c_str(), netmail_fd_, claim.c_str(), RENAME_NOREPLACE) != 0 ||
        fstatat(netmail_fd_, claim.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      Fail("cannot claim", name);
    }
    netmail_dirty_ = true;
    return claim;
  }

  void Kill(int fd, const std::string& name) {
    if (!guarded_) {
      close(fd);
      if (unlinkat(netmail_fd_, name.c_str(), 0) != 0) Fail("cannot delete", name);
      return;
    }
    std::string claim = Claim(name, kKillClaim + name);
    if (unlinkat(netmail_fd_, claim.c_str(), 0) != 0) Fail("cannot delete", name);
    close(fd);
  }

  long FreeNumber() {
    while (next_number_ <= kLastHoldNumber) {
      long number = next_number_++;
      if (taken_.insert(std::to_string(number) + ".MSG").second) return number;
    }
    return 0;
  }

  // The message open as `entry.source`, its header already read into
  // `header`, written to a temporary file in the hold directory; `known` is
  // its fstat when it was opened, if it was looked at then.
  void Copy(Pending& entry, const char* header, const struct stat* known) {
    struct stat status;
    if (known != nullptr) {
      status = *known;
    } else if (fstat(entry.source, &status) != 0) {
      Fail("cannot look at the message for", entry.target);
    }
    auto size = static_cast<size_t>(status.st_size);
    if (bytes_.size() < size) bytes_.resize(size);
    std::memcpy(bytes_.data(), header, kHeaderSize);
    size_t have = kHeaderSize;
    while (have < size) {
      ssize_t got = read(entry.source, bytes_.data() + have, size - have);
      if (got <= 0) Fail("cannot read the message for", entry.target);
      have += static_cast<size_t>(got);
    }
    entry.temporary = kTemporaryName + std::to_string(++temporaries_);
    int access = guarded_ ? O_RDWR : O_WRONLY;
    entry.copy =
        openat(hold_fd_, entry.temporary.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (entry.copy < 0) Fail("cannot create", entry.temporary);
    hold_changed_ = true;
    timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
    if (!WriteAll(entry.copy, bytes_.data(), size) || futimens(entry.copy, times) != 0) {
      Fail("cannot write", entry.temporary);
    }
  }

  // One copy made durable and put in place, then its message released.
  void CommitNow(Pending& entry, const std::string& name) {
    if (fsync(entry.copy) != 0) Fail("cannot sync", entry.temporary);
    if (!guarded_ && close(entry.copy) != 0) Fail("cannot write", entry.temporary);
    Place(entry);
    SyncDirectory(hold_fd_, config_.hold);
    if (!guarded_) {
      close(entry.source);
      if (unlinkat(netmail_fd_, name.c_str(), 0) != 0) Fail("cannot delete", name);
      return;
    }
    if (unlinkat(netmail_fd_, entry.claim.c_str(), 0) != 0) Fail("cannot release", name);
    close(entry.source);
    close(entry.copy);
  }

  void Place(const Pending& entry) const {
    unsigned int no_replace = guarded_ ? RENAME_NOREPLACE : 0;
    if (renameat2(hold_fd_, entry.temporary.c_str(), hold_fd_, entry.target.c_str(), no_replace) !=
        0) {
      Fail("cannot rename onto", entry.target);
    }
  }

  static void SyncDirectory(int fd, const std::string& path) {
    if (fsync(fd) != 0) Fail("cannot sync the directory", path);
  }

  void Queue(Pending entry) {
    if (batch_.empty()) batch_started_ = Now(CLOCK_MONOTONIC);
    batch_.push_back(std::move(entry));
    if (batch_.size() >= batch_limit_ || Now(CLOCK_MONOTONIC) - batch_started_ >= kBatchSeconds) {
      EndBatch();
    }
  }

  // The batch's copies and claims made durable together, the copies put in
  // place, the hold directory made durable, the claims released and the
  // netmail directory made durable.
  void EndBatch() {
    if (batch_.empty()) return;
    if (syncfs(hold_fd_) != 0) Fail("cannot sync the file system of", config_.hold);
    if (!one_file_system_ && syncfs(netmail_fd_) != 0) {
      Fail("cannot sync the file system of", config_.netmail);
    }
    for (const Pending& entry : batch_) Place(entry);
    SyncDirectory(hold_fd_, config_.hold);
    for (const Pending& entry : batch_) {
      if (unlinkat(netmail_fd_, entry.claim.c_str(), 0) != 0) Fail("cannot release", entry.claim);
      close(entry.source);
    }
    for (const Pending& entry : batch_) close(entry.copy);
    SyncDirectory(netmail_fd_, config_.netmail);
    netmail_dirty_ = false;
    batch_.clear();
  }

  Config config_;
  bool guarded_;
  size_t batch_limit_;
  bool hold_changed_ = false;
  bool netmail_dirty_ = false;  // Changed since it was last made durable.
  bool one_file_system_ = true;
  std::string netmail_shown_;
  std::string hold_shown_;
  double started_;
  int netmail_fd_ = -1;
  int hold_fd_ = -1;
  std::unordered_set<std::string> taken_;
  std::vector<std::string> messages_;
  long next_number_ = 1;
  long temporaries_ = 0;
  std::vector<char> bytes_;
  std::vector<Pending> batch_;
  double batch_started_ = 0;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: msgshift-baseline [--guarded] [--batch N]   (in the directory of "
               "MSGSHIFT.CFG)\n");
  std::exit(2);
}

Mode ParseMode(int argc, char** argv) {
  Mode mode;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--guarded") == 0) {
      mode.guarded = true;
    } else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc) {
      long size = std::strtol(argv[++i], nullptr, 10);
      if (size < 1) Usage();
      mode.batch = static_cast<size_t>(size);
      mode.guarded = true;  // Batches rest on the claims.
    } else {
      Usage();
    }
  }
  return mode;
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = ParseMode(argc, argv);
  Run run(ReadConfig(), mode);
  run.All();
  return 0;
}
