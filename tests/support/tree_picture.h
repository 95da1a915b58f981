// A picture of a directory tree that shows whether a run read or changed
// anything in it: every entry's type, and each regular file's size,
// modification time and access time. Taking it reads no file, so a file
// whose access time was put far back shows a later read as well.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

namespace msgshift::testing {

struct PictureEntry {
  std::filesystem::file_type type;
  off_t size;
  int64_t mtime_ns;
  int64_t atime_ns;
  bool operator==(const PictureEntry&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const PictureEntry& e) {
    return out << "{type " << static_cast<int>(e.type) << ", size " << e.size << ", mtime "
               << e.mtime_ns << ", atime " << e.atime_ns << "}";
  }
};

using TreePicture = std::map<std::string, PictureEntry>;

inline int64_t Nanoseconds(const timespec& t) {
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Every entry under `root`, by its path relative to it.
inline TreePicture PictureOf(const std::string& root) {
  TreePicture picture;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat info;
    if (lstat(entry.path().c_str(), &info) != 0) continue;
    bool is_file = S_ISREG(info.st_mode);
    picture[entry.path().lexically_relative(root).string()] = {
        entry.symlink_status().type(), is_file ? info.st_size : 0,
        is_file ? Nanoseconds(info.st_mtim) : 0, is_file ? Nanoseconds(info.st_atim) : 0};
  }
  return picture;
}

// Puts the access time of `path` far back (1 January 2000), so that a read
// of it moves the time on.
inline bool AgeAccessTime(const std::string& path) {
  timespec times[2] = {{946684800, 0}, {0, UTIME_OMIT}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace msgshift::testing
