// What a run flocks to hold a directory: the lock file of its own in it.
//
// Each of the netmail and hold directories holds the run's lock file (its
// name is in hidden_names.h), made by the first run that locks the
// directory and never removed: a run that removed it could let the next
// two runs lock two different files. A lock file is made with mode 0600
// exactly and owned as its directory is (where the process may give it that
// owner, as root), so that only those who may write the directory itself
// could hold a run up, never a user who can merely read it.
//
// The name is opened relative to the directory's descriptor and never
// followed as a symbolic link; it is used only when it is a regular file
// with one link. An entry of that name that is anything else is left as it
// is and the directory itself is locked instead, and so is a directory in
// which no lock file can be made or opened (one the process may not write,
// or on a read-only file system).
#pragma once

#include <sys/stat.h>

#include <string>

namespace msgshift {

struct RunLock {
  // A descriptor of its own to flock: of the lock file, or of the directory
  // itself; -1 when neither can be had.
  int fd = -1;
  bool is_lock_file = false;
  // What `fd` stands for.
  dev_t device = 0;
  ino_t inode = 0;
  // Why an entry of the lock file's name was passed over ("is a symbolic
  // link", ...), for the sysop; empty when it was not.
  std::string refusal;
};

// The host path of the lock file in the directory `dir_path`, for the sysop.
std::string LockFilePath(const std::string& dir_path);

// The run lock of the directory `dir_fd` stands for, whose status is
// `dir_status`; the caller closes its descriptor. A critical errno (a
// failing device) throws RunError.
RunLock OpenRunLock(int dir_fd, const struct stat& dir_status);

}  // namespace msgshift
