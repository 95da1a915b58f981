/*
 * Holds the pointer that the inline wrappers test before each call, and the table of call names.
 * SetInterceptor changes it for the whole process.
 */
#include "host/system_calls.h"

namespace msgshift::sys {

namespace detail {

// Null from static initialization on, so a wrapper used before main makes the plain call.
Interceptor* interceptor = nullptr;

}  // namespace detail

void SetInterceptor(Interceptor* interceptor) {
  // The pointer is neither owned nor atomic: the interceptor must outlive its last call, and it
  // should be changed only while no other thread is in a wrapper.
  detail::interceptor = interceptor;
}

const char* NameOf(Call call) {
  // Without a default, a compiler that warns about unhandled enumerators points out a new Call
  // with no name here. kCallKinds counts up to kFstatfs, so a Call added after that one must
  // change it too.
  switch (call) {
    case Call::kOpen:
      return "open";
    case Call::kClose:
      return "close";
    case Call::kRead:
      return "read";
    case Call::kWrite:
      return "write";
    case Call::kFsync:
      return "fsync";
    case Call::kRename:
      return "rename";
    case Call::kUnlink:
      return "unlink";
    case Call::kStat:
      return "stat";
    case Call::kLstat:
      return "lstat";
    case Call::kFstat:
      return "fstat";
    case Call::kFutimens:
      return "futimens";
    case Call::kFtruncate:
      return "ftruncate";
    case Call::kLseek:
      return "lseek";
    case Call::kFdopendir:
      return "fdopendir";
    case Call::kReaddir:
      return "readdir";
    case Call::kClosedir:
      return "closedir";
    case Call::kOpenat:
      return "openat";
    case Call::kUnlinkat:
      return "unlinkat";
    case Call::kFstatat:
      return "fstatat";
    case Call::kFlock:
      return "flock";
    case Call::kRenameat2:
      return "renameat2";
    case Call::kLinkat:
      return "linkat";
    case Call::kGetdents64:
      return "getdents64";
    case Call::kFcntl:
      return "fcntl";
    case Call::kCopyFileRange:
      return "copy_file_range";
    case Call::kFchmod:
      return "fchmod";
    case Call::kFchown:
      return "fchown";
    case Call::kPread:
      return "pread";
    case Call::kPwrite:
      return "pwrite";
    case Call::kFaccessat:
      return "faccessat";
    case Call::kGetcwd:
      return "getcwd";
    case Call::kSyncfs:
      return "syncfs";
    case Call::kFdatasync:
      return "fdatasync";
    case Call::kFstatvfs:
      return "fstatvfs";
    case Call::kPoll:
      return "poll";
    case Call::kSend:
      return "send";
    case Call::kIoctl:
      return "ioctl";
    case Call::kFstatfs:
      return "fstatfs";
  }
  // Reached only by a value that is no enumerator of Call.
  return "?";
}

}  // namespace msgshift::sys
