#include "host/lock_file.h"

#include <cerrno>
#include <cstring>

#include "host/hidden_names.h"
#include "host/host_errors.h"
#include "host/host_paths.h"
#include "host/system_calls.h"

namespace msgshift {

namespace {

// Never a link followed, never an open that waits (a FIFO), never a
// descriptor handed on to a program the run starts. Read and write, since
// some file systems (NFS) grant an exclusive lock only on such a file.
constexpr int kLockFileFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr mode_t kLockFileMode = 0600;
// An entry that comes and goes between the open and the create is looked at
// again this often before the directory itself is locked.
constexpr int kOpenAttempts = 3;

// A critical condition (a failing device, a read-only file system) throws
// RunError, as everywhere in the host; every other refusal only means that
// the lock file cannot be had.
void RaiseIfCritical(int err) {
  if (err == EROFS || err == EIO || err == ENOMEDIUM || err == ENXIO || err == ENODEV) {
    DosCodeForErrno(err);
  }
}

// True for the errnos by which a directory says that no file of ours can be
// made or opened in it: the process may not write it, or it is on a
// read-only or full file system.
bool CannotMake(int err) {
  return err == EACCES || err == EPERM || err == EROFS || IsFullDisk(err);
}

// Why the open of the lock file's name failed other than for want of
// rights to make or open it: an entry that is no lock file (ENXIO, ENODEV:
// a socket or a device), or a critical condition, which throws.
std::string RefusalOf(int err) {
  if (err == ELOOP) return "is a symbolic link, never followed";
  if (err == EISDIR) return "is a directory";
  if (err == ENXIO || err == ENODEV) return "is not a regular file";
  RaiseIfCritical(err);
  return std::string("cannot be opened: ") + std::strerror(err);
}

// A lock file just made: mode 0600 whatever the umask, and the directory's
// owner and group where the process may give them.
void OwnAsDirectory(int fd, const struct stat& dir_status, struct stat& status) {
  if (sys::Fchmod(fd, kLockFileMode) != 0) RaiseIfCritical(errno);
  uid_t owner = status.st_uid == dir_status.st_uid ? static_cast<uid_t>(-1) : dir_status.st_uid;
  gid_t group = status.st_gid == dir_status.st_gid ? static_cast<gid_t>(-1) : dir_status.st_gid;
  if (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) return;
  if (sys::Fchown(fd, owner, group) != 0) {
    RaiseIfCritical(errno);  // Not permitted: it keeps the process's own.
    return;
  }
  if (owner != static_cast<uid_t>(-1)) status.st_uid = owner;
  if (group != static_cast<gid_t>(-1)) status.st_gid = group;
}

// The lock file opened, or made where there is none; -1 with errno.
int OpenOrMake(int dir_fd, bool& made) {
  const std::string name(kLockFileName);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = sys::Openat(dir_fd, name.c_str(), kLockFileFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = sys::Openat(dir_fd, name.c_str(), kLockFileFlags | O_CREAT | O_EXCL, kLockFileMode);
    made = fd >= 0;
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The lock file checked after its open: a regular file with one link (not
// a hard link to a file elsewhere). Empty when it is fit to be used.
std::string UnfitLockFile(int fd, const struct stat& dir_status, bool made, RunLock& lock) {
  struct stat status;
  if (sys::Fstat(fd, &status) != 0) {
    int err = errno;
    RaiseIfCritical(err);
    return std::string("cannot be looked at: ") + std::strerror(err);
  }
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  if (status.st_nlink != 1) return "has " + std::to_string(status.st_nlink) + " links";
  if (made) OwnAsDirectory(fd, dir_status, status);
  lock.device = status.st_dev;
  lock.inode = status.st_ino;
  return std::string();
}

// The directory itself, through a descriptor of its own.
void LockDirectoryItself(int dir_fd, const struct stat& dir_status, RunLock& lock) {
  lock.is_lock_file = false;
  lock.fd = sys::Openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0) RaiseIfCritical(errno);
  lock.device = dir_status.st_dev;
  lock.inode = dir_status.st_ino;
}

}  // namespace

std::string LockFilePath(const std::string& dir_path) {
  return JoinHostPath(dir_path, kLockFileName);
}

RunLock OpenRunLock(int dir_fd, const struct stat& dir_status) {
  RunLock lock;
  bool made = false;
  int fd = OpenOrMake(dir_fd, made);
  if (fd < 0) {
    int err = errno;
    if (!CannotMake(err)) lock.refusal = RefusalOf(err);
    LockDirectoryItself(dir_fd, dir_status, lock);
    return lock;
  }
  try {
    lock.refusal = UnfitLockFile(fd, dir_status, made, lock);
  } catch (...) {
    sys::Close(fd);
    throw;
  }
  if (!lock.refusal.empty()) {
    sys::Close(fd);
    LockDirectoryItself(dir_fd, dir_status, lock);
    return lock;
  }
  lock.fd = fd;
  lock.is_lock_file = true;
  return lock;
}

}  // namespace msgshift
