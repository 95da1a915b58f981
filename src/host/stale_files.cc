/*
 * Removes leftover temporary files from a directory in two passes: one lists the regular files
 * whose names fit the pattern, the other unlinks them. Errors go to DosCodeForErrno, whose result
 * is dropped: it is called because it throws on a critical errno, and otherwise the work goes on.
 */
#include "host/stale_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "host/host_errors.h"
#include "host/system_calls.h"

namespace msgshift {

namespace {

constexpr std::string_view kPrefix = ".msgshift-";
constexpr std::string_view kSuffix = ".tmp";

bool IsNumber(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// The names to remove, read in full before any is removed, so that removing
// does not disturb the listing.
std::vector<std::string> StaleNames(int hold_dir_fd) {
  std::vector<std::string> names;
  // A descriptor of its own: the listing moves its offset, and the stream
  // closes it.
  int fd = sys::Openat(hold_dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    DosCodeForErrno(errno);  // Only a critical condition is more than "none".
    return names;
  }
  DIR* stream = sys::Fdopendir(fd);
  if (stream == nullptr) {
    // Saved before Close can change it; the descriptor is closed first, since DosCodeForErrno may
    // throw.
    int err = errno;
    sys::Close(fd);
    DosCodeForErrno(err);
    return names;
  }
  for (;;) {
    // Cleared on each turn, as the Fstatat below may have set it, and a null entry with errno 0
    // means the end.
    errno = 0;
    dirent* entry = sys::Readdir(stream);
    if (entry == nullptr) break;
    if (!IsOwnTemporaryName(entry->d_name)) continue;
    if (entry->d_type == DT_REG) {
      names.emplace_back(entry->d_name);
    } else if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not report the type in the entry, so it is asked for here.
      struct stat status;
      if (sys::Fstatat(hold_dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(status.st_mode)) {
        names.emplace_back(entry->d_name);
      }
    }
  }
  int err = errno;
  sys::Closedir(stream);
  // After an error that is not critical, the names read so far are still returned.
  if (err != 0) DosCodeForErrno(err);
  return names;
}

}  // namespace

bool IsOwnTemporaryName(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view middle = name.substr(kPrefix.size());
  // remove_suffix is undefined for more characters than there are.
  if (middle.size() < kSuffix.size()) return false;
  middle.remove_suffix(kSuffix.size());
  size_t dash = middle.find('-');
  // ".msgshift-12-3.tmp" leaves "12-3" and passes; "1-2-3" fails, as "2-3" is not a number.
  return dash != std::string_view::npos && IsNumber(middle.substr(0, dash)) &&
         IsNumber(middle.substr(dash + 1));
}

size_t RemoveStaleTemporaries(int hold_dir_fd,
                              const std::function<void(const std::string& name)>& removed) {
  size_t count = 0;
  for (const std::string& name : StaleNames(hold_dir_fd)) {
    if (sys::Unlinkat(hold_dir_fd, name.c_str(), 0) != 0) {
      if (errno != ENOENT) DosCodeForErrno(errno);
      continue;
    }
    ++count;
    if (removed) removed(name);
  }
  return count;
}

}  // namespace msgshift
