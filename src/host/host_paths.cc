#include "host/host_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>

#include "host/host_errors.h"
#include "host/system_calls.h"
#include "platform/dos_codes.h"

namespace msgshift {

namespace {

// Directories whose names are kept at once: a run needs two or three, and
// the directories on the way to them, which are looked up in for every
// name; too few would have them read again and again.
constexpr size_t kCachedDirectories = 16;
// A directory that keeps changing while it is read is taken as it was read
// the last time, and read again when it is next needed.
constexpr int kReadAttempts = 3;
constexpr int64_t kNanosecondsPerSecond = 1000000000;

#ifdef CLOCK_REALTIME_COARSE
constexpr clockid_t kFileSystemClock = CLOCK_REALTIME_COARSE;
#else
constexpr clockid_t kFileSystemClock = CLOCK_REALTIME;
#endif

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

// One reading of a directory's names: its stamps just before and just after,
// and the time of the file system's clock when it began.
struct DirectoryRead {
  DirStamp before;
  DirStamp after;
  timespec start{};
};

uint16_t ReadNames(const std::string& dir, const std::function<void(std::string_view)>& each,
                   DirectoryRead& read) {
  read.start = FileSystemNow();
  int fd = sys::Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DosCodeForErrno(errno, true);
  DIR* stream = sys::Fdopendir(fd);
  if (stream == nullptr) {
    int err = errno;
    sys::Close(fd);
    return DosCodeForErrno(err, true);
  }
  struct stat status {};
  int read_error = sys::Fstat(fd, &status) == 0 ? 0 : errno;
  read.before = StampOf(status);
  while (read_error == 0) {
    errno = 0;
    dirent* entry = sys::Readdir(stream);
    if (entry == nullptr) {
      read_error = errno;
      break;
    }
    if (!IsDotName(entry->d_name)) each(entry->d_name);
  }
  if (read_error == 0 && sys::Fstat(fd, &status) != 0) read_error = errno;
  read.after = StampOf(status);
  sys::Closedir(stream);
  return read_error == 0 ? 0 : DosCodeForErrno(read_error, true);
}

// True when a change made after the read began could still leave the
// directory with the times it had: the file system stamps changes with a
// clock that moves in ticks (whole seconds on some), and the last change
// fell in the tick in which the read began. A last change that was the
// platform's own is known, and hides nothing.
bool MayHideChange(const DirectoryRead& read, const std::optional<DirStamp>& own_stamp) {
  const DirStamp& stamp = read.after;
  if (own_stamp == stamp) return false;
  int64_t newest = std::max(Nanoseconds(stamp.modified), Nanoseconds(stamp.changed));
  int64_t tick = kNanosecondsPerSecond;
  bool whole_seconds = stamp.modified.tv_nsec == 0 && stamp.changed.tv_nsec == 0;
  timespec resolution{};
  if (!whole_seconds && clock_getres(kFileSystemClock, &resolution) == 0) {
    tick = std::max<int64_t>(Nanoseconds(resolution), 1);
  }
  return newest + tick > Nanoseconds(read.start);
}

}  // namespace

bool operator==(const DirStamp& a, const DirStamp& b) {
  return a.SameDirectory(b) && SameTime(a.modified, b.modified) && SameTime(a.changed, b.changed);
}

DirStamp StampOf(const struct stat& status) {
  return DirStamp{status.st_dev, status.st_ino, status.st_mtim, status.st_ctim};
}

std::optional<DirStamp> StampOf(const std::string& dir) {
  struct stat status;
  if (sys::Stat(dir.c_str(), &status) != 0) return std::nullopt;
  return StampOf(status);
}

std::string JoinHostPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

HostName HostPaths::Resolve(std::string_view dos_name) {
  DosPath path = SplitDosName(dos_name);
  if (path.components.empty()) {
    HostName itself;
    itself.dir = path.absolute ? "/" : ".";
    itself.exists = true;
    return itself;
  }
  std::string dir;
  std::optional<DirStamp> stamp;
  if (uint16_t error = ResolveDirectory(path, path.components.size() - 1, dir, &stamp)) {
    HostName missing;
    missing.error = error;
    return missing;
  }
  return FindEntry(dir, stamp, path.components.back());
}

uint16_t HostPaths::ResolveDirectory(const DosPath& path, size_t count, std::string& dir,
                                     std::optional<DirStamp>* stamp) {
  dir = path.absolute ? "/" : ".";
  // One stat of each directory on the way tells that it is one, and gives
  // the stamp that says whether the index of its names still holds.
  std::optional<DirStamp> dir_stamp;
  for (size_t i = 0; i < count; ++i) {
    std::optional<struct stat> status;
    HostName entry = FindEntry(dir, dir_stamp, path.components[i], &status);
    if (!entry.exists) return entry.error == dos::kFileNotFound ? dos::kPathNotFound : entry.error;
    std::string next = entry.path();
    if (!status) {
      status.emplace();
      if (sys::Stat(next.c_str(), &*status) != 0) {
        int err = errno;
        return err == ENOENT || err == ENOTDIR ? dos::kPathNotFound : DosCodeForErrno(err, true);
      }
    }
    if (!S_ISDIR(status->st_mode)) return dos::kPathNotFound;
    dir = next;
    dir_stamp = StampOf(*status);
  }
  if (stamp != nullptr) *stamp = dir_stamp;
  return 0;
}

HostName HostPaths::FindEntry(const std::string& dir, std::string_view component) {
  std::optional<DirStamp> stamp;
  return FindEntry(dir, stamp, component);
}

HostName HostPaths::FindEntry(const std::string& dir, std::optional<DirStamp>& stamp,
                              std::string_view component, std::optional<struct stat>* status) {
  HostName entry;
  entry.dir = dir;
  if (IsDotName(component)) {
    entry.leaf = component;
    entry.exists = true;
    return entry;
  }

  // Until its names are kept, a directory is asked for the exact spelling
  // first: most names are spelled as the host spells them.
  if (!Indexed(dir)) {
    struct stat spelled_status;
    std::string spelled = JoinHostPath(dir, component);
    bool seen = sys::Stat(spelled.c_str(), &spelled_status) == 0;
    // A link that loops is an entry of that name all the same.
    if (seen || errno == ELOOP) {
      if (seen && status != nullptr) *status = spelled_status;
      entry.leaf = component;
      entry.exists = true;
      return entry;
    }
    int err = errno;
    if (err != ENOENT) {
      entry.error = err == ENOTDIR ? dos::kPathNotFound : DosCodeForErrno(err);
      return entry;
    }
  }

  uint16_t error = 0;
  Directory* directory = IndexOf(dir, stamp, error);
  if (directory == nullptr) {
    entry.error = error;
    return entry;
  }
  entry.dir_stamp = directory->stamp;
  NameIndex::Match match = directory->names.Find(component);
  switch (match.found) {
    case NameIndex::Found::kExact:  // Also a link to nothing, which stat does not see.
    case NameIndex::Found::kOne:
      entry.leaf = match.name;
      entry.exists = true;
      return entry;
    case NameIndex::Found::kSeveral:
      entry.ambiguous = true;
      break;
    case NameIndex::Found::kNone:
      break;
  }
  entry.error = dos::kFileNotFound;
  entry.leaf = AsciiLower(component);
  return entry;
}

uint16_t HostPaths::ReadDirectory(const std::string& dir, NameIndex::Snapshot& names) {
  std::optional<DirStamp> stamp = StampOf(dir);
  if (!stamp) return DosCodeForErrno(errno, true);
  Directory& directory = EntryFor(*stamp);
  directory.path = dir;
  // Read afresh for the host's order, which own changes do not keep.
  if (uint16_t error = Fill(dir, directory, false)) return error;
  names = directory.names.TakeSnapshot();
  return 0;
}

void HostPaths::NoteChange(const std::string& dir, const std::optional<DirStamp>& before,
                           std::string_view added, std::string_view removed) {
  if (!before) return;
  Directory* directory = Cached(*before);
  if (directory == nullptr) return;
  std::optional<DirStamp> after = StampOf(dir);
  if (!after || !after->SameDirectory(*before)) {
    directory->valid = false;
    return;
  }
  if (directory->valid && directory->stamp == *before) {
    if (!removed.empty()) directory->names.Remove(removed);
    if (!added.empty()) directory->names.Add(added);
    directory->stamp = *after;
  } else {
    directory->valid = false;
  }
  directory->own_stamp = *after;
}

HostPaths::Directory* HostPaths::IndexOf(const std::string& dir, std::optional<DirStamp>& stamp,
                                         uint16_t& error) {
  if (!stamp) stamp = StampOf(dir);
  if (!stamp) {
    error = DosCodeForErrno(errno, true);
    return nullptr;
  }
  Directory& directory = EntryFor(*stamp);
  directory.path = dir;
  bool unchanged = directory.valid && directory.stamp == *stamp;
  if (unchanged && !directory.racy) return &directory;
  error = Fill(dir, directory, unchanged);
  return error == 0 ? &directory : nullptr;
}

bool HostPaths::Indexed(const std::string& dir) const {
  return std::any_of(directories_.begin(), directories_.end(), [&](const auto& directory) {
    return directory->valid && directory->path == dir;
  });
}

HostPaths::Directory& HostPaths::EntryFor(const DirStamp& stamp) {
  Directory* directory = Cached(stamp);
  if (directory == nullptr) {
    if (directories_.size() < kCachedDirectories) {
      directories_.push_back(std::make_unique<Directory>());
      directory = directories_.back().get();
    } else {
      auto oldest =
          std::min_element(directories_.begin(), directories_.end(),
                           [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
      **oldest = Directory();
      directory = oldest->get();
    }
    directory->stamp = stamp;
  }
  directory->last_use = ++uses_;
  return *directory;
}

HostPaths::Directory* HostPaths::Cached(const DirStamp& stamp) {
  for (const auto& directory : directories_) {
    if (directory->stamp.SameDirectory(stamp)) return directory.get();
  }
  return nullptr;
}

uint16_t HostPaths::Fill(const std::string& dir, Directory& directory, bool verify) {
  if (verify && directory.valid) {
    // Most often nothing changed: the names are compared, not copied again.
    size_t count = 0;
    bool same = true;
    DirectoryRead read;
    uint16_t error = ReadNames(
        dir,
        [&](std::string_view name) {
          ++count;
          if (same) same = directory.names.Find(name).found == NameIndex::Found::kExact;
        },
        read);
    if (error != 0) return error;
    if (same && count == directory.names.size() && read.before == read.after) {
      directory.stamp = read.after;
      directory.racy = MayHideChange(read, directory.own_stamp);
      return 0;
    }
  }
  directory.valid = false;
  for (int attempt = 1;; ++attempt) {
    directory.names.Clear();
    DirectoryRead read;
    uint16_t error = ReadNames(
        dir, [&](std::string_view name) { directory.names.Add(name); }, read);
    if (error != 0) {
      directory.names.Clear();
      return error;
    }
    bool settled = read.before == read.after;
    if (!settled && attempt < kReadAttempts) continue;
    directory.stamp = read.after;
    directory.valid = true;
    directory.racy = !settled || MayHideChange(read, directory.own_stamp);
    return 0;
  }
}

}  // namespace msgshift
