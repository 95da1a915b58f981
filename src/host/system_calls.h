// The system calls beneath the host layer.
//
// Every file-system call of the layer goes through these wrappers, so that a
// test can make any one of them fail with a chosen errno on a real
// directory, the way a full disk, a failing device or a file system turned
// read-only would. Without an interceptor each wrapper is the plain call
// behind one pointer test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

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
};
inline constexpr size_t kCallKinds = static_cast<size_t>(Call::kFlock) + 1;

// The call's own name, as a reader of a test log knows it.
const char* NameOf(Call call);

// Asked before each call is made.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // The errno the call is to fail with, or 0 to make it.
  virtual int Before(Call call) = 0;
};

// Puts `interceptor` in force; nullptr goes back to the plain calls.
void SetInterceptor(Interceptor* interceptor);

namespace detail {

extern Interceptor* interceptor;

inline int FailureFor(Call call) {
  return interceptor == nullptr ? 0 : interceptor->Before(call);
}

template <typename Result>
Result Failed(int err, Result result) {
  errno = err;
  return result;
}

}  // namespace detail

inline int Open(const char* path, int flags, mode_t mode = 0) {
  if (int err = detail::FailureFor(Call::kOpen)) return detail::Failed(err, -1);
  return ::open(path, flags, mode);
}

// A failing close still frees the descriptor, as Linux does.
inline int Close(int fd) {
  if (int err = detail::FailureFor(Call::kClose)) {
    ::close(fd);
    return detail::Failed(err, -1);
  }
  return ::close(fd);
}

inline ssize_t Read(int fd, void* buffer, size_t count) {
  if (int err = detail::FailureFor(Call::kRead)) return detail::Failed<ssize_t>(err, -1);
  return ::read(fd, buffer, count);
}

inline ssize_t Write(int fd, const void* buffer, size_t count) {
  if (int err = detail::FailureFor(Call::kWrite)) return detail::Failed<ssize_t>(err, -1);
  return ::write(fd, buffer, count);
}

inline int Fsync(int fd) {
  if (int err = detail::FailureFor(Call::kFsync)) return detail::Failed(err, -1);
  return ::fsync(fd);
}

inline int Rename(const char* from, const char* to) {
  if (int err = detail::FailureFor(Call::kRename)) return detail::Failed(err, -1);
  return ::rename(from, to);
}

inline int Unlink(const char* path) {
  if (int err = detail::FailureFor(Call::kUnlink)) return detail::Failed(err, -1);
  return ::unlink(path);
}

inline int Stat(const char* path, struct stat* status) {
  if (int err = detail::FailureFor(Call::kStat)) return detail::Failed(err, -1);
  return ::stat(path, status);
}

inline int Lstat(const char* path, struct stat* status) {
  if (int err = detail::FailureFor(Call::kLstat)) return detail::Failed(err, -1);
  return ::lstat(path, status);
}

inline int Fstat(int fd, struct stat* status) {
  if (int err = detail::FailureFor(Call::kFstat)) return detail::Failed(err, -1);
  return ::fstat(fd, status);
}

inline int Futimens(int fd, const timespec times[2]) {
  if (int err = detail::FailureFor(Call::kFutimens)) return detail::Failed(err, -1);
  return ::futimens(fd, times);
}

inline int Ftruncate(int fd, off_t length) {
  if (int err = detail::FailureFor(Call::kFtruncate)) return detail::Failed(err, -1);
  return ::ftruncate(fd, length);
}

inline off_t Lseek(int fd, off_t offset, int whence) {
  if (int err = detail::FailureFor(Call::kLseek)) return detail::Failed<off_t>(err, -1);
  return ::lseek(fd, offset, whence);
}

// A failing fdopendir leaves `fd` open, as the plain call does.
inline DIR* Fdopendir(int fd) {
  if (int err = detail::FailureFor(Call::kFdopendir)) return detail::Failed<DIR*>(err, nullptr);
  return ::fdopendir(fd);
}

// The end of the directory and a failure both give null; only a failure
// sets errno, so the caller clears it first.
inline dirent* Readdir(DIR* stream) {
  if (int err = detail::FailureFor(Call::kReaddir)) return detail::Failed<dirent*>(err, nullptr);
  return ::readdir(stream);
}

// A failing closedir still frees the stream and its descriptor.
inline int Closedir(DIR* stream) {
  if (int err = detail::FailureFor(Call::kClosedir)) {
    ::closedir(stream);
    return detail::Failed(err, -1);
  }
  return ::closedir(stream);
}

inline int Openat(int dir_fd, const char* path, int flags, mode_t mode = 0) {
  if (int err = detail::FailureFor(Call::kOpenat)) return detail::Failed(err, -1);
  return ::openat(dir_fd, path, flags, mode);
}

inline int Unlinkat(int dir_fd, const char* path, int flags) {
  if (int err = detail::FailureFor(Call::kUnlinkat)) return detail::Failed(err, -1);
  return ::unlinkat(dir_fd, path, flags);
}

inline int Fstatat(int dir_fd, const char* path, struct stat* status, int flags) {
  if (int err = detail::FailureFor(Call::kFstatat)) return detail::Failed(err, -1);
  return ::fstatat(dir_fd, path, status, flags);
}

inline int Flock(int fd, int operation) {
  if (int err = detail::FailureFor(Call::kFlock)) return detail::Failed(err, -1);
  return ::flock(fd, operation);
}

}  // namespace msgshift::sys
