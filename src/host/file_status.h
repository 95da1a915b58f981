// What a file's status tells the checks of a run.
#pragma once

#include <sys/stat.h>

namespace msgshift {

// Read-only as DOS sees it: the owner may not write.
inline bool IsReadOnly(const struct stat& status) {
  return (status.st_mode & S_IWUSR) == 0;
}

inline bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file with the same contents as far as its stat tells.
inline bool SameFile(const struct stat& a, const struct stat& b, bool with_change_time) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim) && (!with_change_time || SameTime(a.st_ctim, b.st_ctim));
}

}  // namespace msgshift
