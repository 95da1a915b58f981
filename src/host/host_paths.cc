#include "host/host_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/text.h"
#include "host/host_errors.h"
#include "host/system_calls.h"
#include "platform/dos_codes.h"

namespace msgshift {

namespace {

// A directory that keeps changing while it is read is taken as it was read
// the last time, and read again at its next check.
constexpr int kReadAttempts = 3;
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr size_t kReadBuffer = 32768;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

#ifdef CLOCK_REALTIME_COARSE
constexpr clockid_t kFileSystemClock = CLOCK_REALTIME_COARSE;
#else
constexpr clockid_t kFileSystemClock = CLOCK_REALTIME;
#endif

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

bool IsDotName(std::string_view component) {
  return component == "." || component == "..";
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

timespec FileSystemNow() {
  timespec now{};
  clock_gettime(kFileSystemClock, &now);
  return now;
}

// True when a change made after the read began could still leave the
// directory with the times it had: the file system stamps changes with a
// clock that moves in ticks (whole seconds on some), and the last change
// fell in the tick in which the read began.
bool MayHideChange(const timespec& start, const DirStamp& stamp) {
  int64_t newest = std::max(Nanoseconds(stamp.modified), Nanoseconds(stamp.changed));
  int64_t tick = kNanosecondsPerSecond;
  bool whole_seconds = stamp.modified.tv_nsec == 0 && stamp.changed.tv_nsec == 0;
  timespec resolution{};
  if (!whole_seconds && clock_getres(kFileSystemClock, &resolution) == 0) {
    tick = std::max<int64_t>(Nanoseconds(resolution), 1);
  }
  return newest + tick > Nanoseconds(start);
}

// About how many entries a directory of this size holds: tmpfs counts 20
// bytes for each, ext4 a little more for a short name.
size_t EntriesForetold(const struct stat& status) {
  return status.st_size > 0 ? static_cast<size_t>(status.st_size) / 20 : 0;
}

// The length of an entry's name, a word at a time: the record holds the
// name and its zero, and the read buffer has a word of room past the
// records, so no word read goes past the buffer.
size_t NameLength(const char* name) {
  constexpr uint64_t kLowBits = 0x01 * kEveryByte;
  constexpr uint64_t kHighBits = 0x80 * kEveryByte;
  for (size_t at = 0;; at += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, name + at, sizeof word);
    // The lowest byte marked is the first zero (a borrow marks only bytes
    // above one).
    uint64_t zeros = (word - kLowBits) & ~word & kHighBits;
    if constexpr (std::endian::native == std::endian::little) {
      if (zeros != 0) return at + std::countr_zero(zeros) / 8;
    } else {
      if (zeros != 0) return at + strnlen(name + at, sizeof word);
    }
  }
}

// Whether an entry's name is "." or "..", which are not entries to list.
bool IsDotEntry(std::string_view name) {
  return name[0] == '.' && (name.size() == 1 || (name.size() == 2 && name[1] == '.'));
}

// Reads every entry of the directory `fd` from its start, calling `each`
// with its name and d_type; `buffer` is the read buffer. 0 or an errno.
template <typename Each>
int ReadEntries(int fd, std::vector<char>& buffer, Each&& each) {
  if (buffer.size() < kReadBuffer + sizeof(uint64_t)) buffer.resize(kReadBuffer + sizeof(uint64_t));
  if (sys::Lseek(fd, 0, SEEK_SET) < 0) return errno;
  for (;;) {
    ssize_t got = sys::Getdents64(fd, buffer.data(), kReadBuffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      std::string_view name(entry->d_name, NameLength(entry->d_name));
      if (!IsDotEntry(name)) each(name, entry->d_type);
    }
  }
}

enum class Scan { kNone, kOne, kSeveral };

// The one entry of directory `fd` equal to `component` ignoring case.
Scan FindIgnoringCase(int fd, std::string_view component, std::vector<char>& buffer,
                      std::string& found, int& err) {
  Scan result = Scan::kNone;
  err = ReadEntries(fd, buffer, [&](std::string_view name, unsigned char) {
    if (!EqualIgnoringAsciiCase(name, component)) return;
    if (result == Scan::kNone) {
      result = Scan::kOne;
      found = name;
    } else {
      result = Scan::kSeveral;
    }
  });
  return result;
}

// The entries of directory `fd` equal to `component` ignoring case, up to
// two (two are enough to make it ambiguous); `err` gets a failing read's errno.
std::vector<std::string> EntriesLike(int fd, std::string_view component, std::vector<char>& buffer,
                                     int& err) {
  std::vector<std::string> alike;
  err = ReadEntries(fd, buffer, [&](std::string_view name, unsigned char) {
    if (alike.size() < 2 && EqualIgnoringAsciiCase(name, component)) alike.emplace_back(name);
  });
  return alike;
}

// A host path from the lookup's start given from the working directory.
std::string FromWorkingDirectory(const std::string& path, const std::string& working_dir) {
  if (working_dir.empty() || (!path.empty() && path[0] == '/')) return path;
  if (path == ".") return working_dir;
  return JoinHostPath(working_dir, path.compare(0, 2, "./") == 0 ? path.substr(2) : path);
}

// `count` bytes from `from` to `to`. A name of 4 to 16 bytes, as nearly
// every one a search steps through, is copied inline as two words (or two
// half words) that overlap where it is shorter than both: a call to memcpy
// would cost more than the name.
void CopyBytes(char* to, const char* from, size_t count) {
  auto copy_two = [&](auto word) {
    constexpr size_t kSize = sizeof word;
    auto last = word;
    std::memcpy(&word, from, kSize);
    std::memcpy(&last, from + count - kSize, kSize);
    std::memcpy(to, &word, kSize);
    std::memcpy(to + count - kSize, &last, kSize);
  };
  if (count >= sizeof(uint64_t) && count <= 2 * sizeof(uint64_t)) return copy_two(uint64_t{0});
  if (count >= sizeof(uint32_t) && count < sizeof(uint64_t)) return copy_two(uint32_t{0});
  std::memcpy(to, from, count);
}

// `text` copied into `to`, whose room is kept: the names a search steps
// through are mostly of one length, so seldom is any more room needed.
void CopyInto(std::string& to, std::string_view text) {
  to.resize(text.size());
  CopyBytes(to.data(), text.data(), text.size());
}

// An errno that says that no entry of that name is there to look into.
constexpr int kAmbiguous = -1;

}  // namespace

// A read-only lookup: how far it came, and where and why it stopped.
struct HostPaths::Look {
  enum class Stop { kFound, kMissing, kNotDirectory, kAmbiguous, kUnreadable };
  std::string path;  // As found, then the rest as written.
  Stop stop = Stop::kFound;
  int err = 0;                     // Of a component that could not be looked into.
  bool at_last = false;            // Stopped at the directory the name names itself.
  std::string parent;              // The directory in which it stopped.
  std::string where;               // The component it stopped at, in that directory.
  std::vector<std::string> alike;  // The entries that made it ambiguous.
};

bool operator==(const DirStamp& a, const DirStamp& b) {
  return a.SameDirectory(b) && SameTime(a.modified, b.modified) && SameTime(a.changed, b.changed);
}

DirStamp StampOf(const struct stat& status) {
  return DirStamp{status.st_dev, status.st_ino, status.st_mtim, status.st_ctim};
}

std::string JoinHostPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string HostName::path() const {
  if (dir == nullptr) return leaf;
  return leaf.empty() ? dir->path : JoinHostPath(dir->path, leaf);
}

int LinkFlags(const HostDir& dir) {
  return dir.links_refused ? O_NOFOLLOW : 0;
}

int ReadFlags(const HostDir& dir) {
  return O_RDONLY | O_NONBLOCK | O_CLOEXEC | LinkFlags(dir);
}

bool OpenRefusesEntry(int err) {
  return err == ENXIO || err == EEXIST || err == EWOULDBLOCK;
}

HostPaths::~HostPaths() {
  DropOpenedEntry();
  for (const auto& dir : dirs_) {
    if (dir->fd >= 0) sys::Close(dir->fd);
  }
}

HostName HostPaths::Resolve(std::string_view dos_name) {
  HostName name;
  ResolveInto(dos_name, name);
  return name;
}

void HostPaths::ResolveInto(std::string_view dos_name, HostName& name) {
  // The directory part is everything up to the last separator (or a drive
  // alone); it is looked up by its text among those resolved already.
  size_t separator = LastSeparator(dos_name);
  size_t split = 0;
  if (separator != std::string_view::npos) {
    split = separator + 1;
  } else if (dos_name.size() >= 2 && dos_name[1] == ':' &&
             ((dos_name[0] | 0x20) >= 'a' && (dos_name[0] | 0x20) <= 'z')) {
    split = 2;
  }
  std::string_view last = dos_name.substr(split);
  if (last.empty() || IsDotName(last)) return ResolveItself(dos_name, name);
  HostDir* dir = KnownDirectory(dos_name.substr(0, split));
  if (dir == nullptr) {
    if (uint16_t error = ResolveDirectory(dos_name.substr(0, split), dir)) {
      name.Clear();
      name.error = error;
      return;
    }
  }
  FindEntryInto(*dir, last, name);
}

void HostPaths::ResolveItself(std::string_view dos_name, HostName& name) {
  name.Clear();
  HostDir* dir = nullptr;
  name.error = ResolveDirectory(dos_name, dir);
  if (name.error != 0) return;
  name.dir = dir;
  name.exists = true;
}

HostDir* HostPaths::KnownDirectory(std::string_view dos_dir) const {
  for (const Known& known : known_) {
    if (SameText(known.dos_dir, dos_dir)) return known.dir;
  }
  return nullptr;
}

uint16_t HostPaths::ResolveDirectory(std::string_view dos_dir, HostDir*& dir) {
  dir = KnownDirectory(dos_dir);
  if (dir != nullptr) return 0;
  DosPath path = SplitDosName(dos_dir);
  if (uint16_t error = Walk(path, path.components.size(), dir)) return error;
  known_.push_back({std::string(dos_dir), dir});
  return 0;
}

uint16_t HostPaths::Walk(const DosPath& path, size_t count, HostDir*& dir) {
  std::string host_path = path.absolute ? "/" : ".";
  int fd = sys::Open(host_path.c_str(), kDirectoryFlags);
  if (fd < 0) return DosCodeForErrno(errno, true);
  for (size_t i = 0; i < count; ++i) {
    std::string component(path.components[i]);
    if (component == ".") continue;
    // The exact spelling first: an entry spelled so wins.
    int next = sys::Openat(fd, component.c_str(), kDirectoryFlags);
    int err = next < 0 ? errno : 0;
    if (next < 0 && err == ENOENT && !IsDotName(component)) {
      std::string found;
      int read_error = 0;
      Scan scan = FindIgnoringCase(fd, component, buffer_, found, read_error);
      if (read_error != 0) {
        sys::Close(fd);
        return DosCodeForErrno(read_error, true);
      }
      if (scan != Scan::kOne) {
        sys::Close(fd);
        return dos::kPathNotFound;
      }
      component = found;
      next = sys::Openat(fd, component.c_str(), kDirectoryFlags);
      err = next < 0 ? errno : 0;
    }
    sys::Close(fd);
    if (next < 0) {
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) return dos::kPathNotFound;
      return DosCodeForErrno(err, true);
    }
    fd = next;
    host_path =
        component == ".." ? JoinHostPath(host_path, "..") : JoinHostPath(host_path, component);
  }
  struct stat status;
  if (sys::Fstat(fd, &status) != 0) {
    int err = errno;
    sys::Close(fd);
    return DosCodeForErrno(err, true);
  }
  // The same directory reached by another spelling is held once.
  for (const auto& held : dirs_) {
    if (held->stamp.device == status.st_dev && held->stamp.inode == status.st_ino) {
      sys::Close(fd);
      dir = held.get();
      return 0;
    }
  }
  auto made = std::make_unique<HostDir>();
  made->fd = fd;
  made->path =
      host_path.size() > 2 && host_path.compare(0, 2, "./") == 0 ? host_path.substr(2) : host_path;
  made->stamp = StampOf(status);
  dir = made.get();
  dirs_.push_back(std::move(made));
  return 0;
}

HostName HostPaths::FindEntry(HostDir& dir, std::string_view component) {
  HostName entry;
  FindEntryInto(dir, component, entry);
  return entry;
}

void HostPaths::FindEntryInto(HostDir& dir, std::string_view component, HostName& entry) {
  entry.Clear();
  entry.dir = &dir;
  // Opened by a search step of this epoch: there, and the one meant. (A
  // directory's entries are never "." or "..".)
  if (Carries(dir) && EqualIgnoringAsciiCase(component, opened_.leaf)) {
    FillFromCarried(dir, entry);
    return;
  }
  if (IsDotName(component)) {
    entry.exists = true;
    return;
  }
  if (uint16_t error = Refresh(dir)) {
    entry.error = error;
    return;
  }
  NameIndex::Match match = dir.names.Find(component);
  switch (match.found) {
    case NameIndex::Found::kExact:
    case NameIndex::Found::kOne:
      entry.leaf.assign(match.name);
      entry.type = match.type;
      entry.exists = true;
      return;
    case NameIndex::Found::kSeveral:
      entry.ambiguous = true;
      break;
    case NameIndex::Found::kNone:
      break;
  }
  entry.error = dos::kFileNotFound;
  AssignAsciiLower(entry.leaf, component);
  if (dir.changed_by_us && !entry.ambiguous) {
    // Made meanwhile under the name a new file here gets?
    bool exists = false;
    if (uint16_t error = AskByName(dir, entry.leaf, exists, entry.type)) {
      entry.error = error;
      return;
    }
    if (exists) {
      entry.error = 0;
      entry.exists = true;
    }
  }
}

bool HostPaths::ResolveCarried(HostDir& dir, HostName& name) {
  if (!Carries(dir)) return false;
  name.Clear();
  FillFromCarried(dir, name);
  return true;
}

void HostPaths::FillFromCarried(HostDir& dir, HostName& name) const {
  name.dir = &dir;
  name.leaf.assign(opened_.leaf);
  name.type = carried_.type;
  name.exists = true;
}

uint16_t HostPaths::ReadDirectory(HostDir& dir, NameIndex::Snapshot& names) {
  // The host's order, which own changes do not keep: read afresh unless the
  // index is still just what its last read gave.
  if (!UnchangedSinceRead(dir)) {
    if (uint16_t error = Fill(dir)) return error;
  }
  names = dir.names.TakeSnapshot();
  return 0;
}

bool HostPaths::UnchangedSinceRead(HostDir& dir) {
  if (!dir.valid || dir.changed_by_us || dir.racy) return false;
  struct stat status;
  return sys::Fstat(dir.fd, &status) == 0 && dir.stamp == StampOf(status);
}

uint16_t HostPaths::StillThere(HostDir& dir, const NameIndex::Snapshot& listed,
                               const NameIndex::Listed& entry, bool& there) {
  there = false;
  DropOpenedEntry();
  if (!dir.valid) {
    if (uint16_t error = Fill(dir)) return error;
  }
  // Taken away by the platform itself, or found gone: not there. The entry
  // is asked of the directory by name, with the open its message needs
  // anyway, rather than by the directory's times: that open is the answer.
  NameIndex::Match match;
  if (dir.names.AnswersFor(listed) && !entry.gone) {
    match = NameIndex::Match{NameIndex::Found::kExact, entry.name, entry.type, false};
  } else {
    match = dir.names.Find(entry.name);  // Gone, or since made again.
  }
  if (match.found != NameIndex::Found::kExact) return 0;
  // A snapshot's name lies with its terminating zero: opened as it lies.
  if (uint16_t error = OpenEntry(dir, entry.name, there)) return error;
  if (there && !match.twin) {
    carried_.dir = &dir;
    carried_.type = match.type;
    carried_.epoch = epoch_;
    carried_.changes = changes_;
  }
  return 0;
}

bool HostPaths::TakeOpenedEntry(const HostDir& dir, std::string_view leaf, int& fd, int& err) {
  if (opened_.dir != &dir || !SameText(opened_.leaf, leaf)) return false;
  fd = opened_.fd;
  err = opened_.err;
  opened_.dir = nullptr;
  return true;
}

uint16_t HostPaths::OpenEntry(HostDir& dir, std::string_view leaf, bool& there) {
  int fd = sys::Openat(dir.fd, leaf.data(), ReadFlags(dir));
  int err = fd < 0 ? errno : 0;
  if (err == ENOENT) {
    dir.names.Remove(leaf);
    return 0;
  }
  // Any other failure is an entry that is there: a link never followed, a
  // socket, a file another program holds a lease on, one this process may
  // not read. The open of the message meets the failure, and says it in
  // the host's words; a critical condition ends the run there.
  there = true;
  opened_.dir = &dir;
  carried_.dir = nullptr;  // Its leaf is the one replaced here.
  CopyInto(opened_.leaf, leaf);
  opened_.fd = fd;
  opened_.err = err;
  return 0;
}

void HostPaths::DropOpenedEntry() {
  if (opened_.dir != nullptr && opened_.fd >= 0) sys::Close(opened_.fd);
  opened_.dir = nullptr;
}

void HostPaths::NoteChange(HostDir& dir, std::string_view added, std::string_view removed) {
  ++changes_;
  if (dir.valid) {
    if (!removed.empty()) dir.names.Remove(removed);
    if (!added.empty()) dir.names.Add(added, DT_REG);
  }
  dir.changed_by_us = true;
  dir.asked_epoch = 0;
}

uint16_t HostPaths::Refresh(HostDir& dir) {
  if (!dir.valid) return Fill(dir);
  // Its times tell nothing more once the platform has changed it.
  if (dir.changed_by_us || dir.checked_epoch >= epoch_) return 0;
  struct stat status;
  if (sys::Fstat(dir.fd, &status) != 0) return DosCodeForErrno(errno, true);
  if (!dir.racy && dir.stamp == StampOf(status)) {
    dir.checked_epoch = epoch_;
    return 0;
  }
  return Fill(dir);
}

uint16_t HostPaths::AskByName(HostDir& dir, const std::string& leaf, bool& exists,
                              unsigned char& type) {
  if (dir.asked_epoch == epoch_ && dir.asked_name == leaf) {
    exists = dir.asked_exists;
    type = dir.asked_type;
    return 0;
  }
  struct stat status;
  if (sys::Fstatat(dir.fd, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    exists = true;
    type = static_cast<unsigned char>(IFTODT(status.st_mode));
    dir.names.Add(leaf, type);
  } else if (errno == ENOENT) {
    exists = false;
    type = 0;
  } else {
    return DosCodeForErrno(errno);
  }
  dir.asked_name = leaf;
  dir.asked_epoch = epoch_;
  dir.asked_exists = exists;
  dir.asked_type = type;
  return 0;
}

uint16_t HostPaths::Fill(HostDir& dir) {
  dir.valid = false;
  if (carried_.dir == &dir) carried_ = CarriedEntry();
  for (int attempt = 1;; ++attempt) {
    timespec start = FileSystemNow();
    struct stat before {
    }, after{};
    int err = sys::Fstat(dir.fd, &before) == 0 ? 0 : errno;
    if (err == 0) {
      dir.names.Refill([&](const auto& add) { err = ReadEntries(dir.fd, buffer_, add); },
                       EntriesForetold(before));
    }
    if (err == 0 && sys::Fstat(dir.fd, &after) != 0) err = errno;
    if (err != 0) {
      dir.names.Clear();
      return DosCodeForErrno(err, true);
    }
    bool settled = StampOf(before) == StampOf(after);
    if (!settled && attempt < kReadAttempts) continue;
    dir.stamp = StampOf(after);
    dir.valid = true;
    dir.changed_by_us = false;
    dir.asked_epoch = 0;
    dir.racy = !settled || MayHideChange(start, dir.stamp);
    dir.checked_epoch = epoch_;
    return 0;
  }
}

HostPaths::Look HostPaths::LookReadOnly(std::string_view dos_name) {
  size_t separator = LastSeparator(dos_name);
  size_t split = separator != std::string_view::npos ? separator + 1 : 0;
  if (split == 0 && dos_name.size() >= 2 && dos_name[1] == ':') split = 2;
  std::string_view last = dos_name.substr(split);
  Look look;
  // A directory held for the run is named as it was found.
  for (const Known& known : known_) {
    if (known.dos_dir != dos_name.substr(0, split)) continue;
    look.path = known.dir->path;
    LookAtLast(look, known.dir->fd, last);
    return look;
  }
  DosPath path = SplitDosName(dos_name.substr(0, split));
  look.path = path.absolute ? "/" : ".";
  int fd = sys::Open(look.path.c_str(), kDirectoryFlags);
  if (fd < 0) {
    look.stop = Look::Stop::kUnreadable;
    look.err = errno;
  }
  LookInto(look, fd, path, 0);
  LookAtLast(look, fd, last);
  if (fd >= 0) sys::Close(fd);
  return look;
}

// Walks the components of `path` from `from` on, from the directory `fd`,
// which it leaves open on the last directory found (-1 once it stopped).
void HostPaths::LookInto(Look& look, int& fd, const DosPath& path, size_t from) {
  for (size_t i = from; i < path.components.size(); ++i) {
    std::string component(path.components[i]);
    if (look.stop != Look::Stop::kFound) {
      look.path = JoinHostPath(look.path, component);
      continue;
    }
    if (component == ".") continue;
    int next = sys::Openat(fd, component.c_str(), kDirectoryFlags);
    int err = next < 0 ? errno : 0;
    if (next < 0 && err == ENOENT && !IsDotName(component)) {
      std::vector<std::string> alike = EntriesLike(fd, component, buffer_, err);
      if (err == 0 && alike.size() == 1) {
        component = alike[0];
        next = sys::Openat(fd, component.c_str(), kDirectoryFlags);
        err = next < 0 ? errno : 0;
      } else if (err == 0) {
        err = alike.empty() ? ENOENT : kAmbiguous;
        look.alike = std::move(alike);
      }
    }
    if (next < 0) {
      look.stop = err == ENOENT                    ? Look::Stop::kMissing
                  : err == ENOTDIR || err == ELOOP ? Look::Stop::kNotDirectory
                  : err == kAmbiguous              ? Look::Stop::kAmbiguous
                                                   : Look::Stop::kUnreadable;
      look.err = err;
      look.at_last = i + 1 == path.components.size();
      look.parent = look.path;
      look.where = component;
      sys::Close(fd);
      fd = -1;
    } else {
      sys::Close(fd);
      fd = next;
    }
    look.path = JoinHostPath(look.path, component);
  }
}

// The last component of a name in the directory `fd` (-1: not found): its
// entry's spelling, or the one a file made under it gets.
void HostPaths::LookAtLast(Look& look, int fd, std::string_view last) {
  if (last.empty()) return;
  std::string leaf = IsDotName(last) ? std::string(last) : AsciiLower(last);
  struct stat status;
  if (fd < 0 || IsDotName(last)) {
  } else if (sys::Fstatat(fd, std::string(last).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    leaf = last;
  } else if (errno == ENOENT) {
    int err = 0;
    std::vector<std::string> alike = EntriesLike(fd, last, buffer_, err);
    if (err == 0 && alike.size() == 1) leaf = alike[0];
    if (err == 0 && alike.size() > 1) leaf = last;
  }
  look.path = JoinHostPath(look.path, leaf);
}

std::string HostPaths::HostPathOf(std::string_view dos_name, const std::string& working_dir) {
  return FromWorkingDirectory(LookReadOnly(dos_name).path, working_dir);
}

std::string HostPaths::WhyNotFound(std::string_view dos_dir, const std::string& working_dir) {
  std::string text(dos_dir);
  if (!text.empty() && text.back() != '\\' && text.back() != '/') text += '\\';
  Look look = LookReadOnly(text);
  std::string words;
  switch (look.stop) {
    case Look::Stop::kFound:
      return words;
    case Look::Stop::kMissing:
      words = "does not exist";
      break;
    case Look::Stop::kNotDirectory:
      words = "is not a directory";
      break;
    case Look::Stop::kAmbiguous:
      words = "is not found: two entries in " +
              QuotedForHost(FromWorkingDirectory(look.parent, working_dir)) +
              " differ only in case (" + QuotedForHost(look.alike[0]) + ", " +
              QuotedForHost(look.alike[1]) + ")";
      break;
    case Look::Stop::kUnreadable:
      words = std::string("cannot be looked into (") + std::strerror(look.err) + ")";
      break;
  }
  if (look.at_last) return words;
  std::string where = FromWorkingDirectory(JoinHostPath(look.parent, look.where), working_dir);
  return (look.stop == Look::Stop::kUnreadable ? "cannot be reached: " : "does not exist: ") +
         QuotedForHost(where) + " " + words;
}

}  // namespace msgshift
