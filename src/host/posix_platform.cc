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
#include "host/host_errors.h"
#include "host/stale_files.h"
#include "host/system_calls.h"

namespace msgshift {

namespace {

constexpr Handle kFirstHandle = 5;
constexpr size_t kLastHandle = 0xFFFF;

constexpr long kNanosecondsPerHundredth = 10000000;
constexpr mode_t kNewFileMode = 0666;  // Less the umask.
constexpr mode_t kNewReadOnlyFileMode = 0444;
constexpr mode_t kPermissionBits = 0777;
// The most one copy_file_range is asked to move.
constexpr size_t kCopyRangeChunk = size_t{1} << 30;
// The lease-break signal's only work: it notes the break and gives the
// lease up at once, so the other program's open does not wait for it.
volatile sig_atomic_t lease_broken = 0;
volatile sig_atomic_t leased_fd = -1;

void OnLeaseBreak(int) {
  int saved = errno;
  lease_broken = 1;
  int fd = leased_fd;
  // Outside the seam: no interceptor may run in a signal handler.
  if (fd >= 0) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

Answer Refused(uint16_t code) {
  return Answer{0, code};
}

bool IsReadOnly(const struct stat& status) {
  return (status.st_mode & S_IWUSR) == 0;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file with the same contents as far as its stat tells.
bool SameFile(const struct stat& a, const struct stat& b, bool with_change_time) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim) && (!with_change_time || SameTime(a.st_ctim, b.st_ctim));
}

std::string JoinArguments(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

// fsync, where the file system offers it: one without it is as durable as
// it can be made. The errno of a failure, else 0.
int Sync(int fd) {
  if (sys::Fsync(fd) == 0) return 0;
  int err = errno;
  return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP ? 0 : err;
}

// Errors of F_SETLEASE that say the host grants no lease here.
bool NoLeaseHere(int err) {
  return err == EACCES || err == EPERM || err == EINVAL || err == ENOSYS || err == ENOLCK ||
         err == EOPNOTSUPP || err == EBADF;
}

}  // namespace

PosixPlatform::PosixPlatform(int argc, char** argv) : command_tail_(JoinArguments(argc, argv)) {
  // A closed or failing standard output never ends or changes a run.
  signal(SIGPIPE, SIG_IGN);
  // The lease-break signal never ends the process.
  struct sigaction on_break {};
  on_break.sa_handler = OnLeaseBreak;
  sigemptyset(&on_break.sa_mask);
  on_break.sa_flags = SA_RESTART;
  sigaction(SIGIO, &on_break, nullptr);
  umask_ = umask(0);
  umask(umask_);
  user_ = geteuid();
  group_ = getegid();
}

PosixPlatform::~PosixPlatform() {
  for (size_t slot = 0; slot < files_.size(); ++slot) {
    auto handle = static_cast<Handle>(slot + kFirstHandle);
    if (files_[slot].replacement) {
      DropReplacement(handle);
    } else if (files_[slot].fd >= 0 && !files_[slot].borrowed) {
      sys::Close(files_[slot].fd);
    }
  }
  EndTransfer();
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
  _exit(exit_code);
}

// File handle operations.

Answer PosixPlatform::Create(const char* name, uint16_t attribute) {
  EndTransfer();
  HostName found = paths_.Resolve(name);
  if (found.error != 0 && found.error != dos::kFileNotFound) return Refused(found.error);
  if (found.leaf.empty()) return Refused(dos::kAccessDenied);
  if (uint16_t refusal = Refusal(found)) return Refused(refusal);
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
  OpenFile file;
  file.fd = fd;
  file.access = dos::kReadWriteAccess;
  file.regular = true;
  file.written = true;
  file.dir = &dir;
  file.leaf = found.leaf;
  return Adopt(std::move(file));
}

Answer PosixPlatform::Open(const char* name, uint8_t mode) {
  uint8_t access = mode & dos::kAccessBits;
  if (access > dos::kReadWriteAccess) return Refused(dos::kInvalidAccessCode);
  // Deny write is a read lease, for an open that only reads.
  bool deny_write = (mode & dos::kSharingBits) == dos::kDenyWrite && access == dos::kReadAccess;
  // The copy's open of the message in hand takes over its kept descriptor:
  // no lookup and no open, and the lease is taken on it (deny write).
  // A kept descriptor that a copy used already is not taken over again.
  if (kept_.fd >= 0 && !kept_.leased && !kept_.checked) {
    HostName found = paths_.Resolve(name);
    if (found.error == 0 && found.dir == kept_.dir && found.leaf == kept_.leaf) {
      if (access != dos::kReadAccess && IsReadOnly(kept_.status))
        return Refused(dos::kAccessDenied);
      if (deny_write) {
        if (uint16_t refusal = TakeLease(true)) return Refused(refusal);
      }
      OpenFile file;
      file.fd = kept_.fd;
      file.access = access;
      file.regular = true;
      file.borrowed = true;
      file.reopen_to_write = access != dos::kReadAccess;
      file.dir = kept_.dir;
      file.leaf = kept_.leaf;
      file.status = kept_.status;
      return Adopt(std::move(file));
    }
  }
  // Another file: the transfer of the one before has ended, and a new
  // message is in hand, so every directory is asked afresh at its next use.
  EndTransfer();
  if (!searched_since_open_) paths_.BeginEpoch();
  searched_since_open_ = false;
  HostName found = paths_.Resolve(name);
  if (found.error != 0) {
    if (found.ambiguous) Note("lookup", found, 0, "two or more entries differ only in case");
    return Refused(found.error);
  }
  Answer opened = OpenFound(found, access);
  if (!opened.ok() || !deny_write) return opened;
  // Opened anew with deny write: the lease is taken at once.
  OpenFile* file = FileOf(opened.value);
  if (!file->regular) return opened;
  // The descriptor becomes the kept one, borrowed by the handle.
  kept_.fd = file->fd;
  kept_.dir = file->dir;
  kept_.leaf = file->leaf;
  kept_.status = file->status;
  file->borrowed = true;
  if (uint16_t refusal = TakeLease(true)) {
    Release(opened.value);
    return Refused(refusal);
  }
  return opened;
}

Answer PosixPlatform::OpenFound(const HostName& found, uint8_t access) {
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
  if (fd < 0) {
    // Refused by O_NOFOLLOW; a loop of links followed elsewhere is a path
    // not found.
    if (err == ELOOP && dir.links_refused) {
      Note("openat", found, err, "a symbolic link, never followed");
      return Refused(dos::kAccessDenied);
    }
    Note("openat", found, err);
    // A lease another program holds: it is being written. A socket, a FIFO
    // without a reader for writing: nothing a file opens on.
    if (OpenRefusesEntry(err)) {
      return Refused(err == EWOULDBLOCK ? dos::kSharingViolation : dos::kAccessDenied);
    }
    return Refused(DosCodeForErrno(err));
  }
  OpenFile file;
  if (sys::Fstat(fd, &file.status) != 0) {
    err = errno;
    Note("fstat", found, err);
    sys::Close(fd);
    return Refused(DosCodeForErrno(err));
  }
  bool writes = access != dos::kReadAccess;
  if (S_ISDIR(file.status.st_mode) || (writes && IsReadOnly(file.status))) {
    Note("open", found, 0,
         S_ISDIR(file.status.st_mode) ? "a directory" : "read-only by its mode bits");
    sys::Close(fd);
    return Refused(dos::kAccessDenied);
  }
  file.fd = fd;
  file.access = access;
  file.regular = S_ISREG(file.status.st_mode);
  file.reopen_to_write = access == dos::kReadWriteAccess;
  file.dir = &dir;
  file.leaf = found.leaf;
  return Adopt(std::move(file));
}

uint16_t PosixPlatform::Close(Handle handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return dos::kInvalidHandle;
  if (file->replacement) {
    DropReplacement(handle);
    return 0;
  }
  if (file->borrowed) {
    Release(handle);
    return 0;
  }
  // A message read and closed is kept open, for the copy that may follow.
  if (file->regular && !file->written && file->access != dos::kWriteAccess) {
    ReleaseKept();
    kept_.fd = file->fd;
    kept_.dir = file->dir;
    kept_.leaf = file->leaf;
    kept_.status = file->status;
    Release(handle);
    return 0;
  }
  int fd = file->fd;
  Release(handle);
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
    // The first write to a file opened for reading and writing: opened
    // again for writing, by its name, and only if it is still that file.
    int fd = sys::Openat(file->dir->fd, file->leaf.c_str(),
                         O_RDWR | O_NONBLOCK | O_CLOEXEC | LinkFlags(*file->dir));
    if (fd < 0) {
      Note("openat", file->dir, file->leaf, errno);
      return Refused(DosCodeForErrno(errno));
    }
    struct stat status;
    if (sys::Fstat(fd, &status) != 0 || status.st_dev != file->status.st_dev ||
        status.st_ino != file->status.st_ino) {
      sys::Close(fd);
      return Refused(dos::kAccessDenied);
    }
    if (file->borrowed) {
      ReleaseKept();
      file->borrowed = false;
    } else {
      sys::Close(file->fd);
    }
    file->fd = fd;
    file->reopen_to_write = false;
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
    // A full disk takes what fits: the write comes back short, not failed.
    if (n == 0 || IsFullDisk(errno) || errno == EAGAIN || errno == EWOULDBLOCK) break;
    Note(file->regular ? "pwrite" : "write", file->dir,
         file->replacement ? file->temporary : file->leaf, errno);
    uint16_t code = DosCodeForErrno(errno);
    if (put == 0) return Refused(code);
    break;
  }
  return Answer{static_cast<uint16_t>(put), 0};
}

uint16_t PosixPlatform::Delete(const char* name) {
  HostName found = paths_.Resolve(name);
  bool judged =
      found.error == 0 && kept_.fd >= 0 && found.dir == kept_.dir && found.leaf == kept_.leaf;
  bool copied = judged && placed_.fd >= 0 && placed_.source_dir == kept_.dir &&
                placed_.source_leaf == kept_.leaf;
  uint16_t answer = 0;
  try {
    if (found.error != 0) {
      answer = found.error;
    } else if (found.leaf.empty()) {
      answer = dos::kAccessDenied;
    } else if (judged) {
      // Only the file that was judged and copied is deleted.
      if (!kept_.leased && !kept_.checked) {
        // KILL mode: refused while another process holds it open for writing.
        if (TakeLease(false) != 0) answer = dos::kAccessDenied;
      }
      struct stat now;
      if (answer == 0 && kept_.leased && lease_broken) {
        Note("delete", found, 0, "another program opened it for writing");
        answer = dos::kSharingViolation;
      }
      // Without a lease the change time counts too, and the rename that
      // takes the name away moves it: so it is compared here, by name. With
      // a lease the check of what the rename took is the whole check.
      if (answer == 0 && !kept_.leased &&
          sys::Fstatat(found.dir->fd, found.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        Note("fstatat", found, err);
        answer = DosCodeForErrno(err);
      }
      if (answer == 0 && !kept_.leased) answer = Unchanged(&now);
      if (answer == 0 && !kept_.leased && IsReadOnly(now)) answer = dos::kAccessDenied;
    } else {
      struct stat now;
      if (sys::Fstatat(found.dir->fd, found.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        Note("fstatat", found, err);
        answer = DosCodeForErrno(err);
      } else if (!S_ISREG(now.st_mode) || IsReadOnly(now)) {
        Note("delete", found, 0,
             S_ISLNK(now.st_mode) ? "a symbolic link, never followed"
                                  : "not a writable regular file");
        answer = dos::kAccessDenied;
      }
    }
    if (answer == 0 && judged) {
      answer = RemoveJudged(found);
    } else if (answer == 0) {
      if (sys::Unlinkat(found.dir->fd, found.leaf.c_str(), 0) != 0) {
        int err = errno;
        Note("unlinkat", found, err);
        answer = DosCodeForErrno(err);
      } else {
        paths_.NoteChange(*found.dir, {}, found.leaf);
      }
    }
  } catch (const RunError&) {
    // A critical condition: the copy is taken back before the run ends.
    if (copied) TakeBack();
    throw;
  }
  if (answer != 0) {
    if (copied) TakeBack();
    return answer;
  }
  if (judged) EndTransfer();
  return 0;
}

// A name can change between any check and an unlink of it, so the judged
// message's name is first taken away to a hidden name of this run's, and
// what is checked is what the name held at that instant: a file renamed
// over the message, or a writer's open, since the checks before is seen,
// and what was taken is put back under its name.
uint16_t PosixPlatform::RemoveJudged(const HostName& found) {
  HostDir& dir = *found.dir;
  std::string hidden = ".msgshift-" + std::to_string(process_id_) + "-" +
                       std::to_string(++temporary_serial_) + ".tmp";
  int err = 0;
  if (sys::Renameat2(dir.fd, found.leaf.c_str(), dir.fd, hidden.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    // A file system without the flag: the hidden name is this run's alone.
    if (err == EINVAL &&
        sys::Renameat2(dir.fd, found.leaf.c_str(), dir.fd, hidden.c_str(), 0) != 0) {
      err = errno;
    } else if (err == EINVAL) {
      err = 0;
    }
  }
  if (err != 0) {
    Note("renameat2", found, err);
    return DosCodeForErrno(err);
  }
  paths_.NoteChange(dir, {}, found.leaf);
  uint16_t answer = 0;
  struct stat now;
  if (sys::Fstatat(dir.fd, hidden.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    Note("fstatat", &dir, hidden, err);
  } else if (kept_.leased && lease_broken) {
    Note("delete", found, 0, "another program opened it for writing");
    answer = dos::kSharingViolation;
  } else {
    // The rename itself set its change time; the check by name before it
    // compared that time too.
    now.st_ctim = kept_.status.st_ctim;
    answer = Unchanged(&now);
    if (answer == 0 && IsReadOnly(now)) answer = dos::kAccessDenied;
  }
  if (err == 0 && answer == 0 && sys::Unlinkat(dir.fd, hidden.c_str(), 0) != 0) {
    err = errno;
    Note("unlinkat", &dir, hidden, err);
  }
  if (err != 0 || answer != 0) {
    // Put back before any critical condition is raised.
    if (sys::Renameat2(dir.fd, hidden.c_str(), dir.fd, found.leaf.c_str(), RENAME_NOREPLACE) == 0) {
      paths_.NoteChange(dir, found.leaf, {});
    } else {
      // The name was taken again meanwhile: what was taken away is kept
      // under a hidden name that no run removes, and the sysop told where.
      std::string why = std::strerror(errno);
      std::string kept = hidden.substr(0, hidden.size() - 4) + ".kept";
      if (sys::Renameat2(dir.fd, hidden.c_str(), dir.fd, kept.c_str(), RENAME_NOREPLACE) == 0) {
        hidden = kept;
      }
      Diagnose("could not put " + found.leaf + " back in " + dir.path + " (" + why + "): it is " +
               hidden + " there");
    }
  }
  return err != 0 ? DosCodeForErrno(err) : answer;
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
    Note("futimens", file->dir, file->replacement ? file->temporary : file->leaf, errno);
    return DosCodeForErrno(errno);
  }
  file->written = true;
  return 0;
}

// Host services.

bool PosixPlatform::NameInUse(const char* name) {
  HostName found = paths_.Resolve(name);
  if (found.error != 0) return found.ambiguous;
  return found.exists;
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

Answer PosixPlatform::CreateReplacement(const char* name) {
  HostName found = paths_.Resolve(name);
  if (found.error != 0 && found.error != dos::kFileNotFound) return Refused(found.error);
  if (found.leaf.empty()) return Refused(dos::kAccessDenied);
  if (uint16_t refusal = Refusal(found)) return Refused(refusal);
  HostDir& dir = *found.dir;

  OpenFile file;
  file.access = dos::kReadWriteAccess;
  file.replacement = true;
  file.regular = true;
  file.written = true;
  file.dir = &dir;
  file.leaf = found.leaf;
  file.target_existed = found.exists;
  // The copy gets its source's permission bits, never wider.
  mode_t mode = kNewFileMode & ~umask_;
  file.has_source = kept_.fd >= 0 && (kept_.leased || kept_.checked);
  if (file.has_source) mode = kept_.status.st_mode & kPermissionBits;
  for (;;) {
    // A hidden name that is no short name: no search ever delivers it.
    file.temporary = ".msgshift-" + std::to_string(process_id_) + "-" +
                     std::to_string(++temporary_serial_) + ".tmp";
    file.fd =
        sys::Openat(dir.fd, file.temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (file.fd >= 0) break;
    if (errno != EEXIST) {
      Note("openat", &dir, file.temporary, errno);
      return Refused(DosCodeForErrno(errno));
    }
  }
  // The index keeps no temporary names: no DOS name the program forms is one.
  paths_.NoteChange(dir, {}, {});
  Answer adopted = Adopt(std::move(file));
  if (!adopted.ok()) return adopted;
  OpenFile* made = FileOf(adopted.value);
  try {
    if (made->has_source) {
      // As root, the source's owner and group too; then its bits exactly,
      // where the umask took some away.
      const struct stat& source = kept_.status;
      if (user_ == 0 && (source.st_uid != user_ || source.st_gid != group_) &&
          sys::Fchown(made->fd, source.st_uid, source.st_gid) != 0) {
        int err = errno;
        Note("fchown", &dir, made->temporary, err);
        DropReplacement(adopted.value);
        return Refused(DosCodeForErrno(err));
      }
      if ((mode & umask_) != 0 && sys::Fchmod(made->fd, mode) != 0) {
        int err = errno;
        Note("fchmod", &dir, made->temporary, err);
        DropReplacement(adopted.value);
        return Refused(DosCodeForErrno(err));
      }
    }
  } catch (const RunError&) {
    DropReplacement(adopted.value);
    throw;
  }
  return adopted;
}

uint16_t PosixPlatform::CommitReplacement(Handle handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr || !file->replacement) return dos::kInvalidHandle;
  try {
    HostDir& dir = *file->dir;
    // The source is still the file judged: no writer since (lease), or the
    // same stat (no lease).
    if (file->has_source && kept_.fd >= 0) {
      if (kept_.leased && lease_broken) {
        Note("commit", kept_.dir, kept_.leaf, 0, "another program opened the message for writing");
        DropReplacement(handle);
        return dos::kSharingViolation;
      }
      if (kept_.checked) {
        if (uint16_t changed = Unchanged(nullptr)) {
          DropReplacement(handle);
          return changed;
        }
      }
    }
    if (int err = Sync(file->fd)) {
      Note("fsync", &dir, file->temporary, err);
      return FailCommit(handle, err);
    }
    bool placed = false;
    if (file->target_existed) {
      // A replacement of a file that was there: only a writable regular file.
      HostName target = paths_.FindEntry(dir, file->leaf);
      if (uint16_t refusal = target.exists ? Refusal(target) : 0) {
        DropReplacement(handle);
        return refusal;
      }
      if (sys::Renameat2(dir.fd, file->temporary.c_str(), dir.fd, file->leaf.c_str(), 0) != 0) {
        int err = errno;
        Note("renameat2", &dir, file->temporary + " to " + file->leaf, err);
        return FailCommit(handle, err);
      }
      placed = true;
    } else {
      // Never in place of an entry that another program made meanwhile.
      int err = 0;
      if (sys::Renameat2(dir.fd, file->temporary.c_str(), dir.fd, file->leaf.c_str(),
                         RENAME_NOREPLACE) != 0) {
        err = errno;
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
          // A file system without the flag: a link, which refuses a name
          // in use too, then the temporary name goes.
          err = sys::Linkat(dir.fd, file->temporary.c_str(), dir.fd, file->leaf.c_str(), 0) == 0
                    ? 0
                    : errno;
          if (err == 0) sys::Unlinkat(dir.fd, file->temporary.c_str(), 0);
        }
      }
      if (err != 0) {
        Note("renameat2", &dir, file->temporary + " to " + file->leaf, err);
        if (err == EEXIST) {
          DropReplacement(handle);
          return dos::kAccessDenied;
        }
        return FailCommit(handle, err);
      }
      placed = true;
    }
    (void)placed;
    paths_.NoteChange(dir, file->target_existed ? std::string() : file->leaf, {});
    // The copy is in place: from here on there is no temporary file to remove.
    int fd = file->fd;
    std::string leaf = file->leaf;
    bool existed = file->target_existed;
    bool has_source = file->has_source;
    Release(handle);
    int sync_error = Sync(dir.fd);
    if (sync_error != 0) Note("fsync", &dir, ".", sync_error);
    if (sync_error == 0) {
      if (has_source && !existed) {
        // Remembered, with its descriptor, until the transfer ends.
        if (placed_.fd >= 0) sys::Close(placed_.fd);
        placed_.fd = fd;
        placed_.dir = &dir;
        placed_.leaf = leaf;
        placed_.source_dir = kept_.dir;
        placed_.source_leaf = kept_.leaf;
      } else {
        sys::Close(fd);
      }
      return 0;
    }
    // The new entry may not outlive a power cut, so the copy is not complete:
    // a name that was free is given back, and the target is as it was. A
    // file that was replaced cannot be had back.
    sys::Close(fd);
    if (!existed && sys::Unlinkat(dir.fd, leaf.c_str(), 0) == 0) {
      paths_.NoteChange(dir, {}, leaf);
    }
    return DosCodeForErrno(sync_error);
  } catch (const RunError&) {
    DropReplacement(handle);
    throw;
  }
}

void PosixPlatform::DiscardReplacement(Handle handle) {
  DropReplacement(handle);
}

// copy_file_range moves the bytes inside the kernel (and shares them where
// the file system can). Where it cannot for these two files it says so
// before moving anything, and the caller copies block by block.
uint16_t PosixPlatform::CopyRest(Handle source_handle, Handle copy_handle) {
  OpenFile* source = FileOf(source_handle);
  OpenFile* copy = FileOf(copy_handle);
  if (source == nullptr || copy == nullptr) return dos::kInvalidHandle;
  if (source->access == dos::kWriteAccess || !source->regular || !copy->replacement) {
    return dos::kInvalidFunction;
  }
  bool moved_any = false;
  // Up to the size the message was judged by: a message that changed since
  // fails the checks before its commit however it is copied.
  while (source->position < source->status.st_size) {
    off64_t from = source->position;
    off64_t to = copy->position;
    size_t left = static_cast<size_t>(source->status.st_size - source->position);
    ssize_t moved =
        sys::CopyFileRange(source->fd, &from, copy->fd, &to, std::min(left, kCopyRangeChunk));
    if (moved > 0) {
      source->position = from;
      copy->position = to;
      copy->written = true;
      moved_any = true;
      continue;
    }
    if (moved == 0) {
      // Nothing for a file that has more: a file system that moves nothing
      // this way, and the copy is made block by block; or a file cut short
      // meanwhile.
      return moved_any ? static_cast<uint16_t>(dos::kAccessDenied) : dos::kInvalidFunction;
    }
    int err = errno;
    if (err == EINTR) continue;
    bool no_such_way = err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
    if (no_such_way && !moved_any) return dos::kInvalidFunction;
    Note("copy_file_range", copy->dir, copy->temporary, err);
    // A full disk is a copy that could not be completed.
    if (IsFullDisk(err)) return dos::kAccessDenied;
    return DosCodeForErrno(err);
  }
  return 0;
}

uint16_t PosixPlatform::LockDirectories(const char* first, const char* second, int wait_seconds,
                                        int& busy) {
  busy = 0;
  std::vector<int> fds;
  std::vector<int> which;
  int argument = 0;
  std::vector<HostDir*> dirs;
  for (const char* name : {first, second}) {
    ++argument;
    HostName found = paths_.Resolve(name);
    if (found.error != 0 || !found.exists || !found.leaf.empty()) {
      if (found.error == 0 && found.exists && !found.leaf.empty()) {
        // A name with no separator at its end: the directory is the entry.
        HostDir* dir = nullptr;
        if (paths_.ResolveDirectory(std::string(name) + "\\", dir) == 0) {
          dir->links_refused = true;
          fds.push_back(dir->fd);
          which.push_back(argument);
          dirs.push_back(dir);
        }
      }
      continue;
    }
    found.dir->links_refused = true;
    fds.push_back(found.dir->fd);
    which.push_back(argument);
    dirs.push_back(found.dir);
  }
  LockOutcome outcome = locks_.Lock(fds, wait_seconds, [&](size_t index) {
    if (index < which.size()) {
      Diagnose(std::string("waiting for another program's lock on ") +
               (which[index] == 1 ? first : second));
    }
  });
  if (outcome.result == LockResult::kLocked) {
    // The hidden files a run ended before its time left (a copy's in the
    // hold directory, a delete's in the netmail directory), now that no run
    // of ours can be writing one.
    // A directory named twice is swept twice; the second sweep finds none.
    for (HostDir* dir : dirs) {
      RemoveStaleTemporaries(dir->fd, [&](const std::string& name) {
        Diagnose("removed stale temporary file " + name + " in " + dir->path);
      });
    }
    return 0;
  }
  if (outcome.busy < which.size()) busy = which[outcome.busy];
  return dos::kLockViolation;
}

std::string PosixPlatform::WorkingDirectory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

uint16_t PosixPlatform::DirectoryAccess(const char* name, bool to_write) {
  std::string text(name);
  if (!text.empty() && text.back() != '\\' && text.back() != '/') text += '\\';
  HostDir* dir = nullptr;
  if (uint16_t error = paths_.ResolveDirectory(text, dir)) return error;
  dir->links_refused = true;
  int wanted = X_OK | (to_write ? W_OK : R_OK);
  if (faccessat(dir->fd, ".", wanted, AT_EACCESS) == 0) return 0;
  int err = errno;
  failure_ = "faccessat " + dir->path + ": " + std::strerror(err);
  return DosCodeForErrno(err);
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
  return std::exchange(failure_, std::string());
}

// Handles.

PosixPlatform::OpenFile* PosixPlatform::FileOf(Handle handle) {
  if (handle < kFirstHandle) return nullptr;
  size_t slot = handle - kFirstHandle;
  if (slot >= files_.size() || files_[slot].fd < 0) return nullptr;
  return &files_[slot];
}

Answer PosixPlatform::Adopt(OpenFile file) {
  size_t slot = 0;
  while (slot < files_.size() && files_[slot].fd >= 0) ++slot;
  if (slot + kFirstHandle > kLastHandle) {
    if (!file.borrowed) sys::Close(file.fd);
    if (file.replacement) sys::Unlinkat(file.dir->fd, file.temporary.c_str(), 0);
    return Refused(dos::kTooManyOpenFiles);
  }
  if (slot == files_.size()) {
    files_.push_back(std::move(file));
  } else {
    files_[slot] = std::move(file);
  }
  return Answer{static_cast<uint16_t>(slot + kFirstHandle), 0};
}

void PosixPlatform::Release(Handle handle) {
  files_[handle - kFirstHandle] = OpenFile();
}

uint16_t PosixPlatform::TakeLease(bool for_copy) {
  if (kept_.leased || kept_.checked) return 0;
  lease_broken = 0;
  leased_fd = kept_.fd;
  if (sys::Fcntl(kept_.fd, F_SETLEASE, F_RDLCK) == 0) {
    kept_.leased = true;
    return 0;
  }
  int err = errno;
  leased_fd = -1;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    Note("fcntl F_SETLEASE", kept_.dir, kept_.leaf, err,
         "another program holds it open for writing");
    return for_copy ? dos::kSharingViolation : dos::kAccessDenied;
  }
  if (!NoLeaseHere(err)) {
    Note("fcntl F_SETLEASE", kept_.dir, kept_.leaf, err);
    return DosCodeForErrno(err);
  }
  // No lease here: the stability check stands in, from now on.
  kept_.checked = true;
  if (!for_copy) return 0;
  return Unchanged(nullptr);
}

uint16_t PosixPlatform::Unchanged(const struct stat* status) {
  struct stat now;
  if (status == nullptr) {
    if (sys::Fstat(kept_.fd, &now) != 0) {
      int err = errno;
      Note("fstat", kept_.dir, kept_.leaf, err);
      return DosCodeForErrno(err);
    }
    status = &now;
  }
  bool same = SameFile(*status, kept_.status, kept_.checked);
  if (same) return 0;
  if (status->st_dev != kept_.status.st_dev || status->st_ino != kept_.status.st_ino) {
    Note("delete", kept_.dir, kept_.leaf, 0, "the name is another file now");
    return dos::kAccessDenied;
  }
  Note("copy", kept_.dir, kept_.leaf, 0, "changed by another program");
  return dos::kSharingViolation;
}

void PosixPlatform::ReleaseKept() {
  if (kept_.fd < 0) return;
  // Handles that borrowed it go with it.
  for (size_t slot = 0; slot < files_.size(); ++slot) {
    if (files_[slot].borrowed && files_[slot].fd == kept_.fd) files_[slot] = OpenFile();
  }
  leased_fd = -1;
  sys::Close(kept_.fd);  // The lease goes with the descriptor.
  kept_ = Kept();
}

void PosixPlatform::EndTransfer() {
  ReleaseKept();
  if (placed_.fd >= 0) sys::Close(placed_.fd);
  placed_ = Placed();
}

void PosixPlatform::TakeBack() {
  if (placed_.fd < 0) return;
  // Only the copy this run made, if it is still the entry of that name.
  struct stat made, now;
  HostDir& dir = *placed_.dir;
  bool ours = sys::Fstat(placed_.fd, &made) == 0 &&
              sys::Fstatat(dir.fd, placed_.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
              made.st_dev == now.st_dev && made.st_ino == now.st_ino;
  std::string saved = failure_;
  if (ours && sys::Unlinkat(dir.fd, placed_.leaf.c_str(), 0) == 0) {
    paths_.NoteChange(dir, {}, placed_.leaf);
    Sync(dir.fd);
  }
  failure_ = saved;  // Why the delete failed is what the sysop is told.
  sys::Close(placed_.fd);
  placed_ = Placed();
}

void PosixPlatform::DropReplacement(Handle handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr || !file->replacement) return;
  HostDir& dir = *file->dir;
  sys::Close(file->fd);
  sys::Unlinkat(dir.fd, file->temporary.c_str(), 0);
  paths_.NoteChange(dir, {}, {});
  Release(handle);
}

uint16_t PosixPlatform::FailCommit(Handle handle, int err) {
  DropReplacement(handle);
  return DosCodeForErrno(err);
}

void PosixPlatform::Note(const char* call, const HostName& name, int err, const char* why) {
  Note(call, name.dir, name.leaf, err, why);
}

void PosixPlatform::Note(const char* call, HostDir* dir, std::string_view leaf, int err,
                         const char* why) {
  failure_ = call;
  failure_ += ' ';
  failure_ += leaf;
  if (dir != nullptr) {
    failure_ += " in ";
    failure_ += dir->path;
  }
  failure_ += ": ";
  if (err != 0) failure_ += std::strerror(err);
  if (err != 0 && why != nullptr) failure_ += " (";
  if (why != nullptr) failure_ += why;
  if (err != 0 && why != nullptr) failure_ += ")";
}

}  // namespace msgshift
