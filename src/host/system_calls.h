// The system calls beneath the host layer.
//
// Every system call of the layer that touches a file, a directory or the
// console goes through these wrappers, so that a test can make any one of
// them fail with a chosen errno on a real directory, the way a full disk, a
// failing device, a file system turned read-only or one that refuses a flag
// would, and can watch every call that was made (the power-cut model records
// the changing ones, the kill-point test ends the process at each one in
// turn). The interceptor is asked before each call with all that the call is
// given (its descriptor, names, flags, mode and sizes), so that it can refuse
// one form of a call alone, say a rename without replacing. Without an
// interceptor each wrapper is the plain call behind one pointer test.
//
// The one call the layer makes outside the seam is the fcntl that gives up
// a broken lease inside the lease-break signal handler (posix_platform.cc):
// no interceptor may run in a signal handler. Setting signal dispositions
// and reading the clock are not made through it either: no file is touched.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <type_traits>
#include <utility>

namespace msgshift::sys {

enum class Call {
  kOpen,
  kClose,
  kRead,
  kWrite,
  kFsync,
  kRename,
  kUnlink,
  kStat,
  kLstat,
  kFstat,
  kFutimens,
  kFtruncate,
  kLseek,
  kFdopendir,
  kReaddir,
  kClosedir,
  kOpenat,
  kUnlinkat,
  kFstatat,
  kFlock,
  // Added for the host on directory handles.
  kRenameat2,
  kLinkat,
  kGetdents64,
  kFcntl,
  kCopyFileRange,
  kFchmod,
  kFchown,
  kPread,
  kPwrite,
  // The rest of the host's calls, and the console's.
  kFaccessat,
  kGetcwd,
  kSyncfs,
  kFdatasync,
  kFstatvfs,
  kPoll,
  kSend,
  kIoctl,
  kFstatfs,
};
inline constexpr size_t kCallKinds = static_cast<size_t>(Call::kFstatfs) + 1;

// The call's own name, as a reader of a test log knows it.
const char* NameOf(Call call);

// One call: as it is about to be made, shown to Interceptor::Before (its
// result and errno not yet filled in), and as it was made, told to
// Interceptor::After. Fields a call does not have keep their defaults.
// Pointers are valid only during Before and After.
struct Event {
  Call call = Call::kOpen;
  // The descriptor the call works on (read, write, fsync, fdatasync,
  // syncfs, fstat, fstatvfs, futimens, ftruncate, lseek, fcntl, flock,
  // fchmod, fchown, getdents64, close, pread, pwrite, poll, send, ioctl; the
  // output descriptor of copy_file_range), or the directory descriptor of an
  // *at call (openat, unlinkat, fstatat, faccessat, and the old directory of
  // renameat2 and linkat); AT_FDCWD for a path call.
  int fd = -1;
  // The name or path the call is given (the old name of renameat2, linkat,
  // rename); null for a call on a descriptor only.
  const char* name = nullptr;
  // renameat2, linkat: the new directory's descriptor and the new name
  // (rename: AT_FDCWD and the new path).
  int new_dirfd = -1;
  const char* new_name = nullptr;
  // The flags: of openat/open (O_*), unlinkat/fstatat/linkat/faccessat
  // (AT_*), renameat2 (RENAME_*), flock (LOCK_*), send (MSG_*), poll (the
  // events asked for); for fcntl and ioctl the command (F_*, the request),
  // for lseek the whence (SEEK_SET ... SEEK_DATA, SEEK_HOLE).
  int flags = 0;
  // openat/open: the mode of a file created; fchmod: the mode; faccessat:
  // the access asked (R_OK ...); fcntl: its argument; poll: the timeout in
  // milliseconds; fchown: the owner (the group is in `group`).
  long mode = 0;
  long group = -1;
  // write, pwrite, send: the bytes given; read, pread, getdents64, getcwd:
  // the buffer (filled when `result` > 0). `size` is the count asked for;
  // for copy_file_range and ftruncate the length, for getcwd the buffer's.
  const void* data = nullptr;
  size_t size = 0;
  // pread, pwrite: the file offset; copy_file_range: the output offset
  // (-1 when the descriptor's own offset is used); lseek: the offset.
  int64_t offset = -1;
  // copy_file_range: the input descriptor and its offset (-1: its own).
  int source_fd = -1;
  int64_t source_offset = -1;
  // What the call returned (a pointer as its address; fdopendir and readdir
  // give 0 for null), and the errno of a failure (0 on success).
  long result = 0;
  int err = 0;
  // True when Before made the call fail: it never reached the kernel.
  bool injected = false;
};

// Asked before each call is made, and told after it.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // The errno the call is to fail with, or 0 to make it. `event` is the
  // call as it is about to be made.
  virtual int Before(const Event& event) = 0;
  // After each call, made or failed by Before. errno is kept across it.
  virtual void After(const Event& /*event*/) {}
};

// Puts `interceptor` in force; nullptr goes back to the plain calls.
void SetInterceptor(Interceptor* interceptor);

namespace detail {

extern Interceptor* interceptor;

// Runs `real` unless the interceptor fails the call; tells the interceptor
// afterwards. `failed` is the result that stands for a failure. A call that
// `kReleasesOnFailure` (close, closedir) frees its resource even when it
// fails, as Linux does, so a failure made up here still makes the call.
template <bool kReleasesOnFailure, typename Result, typename Real>
inline Result MakeCall(Event event, Result failed, Real&& real) {
  Interceptor* watcher = interceptor;
  if (watcher == nullptr) return real();
  int err = watcher->Before(event);
  Result result;
  if (err != 0) {
    if constexpr (kReleasesOnFailure) real();
    result = failed;
    event.injected = true;
  } else {
    errno = 0;
    result = real();
    err = result == failed ? errno : 0;
  }
  if constexpr (std::is_pointer_v<Result>) {
    event.result = static_cast<long>(reinterpret_cast<intptr_t>(result));
  } else {
    event.result = static_cast<long>(result);
  }
  event.err = err;
  watcher->After(event);
  errno = err;
  return result;
}

template <typename Result, typename Real>
inline Result Make(Event event, Result failed, Real&& real) {
  return MakeCall<false>(event, failed, std::forward<Real>(real));
}

template <typename Result, typename Real>
inline Result MakeReleasing(Event event, Result failed, Real&& real) {
  return MakeCall<true>(event, failed, std::forward<Real>(real));
}

inline Event On(Call call, int fd = -1, const char* name = nullptr) {
  Event event;
  event.call = call;
  event.fd = fd;
  event.name = name;
  return event;
}

}  // namespace detail

inline int Open(const char* path, int flags, mode_t mode = 0) {
  Event e = detail::On(Call::kOpen, AT_FDCWD, path);
  e.flags = flags;
  e.mode = mode;
  return detail::Make(e, -1, [&] { return ::open(path, flags, mode); });
}

// A failing close still frees the descriptor.
inline int Close(int fd) {
  return detail::MakeReleasing(detail::On(Call::kClose, fd), -1, [&] { return ::close(fd); });
}

inline ssize_t Read(int fd, void* buffer, size_t count) {
  Event e = detail::On(Call::kRead, fd);
  e.data = buffer;
  e.size = count;
  return detail::Make<ssize_t>(e, -1, [&] { return ::read(fd, buffer, count); });
}

inline ssize_t Pread(int fd, void* buffer, size_t count, off_t offset) {
  Event e = detail::On(Call::kPread, fd);
  e.data = buffer;
  e.size = count;
  e.offset = offset;
  return detail::Make<ssize_t>(e, -1, [&] { return ::pread(fd, buffer, count, offset); });
}

inline ssize_t Write(int fd, const void* buffer, size_t count) {
  Event e = detail::On(Call::kWrite, fd);
  e.data = buffer;
  e.size = count;
  return detail::Make<ssize_t>(e, -1, [&] { return ::write(fd, buffer, count); });
}

inline ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  Event e = detail::On(Call::kPwrite, fd);
  e.data = buffer;
  e.size = count;
  e.offset = offset;
  return detail::Make<ssize_t>(e, -1, [&] { return ::pwrite(fd, buffer, count, offset); });
}

inline int Fsync(int fd) {
  return detail::Make(detail::On(Call::kFsync, fd), -1, [&] { return ::fsync(fd); });
}

inline int Rename(const char* from, const char* to) {
  Event e = detail::On(Call::kRename, AT_FDCWD, from);
  e.new_dirfd = AT_FDCWD;
  e.new_name = to;
  return detail::Make(e, -1, [&] { return ::rename(from, to); });
}

inline int Unlink(const char* path) {
  return detail::Make(detail::On(Call::kUnlink, AT_FDCWD, path), -1,
                      [&] { return ::unlink(path); });
}

inline int Stat(const char* path, struct stat* status) {
  return detail::Make(detail::On(Call::kStat, AT_FDCWD, path), -1,
                      [&] { return ::stat(path, status); });
}

inline int Lstat(const char* path, struct stat* status) {
  return detail::Make(detail::On(Call::kLstat, AT_FDCWD, path), -1,
                      [&] { return ::lstat(path, status); });
}

inline int Fstat(int fd, struct stat* status) {
  return detail::Make(detail::On(Call::kFstat, fd), -1, [&] { return ::fstat(fd, status); });
}

inline int Futimens(int fd, const timespec times[2]) {
  return detail::Make(detail::On(Call::kFutimens, fd), -1, [&] { return ::futimens(fd, times); });
}

inline int Ftruncate(int fd, off_t length) {
  Event e = detail::On(Call::kFtruncate, fd);
  e.size = static_cast<size_t>(length);
  return detail::Make(e, -1, [&] { return ::ftruncate(fd, length); });
}

inline off_t Lseek(int fd, off_t offset, int whence) {
  Event e = detail::On(Call::kLseek, fd);
  e.offset = offset;
  e.flags = whence;
  return detail::Make<off_t>(e, -1, [&] { return ::lseek(fd, offset, whence); });
}

// A failing fdopendir leaves `fd` open, as the plain call does.
inline DIR* Fdopendir(int fd) {
  return detail::Make<DIR*>(detail::On(Call::kFdopendir, fd), nullptr,
                            [&] { return ::fdopendir(fd); });
}

// The end of the directory and a failure both give null; only a failure
// sets errno, so the caller clears it first.
inline dirent* Readdir(DIR* stream) {
  Interceptor* watcher = detail::interceptor;
  if (watcher == nullptr) return ::readdir(stream);
  Event e = detail::On(Call::kReaddir, dirfd(stream));
  int err = watcher->Before(e);
  dirent* entry = nullptr;
  if (err != 0) {
    e.injected = true;
  } else {
    errno = 0;
    entry = ::readdir(stream);
    err = entry == nullptr ? errno : 0;
  }
  if (entry != nullptr) e.name = entry->d_name;
  e.result = static_cast<long>(reinterpret_cast<intptr_t>(entry));
  e.err = err;
  watcher->After(e);
  errno = err;
  return entry;
}

// A failing closedir still frees the stream and its descriptor.
inline int Closedir(DIR* stream) {
  return detail::MakeReleasing(detail::On(Call::kClosedir, dirfd(stream)), -1,
                               [&] { return ::closedir(stream); });
}

inline int Openat(int dir_fd, const char* path, int flags, mode_t mode = 0) {
  Event e = detail::On(Call::kOpenat, dir_fd, path);
  e.flags = flags;
  e.mode = mode;
  return detail::Make(e, -1, [&] { return ::openat(dir_fd, path, flags, mode); });
}

inline int Unlinkat(int dir_fd, const char* path, int flags) {
  Event e = detail::On(Call::kUnlinkat, dir_fd, path);
  e.flags = flags;
  return detail::Make(e, -1, [&] { return ::unlinkat(dir_fd, path, flags); });
}

inline int Fstatat(int dir_fd, const char* path, struct stat* status, int flags) {
  Event e = detail::On(Call::kFstatat, dir_fd, path);
  e.flags = flags;
  return detail::Make(e, -1, [&] { return ::fstatat(dir_fd, path, status, flags); });
}

inline int Flock(int fd, int operation) {
  Event e = detail::On(Call::kFlock, fd);
  e.flags = operation;
  return detail::Make(e, -1, [&] { return ::flock(fd, operation); });
}

inline int Renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name,
                     unsigned int flags) {
  Event e = detail::On(Call::kRenameat2, old_dir, old_name);
  e.new_dirfd = new_dir;
  e.new_name = new_name;
  e.flags = static_cast<int>(flags);
  return detail::Make(e, -1,
                      [&] { return ::renameat2(old_dir, old_name, new_dir, new_name, flags); });
}

inline int Linkat(int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) {
  Event e = detail::On(Call::kLinkat, old_dir, old_name);
  e.new_dirfd = new_dir;
  e.new_name = new_name;
  e.flags = flags;
  return detail::Make(e, -1, [&] { return ::linkat(old_dir, old_name, new_dir, new_name, flags); });
}

// The raw directory read: `buffer` gets linux_dirent64 records.
inline ssize_t Getdents64(int fd, void* buffer, size_t size) {
  Event e = detail::On(Call::kGetdents64, fd);
  e.data = buffer;
  e.size = size;
  return detail::Make<ssize_t>(e, -1, [&] { return ::getdents64(fd, buffer, size); });
}

// fcntl with an integer argument (F_SETLEASE, F_GETLEASE, F_SETFL, ...).
inline int Fcntl(int fd, int command, long argument = 0) {
  Event e = detail::On(Call::kFcntl, fd);
  e.flags = command;
  e.mode = argument;
  return detail::Make(e, -1, [&] { return ::fcntl(fd, command, argument); });
}

inline ssize_t CopyFileRange(int in_fd, off64_t* in_offset, int out_fd, off64_t* out_offset,
                             size_t length) {
  Event e = detail::On(Call::kCopyFileRange, out_fd);
  e.source_fd = in_fd;
  e.source_offset = in_offset == nullptr ? -1 : *in_offset;
  e.offset = out_offset == nullptr ? -1 : *out_offset;
  e.size = length;
  return detail::Make<ssize_t>(
      e, -1, [&] { return ::copy_file_range(in_fd, in_offset, out_fd, out_offset, length, 0); });
}

inline int Fchmod(int fd, mode_t mode) {
  Event e = detail::On(Call::kFchmod, fd);
  e.mode = mode;
  return detail::Make(e, -1, [&] { return ::fchmod(fd, mode); });
}

inline int Fchown(int fd, uid_t owner, gid_t group) {
  Event e = detail::On(Call::kFchown, fd);
  e.mode = static_cast<long>(owner);
  e.group = static_cast<long>(group);
  return detail::Make(e, -1, [&] { return ::fchown(fd, owner, group); });
}

inline int Faccessat(int dir_fd, const char* path, int mode, int flags) {
  Event e = detail::On(Call::kFaccessat, dir_fd, path);
  e.mode = mode;
  e.flags = flags;
  return detail::Make(e, -1, [&] { return ::faccessat(dir_fd, path, mode, flags); });
}

// The working directory's path into `buffer`; null on failure.
inline char* Getcwd(char* buffer, size_t size) {
  Event e = detail::On(Call::kGetcwd);
  e.data = buffer;
  e.size = size;
  return detail::Make<char*>(e, nullptr, [&] { return ::getcwd(buffer, size); });
}

// Makes durable everything written to the file system that holds `fd`.
inline int Syncfs(int fd) {
  return detail::Make(detail::On(Call::kSyncfs, fd), -1, [&] { return ::syncfs(fd); });
}

inline int Fdatasync(int fd) {
  return detail::Make(detail::On(Call::kFdatasync, fd), -1, [&] { return ::fdatasync(fd); });
}

// After is given the answer in `data`.
inline int Fstatvfs(int fd, struct statvfs* status) {
  Event e = detail::On(Call::kFstatvfs, fd);
  e.data = status;
  e.size = sizeof *status;
  return detail::Make(e, -1, [&] { return ::fstatvfs(fd, status); });
}

// poll on one descriptor: `events` asked for, the events seen in `revents`.
inline int Poll(pollfd* fds, nfds_t count, int timeout_milliseconds) {
  Event e = detail::On(Call::kPoll, count > 0 ? fds[0].fd : -1);
  e.flags = count > 0 ? fds[0].events : 0;
  e.mode = timeout_milliseconds;
  e.size = count;
  return detail::Make(e, -1, [&] { return ::poll(fds, count, timeout_milliseconds); });
}

inline ssize_t Send(int fd, const void* buffer, size_t count, int flags) {
  Event e = detail::On(Call::kSend, fd);
  e.data = buffer;
  e.size = count;
  e.flags = flags;
  return detail::Make<ssize_t>(e, -1, [&] { return ::send(fd, buffer, count, flags); });
}

// ioctl with an int out-argument (FIONREAD, TIOCOUTQ).
inline int Ioctl(int fd, unsigned long request, int* value) {
  Event e = detail::On(Call::kIoctl, fd);
  e.flags = static_cast<int>(request);
  return detail::Make(e, -1, [&] { return ::ioctl(fd, request, value); });
}

inline int Fstatfs(int fd, struct statfs* status) {
  return detail::Make(detail::On(Call::kFstatfs, fd), -1, [&] { return ::fstatfs(fd, status); });
}

}  // namespace msgshift::sys
