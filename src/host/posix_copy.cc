// The platform's calls that move the transfer of a message on (transfer.h
// owns its states): the copy's open, its file, its commit and the delete.
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/run_error.h"
#include "host/file_status.h"
#include "host/hidden_names.h"
#include "host/host_errors.h"
#include "host/posix_platform.h"
#include "host/recovery.h"
#include "host/system_calls.h"

namespace msgshift {

namespace {

constexpr mode_t kPermissionBits = 0777;
// The most one copy_file_range is asked to move.
constexpr size_t kCopyRangeChunk = size_t{1} << 30;

}  // namespace

bool PosixPlatform::BatchDue() {
  return transfer_.BatchDue();
}

uint16_t PosixPlatform::EndBatch(BatchFailure& failure) {
  return transfer_.EndBatch(failure);
}

void PosixPlatform::EndHand() {
  transfer_.DropHand();
}

Answer PosixPlatform::OpenInHand(uint8_t access, bool deny_write) {
  const struct stat& status = transfer_.hand_status();
  if (access != dos::kReadAccess && IsReadOnly(status)) return Refused(dos::kAccessDenied);
  if (deny_write) {
    if (uint16_t refusal = transfer_.GuardForCopy()) return Refused(refusal);
  }
  Handle handle = 0;
  OpenFile* file = handles_.TakeUnstated(handle);
  if (file == nullptr) return Refused(dos::kTooManyOpenFiles);
  file->fd = transfer_.hand_fd();
  file->access = access;
  file->regular = true;
  file->borrowed = true;
  file->reopen_to_write = access != dos::kReadAccess;
  file->dir = transfer_.hand_dir();
  file->leaf = transfer_.hand_leaf();
  file->status = status;
  return Answer{handle, 0};
}

Answer PosixPlatform::CreateReplacement(const char* name) {
  HostName resolved;
  uint16_t refusal = 0;
  HostName& found = ResolveToMake(name, resolved, refusal);
  if (refusal != 0) return Refused(refusal);
  HostDir& dir = *found.dir;
  Handle handle = 0;
  OpenFile* file = handles_.Take(handle);
  if (file == nullptr) return Refused(dos::kTooManyOpenFiles);
  file->access = dos::kReadWriteAccess;
  file->replacement = true;
  file->regular = true;
  file->written = true;
  file->dir = &dir;
  file->leaf = std::move(found.leaf);
  file->target_existed = found.exists;
  // Only a batch that holds the copy back names it again, when it fails.
  if (transfer_.batching()) file->dos_name = name;
  file->has_source = transfer_.hand_fd() >= 0;
  std::string_view hold_digits = HoldDigitsOf(file->leaf);
  try {
    // The message is claimed for this hold number before anything is copied.
    if (file->has_source && !found.exists && !hold_digits.empty() &&
        transfer_.InHandFromRunDirectory()) {
      refusal = transfer_.Claim(hold_digits);
    }
    if (refusal == 0) refusal = MakeCopyFile(*file, dir);
  } catch (const RunError&) {
    transfer_.CopyFailed();
    handles_.Release(handle);
    throw;
  }
  if (refusal != 0) {
    transfer_.CopyFailed();
    handles_.Release(handle);
    return Refused(refusal);
  }
  file->fd = file->copy.fd();
  // The index keeps no temporary names: no DOS name the program forms is one.
  paths_.NoteChange(dir, {}, {});
  return Answer{handle, 0};
}

uint16_t PosixPlatform::MakeCopyFile(OpenFile& file, HostDir& dir) {
  // The copy gets its source's permission bits, never wider, and never a
  // set-user, set-group or sticky bit.
  const struct stat& source = transfer_.hand_status();
  mode_t mode = file.has_source ? source.st_mode & kPermissionBits : kNewFileMode & ~umask_;
  if (int err = file.copy.Create(dir.fd, temporary_names_, temporary_serial_, mode)) {
    Note("openat", &dir, file.copy.name(), err);
    return DosCodeForErrno(err);
  }
  if (!file.has_source) return 0;
  // As root, the source's owner and group too; then its bits exactly, where
  // the umask took some away.
  if (user_ == 0 && (source.st_uid != user_ || source.st_gid != group_) &&
      sys::Fchown(file.copy.fd(), source.st_uid, source.st_gid) != 0) {
    int err = errno;
    Note("fchown", &dir, file.copy.name(), err);
    return DosCodeForErrno(err);
  }
  if ((mode & umask_) != 0 && sys::Fchmod(file.copy.fd(), mode) != 0) {
    int err = errno;
    Note("fchmod", &dir, file.copy.name(), err);
    return DosCodeForErrno(err);
  }
  return 0;
}

uint16_t PosixPlatform::CommitReplacement(Handle handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr || !file->replacement) return dos::kInvalidHandle;
  if (file->target_existed) {
    // A replacement of a file that was there: only a writable regular file.
    HostName target = paths_.FindEntry(*file->dir, file->leaf);
    if (uint16_t refusal = target.exists ? Refusal(target) : 0) {
      handles_.Release(handle);
      return refusal;
    }
  }
  uint16_t answer = 0;
  try {
    answer = transfer_.Commit(*file);
  } catch (const RunError&) {
    handles_.Release(handle);
    throw;
  }
  handles_.Release(handle);
  return answer;
}

void PosixPlatform::DiscardReplacement(Handle handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr || !file->replacement) return;
  transfer_.CopyFailed();
  handles_.Release(handle);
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
  // A file with fewer blocks than its size has holes, which the copy keeps.
  if (source->status.st_blocks * 512 < source->status.st_size) return CopySparse(*source, *copy);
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
      moved_any = true;
      continue;
    }
    // Nothing for a file that has more: a file system that moves nothing
    // this way, and the copy is made block by block; or a file cut short.
    if (moved == 0)
      return moved_any ? uint16_t{dos::kAccessDenied} : uint16_t{dos::kInvalidFunction};
    int err = errno;
    if (err == EINTR) continue;
    bool no_such_way = err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
    if (no_such_way && !moved_any) return dos::kInvalidFunction;
    Note("copy_file_range", copy->dir, copy->copy.name(), err);
    // A full disk is a copy that could not be completed.
    return IsFullDisk(err) ? uint16_t{dos::kAccessDenied} : DosCodeForErrno(err);
  }
  return 0;
}

// Each stretch of data is moved where it stands, and the copy is given its
// length at the end, so that no block is written for a hole.
uint16_t PosixPlatform::CopySparse(OpenFile& source, OpenFile& copy) {
  off_t size = source.status.st_size;
  off_t at = source.position;
  while (at < size) {
    off_t data = sys::Lseek(source.fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // Only a hole to the end.
    if (data < 0)
      return at == source.position ? uint16_t{dos::kInvalidFunction} : DosCodeForErrno(errno);
    off_t hole = sys::Lseek(source.fd, data, SEEK_HOLE);
    if (hole < 0) return DosCodeForErrno(errno);
    hole = std::min(hole, size);
    for (off64_t from = data, to = data; from < hole;) {
      ssize_t moved =
          sys::CopyFileRange(source.fd, &from, copy.fd, &to, static_cast<size_t>(hole - from));
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) {
        int err = moved < 0 ? errno : ENOSPC;
        Note("copy_file_range", copy.dir, copy.copy.name(), err);
        return IsFullDisk(err) ? uint16_t{dos::kAccessDenied} : DosCodeForErrno(err);
      }
    }
    at = hole;
  }
  if (sys::Ftruncate(copy.fd, size) != 0) {
    int err = errno;
    Note("ftruncate", copy.dir, copy.copy.name(), err);
    return IsFullDisk(err) ? uint16_t{dos::kAccessDenied} : DosCodeForErrno(err);
  }
  source.position = size;
  copy.position = size;
  return 0;
}

uint16_t PosixPlatform::Delete(const char* name) {
  uint16_t answer = 0;
  // The source of a copy this run made: no second lookup of its name.
  if (transfer_.DeleteSource(name, nullptr, answer)) return answer;
  if (transfer_.InHand(name, nullptr)) return transfer_.DeleteInHand();
  HostName found = paths_.Resolve(name);
  if (found.error != 0) return found.error;
  if (transfer_.DeleteSource(name, &found, answer)) return answer;
  if (transfer_.InHand(name, &found)) return transfer_.DeleteInHand();
  if (found.leaf.empty()) return dos::kAccessDenied;
  return DeleteOther(found);
}

uint16_t PosixPlatform::DeleteOther(const HostName& found) {
  struct stat now;
  if (sys::Fstatat(found.dir->fd, found.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    Note("fstatat", found, err);
    return DosCodeForErrno(err);
  }
  if (!S_ISREG(now.st_mode) || IsReadOnly(now)) {
    Note("delete", found, 0,
         S_ISLNK(now.st_mode) ? "a symbolic link, never followed" : "not a writable regular file");
    return dos::kAccessDenied;
  }
  if (sys::Unlinkat(found.dir->fd, found.leaf.c_str(), 0) != 0) {
    int err = errno;
    Note("unlinkat", found, err);
    return DosCodeForErrno(err);
  }
  paths_.NoteChange(*found.dir, {}, found.leaf);
  return 0;
}

}  // namespace msgshift
