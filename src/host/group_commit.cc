// The end of a batch of transfers: their copies made durable together with
// one barrier for each file system, put in place, and their messages
// released.
#include <cerrno>
#include <vector>

#include "base/run_error.h"
#include "host/host_errors.h"
#include "host/system_calls.h"
#include "host/transfer.h"

namespace msgshift {

namespace {

// Adds `dir` to `dirs` unless it is there already.
void AddOnce(std::vector<HostDir*>& dirs, HostDir* dir) {
  for (const HostDir* seen : dirs) {
    if (seen == dir) return;
  }
  dirs.push_back(dir);
}

// Adds `dir` unless a directory of its file system is there already.
void AddFileSystemOnce(std::vector<HostDir*>& dirs, HostDir* dir) {
  for (const HostDir* seen : dirs) {
    if (seen == dir || seen->stamp.device == dir->stamp.device) return;
  }
  dirs.push_back(dir);
}

}  // namespace

uint16_t Transfer::EndBatch(BatchFailure& failure) {
  size_t end = batch_.size();
  size_t failed_at = end;
  uint16_t answer = 0;
  for (size_t i = 0; i < end && failed_at == end; ++i) {
    if (batch_[i].placed) continue;
    if (uint16_t changed = SourceIntact(batch_[i].source)) {
      failed_at = i;
      answer = changed;
    }
  }
  if (int err = PlaceAll(failed_at)) answer = err == EEXIST ? dos::kAccessDenied : DosCodeOf(err);
  if (failed_at < end) {
    Fail(batch_[failed_at], false, failure);
    GiveBackFrom(failed_at);
  }
  for (size_t i = 0; i < failed_at; ++i) {
    Pending& entry = batch_[i];
    DropMark(entry);
    if (!entry.release_wanted) {
      PutBack(entry.source);  // Copied and never deleted: it stays too.
    } else if (uint16_t refused = ReleaseInBatch(entry); refused != 0 && answer == 0) {
      answer = refused;
      Fail(entry, true, failure);
    }
    CloseSource(entry.source);
  }
  batch_.clear();
  ForgetReserved();
  SyncNetmail();
  return answer;
}

// A release that fails is reported as the batch's failure, even a critical
// one: the batch's other messages are settled first either way.
uint16_t Transfer::ReleaseInBatch(Pending& entry) {
  try {
    return Release(entry);
  } catch (const RunError&) {
    return dos::kAccessDenied;
  }
}

// Every copy before `failed_at` made durable and put in place: 0, or the
// errno of the step that failed, `failed_at` then the first not in place.
int Transfer::PlaceAll(size_t& failed_at) {
  size_t first = 0;
  while (first < failed_at && batch_[first].placed) ++first;
  if (first == failed_at) return 0;
  if (int err = Barrier(first, failed_at)) {
    failed_at = first;
    return err;
  }
  std::vector<HostDir*> holds;
  for (size_t i = first; i < failed_at; ++i) {
    Pending& entry = batch_[i];
    if (int err = entry.copy.Place(entry.hold_leaf, entry.replace)) {
      failure_.Note("renameat2", entry.hold,
                    std::string(entry.copy.name()) + " to " + entry.hold_leaf, err);
      if (int synced = SyncPlaced(first, i, holds)) return synced;
      failed_at = i;
      return err;
    }
    paths_.NoteChange(*entry.hold, entry.replace ? std::string_view() : entry.hold_leaf, {});
    entry.placed = true;
    AddOnce(holds, entry.hold);
  }
  if (int err = SyncPlaced(first, failed_at, holds)) {
    failed_at = first;
    return err;
  }
  return 0;
}

// The hold directories the copies from `first` to `end` were put in made
// durable; where that fails, those copies are taken back.
int Transfer::SyncPlaced(size_t first, size_t end, const std::vector<HostDir*>& holds) {
  for (HostDir* hold : holds) {
    if (int err = SyncIfDurable(hold->fd)) {
      failure_.Note("fsync", hold, ".", err);
      for (size_t i = first; i < end; ++i) TakeBack(batch_[i]);
      return err;
    }
  }
  return 0;
}

// The temporary files and the claims from `first` to `end` made durable
// together: one syncfs for each file system they are on, or, where the host
// has none, an fsync of each.
int Transfer::Barrier(size_t first, size_t end) {
  std::vector<HostDir*> dirs;
  for (size_t i = first; i < end; ++i) {
    for (HostDir* dir : {batch_[i].hold, batch_[i].source.dir}) {
      AddFileSystemOnce(dirs, dir);
    }
  }
  for (HostDir* dir : dirs) {
    if (sys::Syncfs(dir->fd) == 0) continue;
    int err = errno;
    if (err != ENOSYS) {
      failure_.Note("syncfs", dir, ".", err);
      return err;
    }
    return BarrierByFile(first, end);
  }
  return 0;
}

int Transfer::BarrierByFile(size_t first, size_t end) {
  std::vector<HostDir*> dirs;
  for (size_t i = first; i < end; ++i) {
    if (int err = SyncIfDurable(batch_[i].copy.fd())) {
      failure_.Note("fsync", batch_[i].hold, batch_[i].copy.name(), err);
      return err;
    }
    AddOnce(dirs, batch_[i].source.dir);
  }
  for (HostDir* dir : dirs) {
    if (int err = SyncIfDurable(dir->fd)) {
      failure_.Note("fsync", dir, ".", err);
      return err;
    }
  }
  return 0;
}

void Transfer::GiveBackFrom(size_t first) {
  for (size_t i = first; i < batch_.size(); ++i) {
    Pending& entry = batch_[i];
    TakeBack(entry);
    DropMark(entry);
    PutBack(entry.source);
    CloseSource(entry.source);
    entry.copy.Discard();
  }
}

void Transfer::Fail(const Pending& entry, bool deleting, BatchFailure& failure) {
  failure.source = entry.source.dos_name;
  failure.target = entry.target_dos;
  failure.deleting = deleting;
}

}  // namespace msgshift
