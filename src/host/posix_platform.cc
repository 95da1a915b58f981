#include "host/posix_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/run_error.h"
#include "host/dos_time.h"
#include "host/file_status.h"
#include "host/host_errors.h"
#include "host/leases.h"
#include "host/recovery.h"
#include "host/system_calls.h"

namespace msgshift {

namespace {

constexpr long kNanosecondsPerHundredth = 10000000;
constexpr mode_t kNewReadOnlyFileMode = 0444;

std::string JoinArguments(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

}  // namespace

PosixPlatform::PosixPlatform(int argc, char** argv)
    : command_tail_(JoinArguments(argc, argv)),
      transfer_(paths_, failure_, [this](const std::string& text) { Diagnose(text); }) {
  // A closed or failing standard output never ends or changes a run.
  signal(SIGPIPE, SIG_IGN);
  CatchLeaseBreaks();
  umask_ = umask(0);
  umask(umask_);
  user_ = geteuid();
  group_ = getegid();
}

PosixPlatform::~PosixPlatform() {
  for (Handle handle : handles_.OpenHandles()) {
    OpenFile* file = FileOf(handle);
    if (file->replacement) transfer_.CopyFailed();
    if (!file->replacement && !file->borrowed) sys::Close(file->fd);
    handles_.Release(handle);
  }
  transfer_.Finish();
  if (!break_check_) SetBreakCheck(true);
}

// Console, clock and the process.

void PosixPlatform::ConsoleWrite(const char* bytes, size_t count) {
  console_.Write(bytes, count);
}

ClockTime PosixPlatform::GetTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  ClockTime reading;
  reading.hour = static_cast<uint8_t>(local.tm_hour);
  reading.minute = static_cast<uint8_t>(local.tm_min);
  reading.second = static_cast<uint8_t>(local.tm_sec);
  reading.hundredths = static_cast<uint8_t>(now.tv_nsec / kNanosecondsPerHundredth);
  return reading;
}

DosVersion PosixPlatform::GetVersion() {
  return DosVersion{5, 0};
}

bool PosixPlatform::GetBreakCheck() {
  return break_check_;
}

void PosixPlatform::SetBreakCheck(bool on) {
  if (on == break_check_) return;
  if (on) {
    sigaction(SIGINT, &saved_interrupt_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
  } else {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved_interrupt_);
    sigaction(SIGQUIT, &ignore, &saved_quit_);
  }
  break_check_ = on;
}

std::string PosixPlatform::CommandTail() {
  return command_tail_;
}

void PosixPlatform::Terminate(uint8_t exit_code) {
  // The batch ended and the netmail directory durable before the locks go
  // with the process.
  transfer_.Finish();
  _exit(exit_code);
}

// File handle operations.

Answer PosixPlatform::Create(const char* name, uint16_t attribute) {
  EndHand();
  HostName resolved;
  uint16_t refusal = 0;
  HostName& found = ResolveToMake(name, resolved, refusal);
  if (refusal != 0) return Refused(refusal);
  HostDir& dir = *found.dir;
  int fd;
  if (found.exists) {
    fd = sys::Openat(dir.fd, found.leaf.c_str(),
                     O_RDWR | O_TRUNC | O_NONBLOCK | O_CLOEXEC | LinkFlags(dir));
  } else {
    mode_t mode = (attribute & dos::kAttrReadOnly) != 0 ? kNewReadOnlyFileMode : kNewFileMode;
    // Exclusive: a name taken meanwhile is refused, never cut to length 0.
    fd = sys::Openat(dir.fd, found.leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode);
  }
  if (fd < 0) {
    int err = errno;
    Note("openat", found, err);
    if (OpenRefusesEntry(err) || (err == ELOOP && dir.links_refused)) {
      return Refused(dos::kAccessDenied);
    }
    return Refused(DosCodeForErrno(err));
  }
  if (!found.exists) {
    paths_.NoteChange(dir, found.leaf, {});
  }
  Handle handle = 0;
  OpenFile* file = handles_.Take(handle);
  if (file == nullptr) {
    sys::Close(fd);
    return Refused(dos::kTooManyOpenFiles);
  }
  file->fd = fd;
  file->access = dos::kReadWriteAccess;
  file->regular = true;
  file->written = true;
  file->dir = &dir;
  file->leaf = found.leaf;
  return Answer{handle, 0};
}

Answer PosixPlatform::Open(const char* name, uint8_t mode) {
  uint8_t access = mode & dos::kAccessBits;
  if (access > dos::kReadWriteAccess) return Refused(dos::kInvalidAccessCode);
  // Deny write is a read lease, for an open that only reads.
  bool deny_write = (mode & dos::kSharingBits) == dos::kDenyWrite && access == dos::kReadAccess;
  // Measured once for the comparison, the lookup and the copy below.
  std::string_view dos_name(name);
  // The copy's open of the message in hand takes over its descriptor: no
  // lookup and no open.
  if (transfer_.InHand(dos_name, nullptr)) return OpenInHand(access, deny_write);
  // Another file: a new message is in hand, so every directory is asked
  // afresh at its next use.
  EndHand();
  if (!searched_since_open_) paths_.BeginEpoch();
  searched_since_open_ = false;
  // The message a search step just delivered is the entry it carried.
  HostName found;
  HostDir* searched = search_.DeliveredFrom(dos_name);
  if (searched == nullptr || !paths_.ResolveCarried(*searched, found)) {
    paths_.ResolveInto(dos_name, found);
  }
  if (found.error != 0) {
    if (found.ambiguous) Note("lookup", found, 0, "two or more entries differ only in case");
    return Refused(found.error);
  }
  if (found.leaf.empty()) return Refused(dos::kAccessDenied);  // A directory.
  if (access != dos::kReadAccess && found.dir->links_refused) CheckWritableFileSystem(*found.dir);
  Answer opened = OpenFound(found, access);
  if (!opened.ok()) return opened;
  OpenFile* file = FileOf(opened.value);
  if (!file->regular) return opened;
  file->dos_name.append(dos_name);  // Empty in a handle just taken.
  // A message to be judged, or the copy's open of one not in hand.
  bool judged = access == dos::kReadWriteAccess && found.dir->links_refused;
  uint16_t refusal = judged ? transfer_.JudgeYoung(*file) : 0;
  if (refusal == 0 && deny_write) {
    transfer_.Hold(*file);
    file->borrowed = true;
    refusal = transfer_.GuardForCopy();
  }
  if (refusal == 0) return opened;
  if (!file->borrowed) sys::Close(file->fd);
  handles_.Release(opened.value);
  if (deny_write) transfer_.DropHand();
  return Refused(refusal);
}

void PosixPlatform::CheckWritableFileSystem(HostDir& dir) {
  for (const HostDir* checked : writable_checked_) {
    if (checked == &dir) return;
  }
  struct statvfs status {};
  if (sys::Fstatvfs(dir.fd, &status) != 0) RaiseIfCritical(errno);
  if ((status.f_flag & ST_RDONLY) != 0) {
    Note("open", &dir, ".", EROFS, "the netmail directory's file system is mounted read-only");
    RaiseIfCritical(EROFS);
  }
  writable_checked_.push_back(&dir);
}

Answer PosixPlatform::OpenFound(HostName& found, uint8_t access) {
  if (found.leaf.empty()) return Refused(dos::kAccessDenied);  // A directory.
  HostDir& dir = *found.dir;
  // Write-only opens write; every other open reads only until a write comes.
  int fd = -1;
  int err = 0;
  bool reads = access != dos::kWriteAccess;
  // A search step may have opened it already.
  if (!reads || !paths_.TakeOpenedEntry(dir, found.leaf, fd, err)) {
    int flags = reads ? ReadFlags(dir) : (O_WRONLY | O_NONBLOCK | O_CLOEXEC | LinkFlags(dir));
    fd = sys::Openat(dir.fd, found.leaf.c_str(), flags);
    err = fd < 0 ? errno : 0;
  }
  if (fd < 0) return Refused(OpenRefusal(found, err));
  Handle handle = 0;
  OpenFile* file = handles_.TakeUnstated(handle);
  if (file == nullptr) {
    sys::Close(fd);
    return Refused(dos::kTooManyOpenFiles);
  }
  if (sys::Fstat(fd, &file->status) != 0) {
    err = errno;
    Note("fstat", found, err);
    sys::Close(fd);
    handles_.Release(handle);
    return Refused(DosCodeForErrno(err));
  }
  bool writes = access != dos::kReadAccess;
  if (S_ISDIR(file->status.st_mode) || (writes && IsReadOnly(file->status))) {
    Note("open", found, 0,
         S_ISDIR(file->status.st_mode) ? "a directory" : "read-only by its mode bits");
    sys::Close(fd);
    handles_.Release(handle);
    return Refused(dos::kAccessDenied);
  }
  file->fd = fd;
  file->access = access;
  file->regular = S_ISREG(file->status.st_mode);
  file->reopen_to_write = access == dos::kReadWriteAccess;
  file->dir = &dir;
  file->leaf = std::move(found.leaf);
  return Answer{handle, 0};
}

uint16_t PosixPlatform::OpenRefusal(const HostName& found, int err) {
  // Refused by O_NOFOLLOW; a loop of links followed elsewhere is a path not
  // found.
  if (err == ELOOP && found.dir->links_refused) {
    Note("openat", found, err, "a symbolic link, never followed");
    return dos::kAccessDenied;
  }
  Note("openat", found, err);
  // A lease another program holds: it is being written. A socket, a FIFO
  // without a reader for writing: nothing a file opens on.
  if (OpenRefusesEntry(err))
    return err == EWOULDBLOCK ? dos::kSharingViolation : dos::kAccessDenied;
  return DosCodeForErrno(err);
}

uint16_t PosixPlatform::Close(Handle handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return dos::kInvalidHandle;
  if (file->replacement) {
    // A copy given up before its commit.
    transfer_.CopyFailed();
    handles_.Release(handle);
    return 0;
  }
  if (file->borrowed) {
    handles_.Release(handle);
    return 0;
  }
  // A message read and closed is kept open, for the copy that may follow.
  if (file->regular && !file->written && file->access != dos::kWriteAccess &&
      !file->dos_name.empty()) {
    transfer_.HoldClosed(*file);
    handles_.Release(handle);
    return 0;
  }
  int fd = file->fd;
  handles_.Release(handle);
  if (sys::Close(fd) != 0 && errno != EINTR) return DosCodeForErrno(errno);
  return 0;
}

Answer PosixPlatform::Read(Handle handle, char* buffer, uint16_t count) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return Refused(dos::kInvalidHandle);
  if (file->access == dos::kWriteAccess) return Refused(dos::kAccessDenied);
  size_t got = 0;
  while (got < count) {
    ssize_t n = file->regular ? sys::Pread(file->fd, buffer + got, count - got, file->position)
                              : sys::Read(file->fd, buffer + got, count - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      file->position += n;
      // A regular file reads short only at its end: no further read is needed.
      if (file->regular) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Nothing more waiting in a FIFO: no read waits for more.
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    // Even after some bytes: a short read would pass for the end of the
    // file, and a copy would be cut short.
    Note(file->regular ? "pread" : "read", file->dir, file->leaf, errno);
    return Refused(DosCodeForErrno(errno));
  }
  return Answer{static_cast<uint16_t>(got), 0};
}

Answer PosixPlatform::Write(Handle handle, const char* buffer, uint16_t count) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return Refused(dos::kInvalidHandle);
  if (file->access == dos::kReadAccess) return Refused(dos::kAccessDenied);
  if (file->reopen_to_write) {
    if (uint16_t refusal = ReopenToWrite(*file)) return Refused(refusal);
  }
  file->written = true;
  if (count == 0) {
    // As DOS does: writing nothing sets the end of the file where it stands.
    if (sys::Ftruncate(file->fd, file->position) != 0) return Refused(DosCodeForErrno(errno));
    return Answer{0, 0};
  }
  size_t put = 0;
  while (put < count) {
    ssize_t n = file->regular ? sys::Pwrite(file->fd, buffer + put, count - put, file->position)
                              : sys::Write(file->fd, buffer + put, count - put);
    if (n > 0) {
      put += static_cast<size_t>(n);
      file->position += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full disk takes what fits: the write comes back short, not failed,
    // and the sysop is told why.
    if (n < 0 && IsFullDisk(errno)) {
      Note(file->regular ? "pwrite" : "write", file->dir,
           file->replacement ? file->copy.name() : file->leaf, errno);
    }
    if (n == 0 || IsFullDisk(errno) || errno == EAGAIN || errno == EWOULDBLOCK) break;
    Note(file->regular ? "pwrite" : "write", file->dir,
         file->replacement ? file->copy.name() : file->leaf, errno);
    uint16_t code = DosCodeForErrno(errno);
    if (put == 0) return Refused(code);
    break;
  }
  return Answer{static_cast<uint16_t>(put), 0};
}

// The first write to a file opened for reading and writing: opened again
// for writing, by its name, and only if it is still that file.
uint16_t PosixPlatform::ReopenToWrite(OpenFile& file) {
  int fd = sys::Openat(file.dir->fd, file.leaf.c_str(),
                       O_RDWR | O_NONBLOCK | O_CLOEXEC | LinkFlags(*file.dir));
  if (fd < 0) {
    Note("openat", file.dir, file.leaf, errno);
    return DosCodeForErrno(errno);
  }
  struct stat status;
  if (sys::Fstat(fd, &status) != 0 || status.st_dev != file.status.st_dev ||
      status.st_ino != file.status.st_ino) {
    sys::Close(fd);
    return dos::kAccessDenied;
  }
  if (file.borrowed) {
    transfer_.DropHand();
    file.borrowed = false;
  } else {
    sys::Close(file.fd);
  }
  file.fd = fd;
  file.reopen_to_write = false;
  return 0;
}

// Directory search.

char* PosixPlatform::GetDta() {
  return dta_;
}

void PosixPlatform::SetDta(char* dta) {
  dta_ = dta;
}

// Each entry a search delivers begins a new epoch: whether it is still
// there is asked afresh, and the open of it that follows asks nothing again.
uint16_t PosixPlatform::FindFirst(const char* pattern, uint16_t attribute_mask) {
  paths_.BeginEpoch();
  searched_since_open_ = true;
  return search_.First(pattern, attribute_mask, dta_);
}

uint16_t PosixPlatform::FindNext() {
  paths_.BeginEpoch();
  searched_since_open_ = true;
  return search_.Next(dta_);
}

// File times.

StampAnswer PosixPlatform::GetFileTime(Handle handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return StampAnswer{{}, dos::kInvalidHandle};
  // A file not written since it was opened: the stat of its open.
  if (!file->written && !file->replacement)
    return StampAnswer{FileStampOf(file->status.st_mtim), 0};
  struct stat status;
  if (sys::Fstat(file->fd, &status) != 0) return StampAnswer{{}, DosCodeForErrno(errno)};
  return StampAnswer{FileStampOf(status.st_mtim), 0};
}

uint16_t PosixPlatform::SetFileTime(Handle handle, const FileStamp& stamp) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return dos::kInvalidHandle;
  if (file->reopen_to_write) return dos::kAccessDenied;
  timespec times[2] = {{0, UTIME_OMIT}, HostTimeOf(stamp)};
  if (sys::Futimens(file->fd, times) != 0) {
    Note("futimens", file->dir, file->replacement ? file->copy.name() : file->leaf, errno);
    return DosCodeForErrno(errno);
  }
  file->written = true;
  return 0;
}

// Host services.

bool PosixPlatform::NameInUse(const char* name) {
  HostName& found = looked_up_.found;
  paths_.ResolveInto(name, found);
  // A free name is kept for the copy that follows: the name a free hold
  // number gives is made next, with nothing changed in between.
  bool free_name = found.error == dos::kFileNotFound && found.dir != nullptr && !found.ambiguous;
  size_t length = free_name ? std::strlen(name) : sizeof looked_up_.dos_name;
  bool kept = length < sizeof looked_up_.dos_name;
  looked_up_.epoch = kept ? paths_.epoch() : 0;
  if (kept) {
    std::memcpy(looked_up_.dos_name, name, length + 1);
    looked_up_.changes = paths_.changes();
  }
  // A copy of the batch under way holds its name already.
  if (free_name) return transfer_.Reserved(*found.dir, found.leaf);
  return found.error != 0 ? found.ambiguous : found.exists;
}

HostName& PosixPlatform::ResolveToMake(const char* name, HostName& resolved, uint16_t& refusal) {
  bool fresh = looked_up_.epoch == paths_.epoch() && looked_up_.changes == paths_.changes() &&
               std::strcmp(looked_up_.dos_name, name) == 0;
  // Taken over: a later lookup of the name is made afresh.
  if (fresh) looked_up_.epoch = 0;
  if (!fresh) paths_.ResolveInto(name, resolved);
  HostName& found = fresh ? looked_up_.found : resolved;
  if (found.error != 0 && found.error != dos::kFileNotFound) {
    refusal = found.error;
  } else {
    refusal = found.leaf.empty() ? uint16_t{dos::kAccessDenied} : Refusal(found);
  }
  return found;
}

uint16_t PosixPlatform::Refusal(const HostName& name) {
  if (!name.exists) {
    if (name.ambiguous) Note("lookup", name, 0, "two or more entries differ only in case");
    return name.ambiguous ? dos::kAccessDenied : 0;
  }
  struct stat status;
  if (sys::Fstatat(name.dir->fd, name.leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    if (err == ENOENT) return 0;  // Gone meanwhile: free again.
    Note("fstatat", name, err);
    return DosCodeForErrno(err);
  }
  if (S_ISREG(status.st_mode) && !IsReadOnly(status)) return 0;
  Note("replace", name, 0,
       S_ISLNK(status.st_mode) ? "a symbolic link" : "not a writable regular file");
  return dos::kAccessDenied;
}

void PosixPlatform::Diagnose(std::string_view text) {
  std::string line = "msgshift: ";
  line.append(text);
  line += '\n';
  // One write, so that lines of runs side by side do not mix; a failing
  // error stream changes nothing.
  ssize_t ignored = sys::Write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

std::string PosixPlatform::TakeFailure() {
  return failure_.Take();
}

}  // namespace msgshift

std::string msgshift::PosixPlatform::HostPathOf(const char* dos_name) {
  return paths_.HostPathOf(dos_name, WorkingDirectory());
}
