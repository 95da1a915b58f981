// The transfer of one message: the copy written aside and put in place, the
// delete of the file that was judged and copied, and the deny-write lease
// and checks that guard both against other programs in the same
// directories.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/run_error.h"
#include "host/file_status.h"
#include "host/host_errors.h"
#include "host/posix_platform.h"
#include "host/system_calls.h"

namespace msgshift {

namespace {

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

void PosixPlatform::CatchLeaseBreaks() {
  // The lease-break signal never ends the process.
  struct sigaction on_break {};
  on_break.sa_handler = OnLeaseBreak;
  sigemptyset(&on_break.sa_mask);
  on_break.sa_flags = SA_RESTART;
  sigaction(SIGIO, &on_break, nullptr);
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

Answer PosixPlatform::CreateReplacement(const char* name) {
  HostName found;
  if (uint16_t refusal = ResolveToMake(name, found)) return Refused(refusal);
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

}  // namespace msgshift
