#include "host/posix_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/run_error.h"
#include "host/dos_time.h"
#include "host/host_errors.h"
#include "host/system_calls.h"

namespace msgshift {

namespace {

constexpr Handle kFirstHandle = 5;
constexpr size_t kLastHandle = 0xFFFF;

constexpr long kNanosecondsPerHundredth = 10000000;
constexpr mode_t kNewFileMode = 0666;  // Less the umask.
constexpr mode_t kNewReadOnlyFileMode = 0444;

Answer Refused(uint16_t code) {
  return Answer{0, code};
}

int FlagsFor(uint8_t access) {
  if (access == dos::kReadAccess) return O_RDONLY;
  return access == dos::kWriteAccess ? O_WRONLY : O_RDWR;
}

bool IsReadOnly(const struct stat& status) {
  return (status.st_mode & S_IWUSR) == 0;
}

std::string JoinArguments(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

// 0 when a file may be made or cut to length 0 under `name`, else why not:
// a read-only file, a directory or anything but a regular file is never
// overwritten, nor is a name that two entries share ignoring case.
uint16_t OverwriteRefusal(const HostName& name) {
  if (!name.exists) return name.ambiguous ? dos::kAccessDenied : 0;
  struct stat status;
  if (sys::Stat(name.path().c_str(), &status) != 0) {
    int err = errno;
    // A link to nothing, or a loop of links, is no regular file.
    if (err == ENOENT || err == ELOOP) return dos::kAccessDenied;
    return DosCodeForErrno(err);
  }
  return S_ISREG(status.st_mode) && !IsReadOnly(status) ? 0 : dos::kAccessDenied;
}

bool IsPipeOrSocket(const std::string& path) {
  struct stat status;
  return sys::Stat(path.c_str(), &status) == 0 &&
         (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// fsync, where the file system offers it: one without it is as durable as
// it can be made. The errno of a failure, else 0.
int Sync(int fd) {
  if (sys::Fsync(fd) == 0) return 0;
  int err = errno;
  return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP ? 0 : err;
}

// The stamp of a name's directory just before the platform changes it: the
// one its lookup went by, taken with no change in between, or else a new one.
std::optional<DirStamp> StampBefore(const HostName& name) {
  return name.dir_stamp ? name.dir_stamp : StampOf(name.dir);
}

int SyncDirectory(const std::string& dir) {
  int fd = sys::Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = Sync(fd);
  sys::Close(fd);
  return err;
}

}  // namespace

PosixPlatform::PosixPlatform(int argc, char** argv) : command_tail_(JoinArguments(argc, argv)) {
  // A closed or failing standard output never ends or changes a run.
  signal(SIGPIPE, SIG_IGN);
}

PosixPlatform::~PosixPlatform() {
  for (size_t slot = 0; slot < files_.size(); ++slot) {
    auto handle = static_cast<Handle>(slot + kFirstHandle);
    if (files_[slot].replacement) {
      DropReplacement(handle);
    } else if (files_[slot].fd >= 0) {
      sys::Close(files_[slot].fd);
    }
  }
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
  HostName found = paths_.Resolve(name);
  if (found.error != 0 && found.error != dos::kFileNotFound) return Refused(found.error);
  if (uint16_t refusal = OverwriteRefusal(found)) return Refused(refusal);
  if (found.exists) return OpenHost(found.path(), O_RDWR | O_TRUNC, 0, dos::kReadWriteAccess, true);

  std::optional<DirStamp> before = StampBefore(found);
  mode_t mode = (attribute & dos::kAttrReadOnly) != 0 ? kNewReadOnlyFileMode : kNewFileMode;
  // Exclusive: a name taken meanwhile is refused, never cut to length 0.
  Answer created =
      OpenHost(found.path(), O_RDWR | O_CREAT | O_EXCL, mode, dos::kReadWriteAccess, false);
  if (created.ok()) paths_.NoteChange(found.dir, before, found.leaf, {});
  return created;
}

Answer PosixPlatform::Open(const char* name, uint8_t mode) {
  // The sharing bits are accepted and ignored: the host does not enforce them.
  uint8_t access = mode & dos::kAccessBits;
  if (access > dos::kReadWriteAccess) return Refused(dos::kInvalidAccessCode);
  HostName found = paths_.Resolve(name);
  if (found.error != 0) return Refused(found.error);
  return OpenHost(found.path(), FlagsFor(access), 0, access, true);
}

uint16_t PosixPlatform::Close(Handle handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return dos::kInvalidHandle;
  if (file->replacement) {
    DropReplacement(handle);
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
    ssize_t n = sys::Read(file->fd, buffer + got, count - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Nothing more waiting in a FIFO: no read waits for more.
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    // Even after some bytes: a short read would pass for the end of the
    // file, and a copy would be cut short.
    return Refused(DosCodeForErrno(errno));
  }
  return Answer{static_cast<uint16_t>(got), 0};
}

Answer PosixPlatform::Write(Handle handle, const char* buffer, uint16_t count) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return Refused(dos::kInvalidHandle);
  if (file->access == dos::kReadAccess) return Refused(dos::kAccessDenied);
  if (count == 0) {
    // As DOS does: writing nothing sets the end of the file where it stands.
    off_t at = sys::Lseek(file->fd, 0, SEEK_CUR);
    if (at < 0 || sys::Ftruncate(file->fd, at) != 0) return Refused(DosCodeForErrno(errno));
    return Answer{0, 0};
  }
  size_t put = 0;
  while (put < count) {
    ssize_t n = sys::Write(file->fd, buffer + put, count - put);
    if (n > 0) {
      put += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full disk takes what fits: the write comes back short, not failed.
    if (n == 0 || IsFullDisk(errno) || errno == EAGAIN || errno == EWOULDBLOCK) break;
    uint16_t code = DosCodeForErrno(errno);
    if (put == 0) return Refused(code);
    break;
  }
  return Answer{static_cast<uint16_t>(put), 0};
}

uint16_t PosixPlatform::Delete(const char* name) {
  HostName found = paths_.Resolve(name);
  if (found.error != 0) return found.error;
  std::string path = found.path();
  struct stat status;
  if (sys::Stat(path.c_str(), &status) != 0) {
    int err = errno;
    if (err != ENOENT && err != ELOOP) return DosCodeForErrno(err);
    // A link to nothing is no regular file; a name gone meanwhile is not found.
    return sys::Lstat(path.c_str(), &status) == 0 ? dos::kAccessDenied : dos::kFileNotFound;
  }
  if (!S_ISREG(status.st_mode) || IsReadOnly(status)) return dos::kAccessDenied;
  std::optional<DirStamp> before = StampBefore(found);
  if (sys::Unlink(path.c_str()) != 0) return DosCodeForErrno(errno);
  paths_.NoteChange(found.dir, before, {}, found.leaf);
  return 0;
}

// Directory search.

char* PosixPlatform::GetDta() {
  return dta_;
}

void PosixPlatform::SetDta(char* dta) {
  dta_ = dta;
}

uint16_t PosixPlatform::FindFirst(const char* pattern, uint16_t attribute_mask) {
  return search_.First(pattern, attribute_mask, dta_);
}

uint16_t PosixPlatform::FindNext() {
  return search_.Next(dta_);
}

// File times.

StampAnswer PosixPlatform::GetFileTime(Handle handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return StampAnswer{{}, dos::kInvalidHandle};
  struct stat status;
  if (sys::Fstat(file->fd, &status) != 0) return StampAnswer{{}, DosCodeForErrno(errno)};
  return StampAnswer{FileStampOf(status.st_mtim), 0};
}

uint16_t PosixPlatform::SetFileTime(Handle handle, const FileStamp& stamp) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return dos::kInvalidHandle;
  timespec times[2] = {{0, UTIME_OMIT}, HostTimeOf(stamp)};
  if (sys::Futimens(file->fd, times) != 0) return DosCodeForErrno(errno);
  return 0;
}

// Host services.

bool PosixPlatform::NameInUse(const char* name) {
  HostName found = paths_.Resolve(name);
  return found.error == 0 ? found.exists : found.ambiguous;
}

Answer PosixPlatform::CreateReplacement(const char* name) {
  HostName found = paths_.Resolve(name);
  if (found.error != 0 && found.error != dos::kFileNotFound) return Refused(found.error);
  if (uint16_t refusal = OverwriteRefusal(found)) return Refused(refusal);

  OpenFile file;
  file.access = dos::kReadWriteAccess;
  file.replacement = true;
  file.dir = found.dir;
  file.target = SplitDosName(name).last;
  std::optional<DirStamp> before = StampBefore(found);
  for (;;) {
    // A hidden name that is no short name: no search ever delivers it.
    file.temporary = ".msgshift-" + std::to_string(process_id_) + "-" +
                     std::to_string(++temporary_serial_) + ".tmp";
    std::string path = JoinHostPath(file.dir, file.temporary);
    file.fd = sys::Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (file.fd >= 0) break;
    if (errno != EEXIST) return Refused(DosCodeForErrno(errno));
  }
  // The index keeps no temporary names: no DOS name the program forms is one.
  paths_.NoteChange(file.dir, before, {}, {});
  return Adopt(std::move(file));
}

uint16_t PosixPlatform::CommitReplacement(Handle handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr || !file->replacement) return dos::kInvalidHandle;
  try {
    if (int err = Sync(file->fd)) return FailCommit(handle, err);
    HostName target = paths_.FindEntry(file->dir, file->target);
    uint16_t refusal = target.error != 0 && target.error != dos::kFileNotFound
                           ? target.error
                           : OverwriteRefusal(target);
    if (refusal != 0) {
      DropReplacement(handle);
      return refusal;
    }
    std::optional<DirStamp> before = StampBefore(target);
    std::string temporary_path = JoinHostPath(file->dir, file->temporary);
    if (sys::Rename(temporary_path.c_str(), target.path().c_str()) != 0) {
      return FailCommit(handle, errno);
    }
    paths_.NoteChange(file->dir, before, target.exists ? std::string() : target.leaf, {});
    // The copy is in place: from here on there is no temporary file to remove.
    std::string dir = file->dir;
    int fd = file->fd;
    Release(handle);
    int sync_error = SyncDirectory(dir);
    sys::Close(fd);
    if (sync_error == 0) return 0;
    // The new entry may not outlive a power cut, so the copy is not complete:
    // a name that was free is given back, and the target is as it was. A
    // file that was replaced cannot be had back.
    if (!target.exists) {
      before = StampOf(dir);
      if (sys::Unlink(target.path().c_str()) == 0) paths_.NoteChange(dir, before, {}, target.leaf);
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

uint16_t PosixPlatform::LockDirectories(const char* first, const char* second, int wait_seconds,
                                        int& busy) {
  busy = 0;
  std::vector<std::string> dirs;
  std::vector<int> which;
  int argument = 0;
  for (const char* name : {first, second}) {
    ++argument;
    HostName found = paths_.Resolve(name);
    if (found.error == 0 && found.exists) {
      dirs.push_back(found.path());
      which.push_back(argument);
    }
  }
  LockOutcome outcome = locks_.Lock(dirs, wait_seconds, LockWaitNotice());
  if (outcome.result == LockResult::kLocked) return 0;
  if (outcome.busy < which.size()) busy = which[outcome.busy];
  return dos::kLockViolation;
}

std::string PosixPlatform::WorkingDirectory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

uint16_t PosixPlatform::DirectoryAccess(const char* name, bool to_write) {
  DosPath path = SplitDosName(name);
  std::string dir;
  if (uint16_t error = paths_.ResolveDirectory(path, path.components.size(), dir)) return error;
  int wanted = X_OK | (to_write ? W_OK : R_OK);
  if (faccessat(AT_FDCWD, dir.c_str(), wanted, AT_EACCESS) == 0) return 0;
  int err = errno;
  failure_ = "faccessat " + dir + ": " + std::strerror(err);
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
    sys::Close(file.fd);
    if (file.replacement) sys::Unlink(JoinHostPath(file.dir, file.temporary).c_str());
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

Answer PosixPlatform::OpenHost(const std::string& path, int flags, mode_t mode, uint8_t access,
                               bool enforce_read_only) {
  // Never blocking at the open: a FIFO is not waited on.
  int fd = sys::Open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) return Refused(dos::kAccessDenied);
    // A FIFO without a reader, or a socket: nothing a file can be opened on.
    if (err == ENXIO && IsPipeOrSocket(path)) return Refused(dos::kAccessDenied);
    return Refused(DosCodeForErrno(err));
  }
  struct stat status;
  if (sys::Fstat(fd, &status) != 0) {
    int err = errno;
    sys::Close(fd);
    return Refused(DosCodeForErrno(err));
  }
  bool writes = access != dos::kReadAccess;
  if (S_ISDIR(status.st_mode) || (enforce_read_only && writes && IsReadOnly(status))) {
    sys::Close(fd);
    return Refused(dos::kAccessDenied);
  }
  // Of the flags F_SETFL sets, O_NONBLOCK is the only one the open asked
  // for: clearing them all clears just that one.
  if (S_ISREG(status.st_mode)) fcntl(fd, F_SETFL, 0);
  OpenFile file;
  file.fd = fd;
  file.access = access;
  return Adopt(std::move(file));
}

void PosixPlatform::DropReplacement(Handle handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr || !file->replacement) return;
  std::optional<DirStamp> before = StampOf(file->dir);
  sys::Close(file->fd);
  sys::Unlink(JoinHostPath(file->dir, file->temporary).c_str());
  paths_.NoteChange(file->dir, before, {}, {});
  Release(handle);
}

uint16_t PosixPlatform::FailCommit(Handle handle, int err) {
  DropReplacement(handle);
  return DosCodeForErrno(err);
}

}  // namespace msgshift
