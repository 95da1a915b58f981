#include "host/transfer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "host/file_status.h"
#include "host/hidden_names.h"
#include "host/host_errors.h"
#include "host/leases.h"
#include "host/name_index.h"
#include "host/no_replace.h"
#include "host/recovery.h"
#include "host/system_calls.h"

namespace msgshift {

namespace {

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// fsync, where the file system offers it: one without it is as durable as
// it can be made. The errno of a failure, else 0.
int Sync(int fd) {
  if (sys::Fsync(fd) == 0) return 0;
  int err = errno;
  return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP ? 0 : err;
}

bool Younger(const timespec& time, const timespec& bound) {
  return time.tv_sec > bound.tv_sec ||
         (time.tv_sec == bound.tv_sec && time.tv_nsec > bound.tv_nsec);
}

// Whether two DOS names of one length end in the same eight bytes (or are
// shorter): names of one directory differ in their last part, so another
// message's name is told from the hand's without comparing the path before it.
bool EndsAlike(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() < sizeof(uint64_t)) return true;
  return std::memcmp(a.data() + a.size() - sizeof(uint64_t), b.data() + b.size() - sizeof(uint64_t),
                     sizeof(uint64_t)) == 0;
}

// The DOS code of a failed step, once everything it leaves has been put
// right: a critical errno is raised only now.
uint16_t CodeOf(int err) {
  if (err == EEXIST) return dos::kAccessDenied;
  return DosCodeForErrno(err);
}

}  // namespace

static_assert(kMaxLeases > kBatchMessages, "every message of a batch can hold its lease");

BatchRoom BatchRoomFor(rlim_t soft, rlim_t hard) {
  constexpr rlim_t kWanted = 2 * kBatchMessages + kDescriptorsBesideBatch;
  BatchRoom room;
  room.soft = soft >= kWanted ? soft : std::max(soft, std::min(hard, kWanted));
  rlim_t usable =
      room.soft > kDescriptorsBesideBatch ? (room.soft - kDescriptorsBesideBatch) / 2 : 0;
  room.messages = static_cast<size_t>(std::clamp<rlim_t>(usable, 1, kBatchMessages));
  return room;
}

Transfer::Transfer(HostPaths& paths, FailureNote& failure, Diagnoser diagnose)
    : paths_(paths), failure_(failure), diagnose_(std::move(diagnose)) {
  // A message placed at its commit waits here only for its delete.
  batch_.reserve(2);
}

void Transfer::FitBatch(size_t messages) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = limit.rlim_max = 1024;
  BatchRoom room = BatchRoomFor(limit.rlim_cur, limit.rlim_max);
  if (room.soft > limit.rlim_cur) {
    rlimit raised{room.soft, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) room = BatchRoomFor(limit.rlim_cur, limit.rlim_cur);
  }
  batch_limit_ = std::max<size_t>(1, std::min(messages, room.messages));
  // A batch never grows its room: no entry is moved to make more.
  batch_.reserve(batch_limit_);
}

Transfer::~Transfer() {
  try {
    Finish();
  } catch (...) {
    // The process is ending; recovery settles what could not be finished.
  }
}

void Transfer::Hold(OpenFile& file) {
  TakeOver(file);
  hand_.leaf = file.leaf;
}

void Transfer::HoldClosed(OpenFile& file) {
  TakeOver(file);
  hand_.leaf = std::move(file.leaf);
}

void Transfer::TakeOver(OpenFile& file) {
  // A hand without a descriptor has been reset already (DropHand).
  if (hand_.fd >= 0) DropHand();
  hand_.fd = file.fd;
  hand_.dir = file.dir;
  // The file's DOS name is needed no more once its message is in hand.
  hand_.dos_name.swap(file.dos_name);
  hand_.status = file.status;
  hand_.lease_slot = file.lease_slot;
  file.lease_slot = -1;
}

bool Transfer::InHand(std::string_view dos_name, const HostName* found) const {
  if (hand_.fd < 0) return false;
  if (EndsAlike(hand_.dos_name, dos_name) && SameText(hand_.dos_name, dos_name)) return true;
  return found != nullptr && found->error == 0 && found->dir == hand_.dir &&
         found->leaf == hand_.leaf;
}

void Transfer::DropHand() {
  if (!hand_.claim.empty()) PutBack(hand_);
  CloseSource(hand_);
  // Reset in place: the texts keep their room for the next message.
  hand_.dir = nullptr;
  hand_.leaf.clear();
  hand_.dos_name.clear();
  hand_.checked = false;
}

void Transfer::GiveRoomToHand(Source& source) {
  // A leaf is a short name: only the DOS name has room worth keeping here
  // (a claim's goes back to claim_room_).
  hand_.dos_name = std::move(source.dos_name);
  hand_.dos_name.clear();
}

void Transfer::CloseSource(Source& source) {
  DropLease(source.lease_slot);
  source.lease_slot = -1;
  if (source.fd >= 0) sys::Close(source.fd);  // The lease goes with the descriptor.
  source.fd = -1;
}

uint16_t Transfer::JudgeYoung(OpenFile& file) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec quiet_since{now.tv_sec - quiet_seconds_, now.tv_nsec};
  if (!Younger(file.status.st_mtim, quiet_since) && !Younger(file.status.st_ctim, quiet_since)) {
    return 0;
  }
  LeaseResult lease = TakeLease(file.fd);
  if (lease.answer == LeaseAnswer::kHeld) file.lease_slot = lease.slot;
  if (lease.answer == LeaseAnswer::kFailed) RaiseIfCritical(lease.err);
  // A writer holding it open now is met by the copy's own lease.
  if (lease.answer != LeaseAnswer::kNoLeaseHere) return 0;
  failure_.Note("open", file.dir, file.leaf, 0,
                "changed less than two seconds ago, and no lease can guard it: left for a "
                "later run");
  return dos::kAccessDenied;
}

uint16_t Transfer::GuardForCopy() {
  if (hand_.lease_slot >= 0 || hand_.checked) return SourceIntact(hand_);
  LeaseResult lease = TakeLease(hand_.fd);
  switch (lease.answer) {
    case LeaseAnswer::kHeld:
      hand_.lease_slot = lease.slot;
      return 0;
    case LeaseAnswer::kWriterOpen:
      failure_.Note("fcntl F_SETLEASE", hand_.dir, hand_.leaf, lease.err,
                    "another program holds it open for writing");
      return dos::kSharingViolation;
    case LeaseAnswer::kFailed:
      failure_.Note("fcntl F_SETLEASE", hand_.dir, hand_.leaf, lease.err);
      return DosCodeForErrno(lease.err);
    case LeaseAnswer::kNoLeaseHere:
      break;
  }
  hand_.checked = true;
  return Unchanged(hand_, nullptr);
}

uint16_t Transfer::Unchanged(const Source& source, const struct stat* now) {
  struct stat seen;
  if (now == nullptr) {
    if (sys::Fstat(source.fd, &seen) != 0) {
      int err = errno;
      failure_.Note("fstat", source.dir, source.leaf, err);
      return DosCodeForErrno(err);
    }
    now = &seen;
  }
  if (SameFile(*now, source.status, true)) return 0;
  if (now->st_dev != source.status.st_dev || now->st_ino != source.status.st_ino) {
    failure_.Note("claim", source.dir, source.leaf, 0, "the name is another file now");
    return dos::kAccessDenied;
  }
  failure_.Note("copy", source.dir, source.leaf, 0, "changed by another program");
  return dos::kSharingViolation;
}

uint16_t Transfer::SourceIntact(const Source& source) {
  if (LeaseBroken(source.lease_slot)) {
    failure_.Note("copy", source.dir, source.leaf, 0,
                  "another program opened the message for writing");
    return dos::kSharingViolation;
  }
  return source.checked ? Unchanged(source, nullptr) : 0;
}

uint16_t Transfer::Claim(std::string_view hold_digits) {
  WriteMoveClaimName(hold_digits, hand_.leaf, claim_room_);
  return ClaimAs(hand_, claim_room_);
}

// The claim takes the name away in one rename; what is checked is what the
// name held at that instant, so a file renamed over the message since it
// was judged is seen, and goes back under its name.
uint16_t Transfer::ClaimAs(Source& source, std::string& claim_name) {
  HostDir& dir = *source.dir;
  // Without a lease the change time is compared just before the rename,
  // which moves it: a change of the mode alone is seen too.
  if (source.checked) {
    if (uint16_t changed = Unchanged(source, nullptr)) return changed;
  }
  if (int err = RenameNoReplace(dir.fd, source.leaf.c_str(), dir.fd, claim_name.c_str())) {
    failure_.Note("renameat2", &dir, source.leaf + " to " + claim_name, err);
    // A netmail directory that cannot be written: the move goes on
    // unclaimed, and its delete fails as the directory refuses it.
    if (err == EACCES || err == EPERM) return 0;
    return CodeOf(err);
  }
  paths_.NoteChange(dir, {}, source.leaf);
  source.claim = std::move(claim_name);
  const std::string& claim = source.claim;
  netmail_dirty_ = &dir;
  struct stat now;
  if (sys::Fstatat(dir.fd, claim.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    failure_.Note("fstatat", &dir, claim, err);
    PutBack(source);
    return CodeOf(err);
  }
  // The rename itself moved the change time: the check compares the rest,
  // and the claimed file's own time is what later checks compare with.
  timespec claimed_change = now.st_ctim;
  now.st_ctim = source.status.st_ctim;
  uint16_t answer = source.checked ? Unchanged(source, &now) : 0;
  if (answer == 0 && (now.st_dev != source.status.st_dev || now.st_ino != source.status.st_ino)) {
    failure_.Note("claim", &dir, source.leaf, 0, "the name is another file now");
    answer = dos::kAccessDenied;
  }
  source.status.st_ctim = claimed_change;
  if (answer == 0) answer = SourceIntact(source);
  if (answer != 0) {
    PutBack(source);
    return answer;
  }
  return 0;
}

void Transfer::PutBack(Source& source) {
  if (source.claim.empty()) return;
  HostDir& dir = *source.dir;
  std::string restored;
  std::string saved = failure_.text();
  int err = RestoreClaim(paths_, dir, source.claim, source.leaf, restored);
  failure_.Set(saved);  // What the sysop is told is why the transfer failed.
  if (err != 0) {
    diagnose_("could not put " + source.leaf + " back in " + dir.path + " (" + strerror(err) +
              "): it stays there as " + source.claim + ", which the next run puts back");
  } else {
    if (restored != source.leaf) {
      diagnose_("another file took the name " + source.leaf + " in " + dir.path +
                " meanwhile: the message is back there as " + restored);
    }
  }
  source.claim.clear();
}

void Transfer::CopyFailed() {
  PutBack(hand_);
}

uint16_t Transfer::Commit(OpenFile& file) {
  if (!file.has_source || hand_.fd < 0) {
    Pending entry;
    entry.copy = std::move(file.copy);
    entry.hold = file.dir;
    entry.hold_leaf = std::move(file.leaf);
    entry.replace = file.target_existed;
    int err = PlaceNow(entry);
    entry.copy.Discard();
    return err == 0 ? 0 : CodeOf(err);
  }
  if (uint16_t changed = SourceIntact(hand_)) {
    CopyFailed();
    return changed;
  }
  // Only a batch that holds copies back is timed (BatchDue).
  if (batch_.empty() && batching_) batch_started_ = MonotonicSeconds();
  // The hand's texts go to the new entry, and their room comes back to the
  // hand when it ends (GiveRoomToHand). The handle goes with the commit: its
  // texts are not needed any more.
  Pending& placed = batch_.emplace_back(std::move(hand_), file);
  hand_.fd = -1;
  hand_.lease_slot = -1;
  hand_.claim.clear();
  DropHand();
  if (batching_ && !placed.source.claim.empty() && !placed.replace) {
    placed.target_dos = file.dos_name;  // What a batch that fails names.
    NoteReserved(placed.hold_leaf);
    return 0;
  }
  if (placed.source.claim.empty() && placed.source.dir->links_refused) MarkUnclaimed(placed);
  int err = PlaceNow(placed);
  if (err == 0) return 0;
  DropMark(placed);
  PutBack(placed.source);
  CloseSource(placed.source);
  batch_.pop_back();
  return CodeOf(err);
}

// One copy made durable and put in place at once: the errno of a failure,
// with the copy not in place.
int Transfer::PlaceNow(Pending& entry) {
  HostDir& hold = *entry.hold;
  if (int err = SyncIfDurable(entry.copy.fd())) {
    failure_.Note("fsync", &hold, entry.copy.name(), err);
    return err;
  }
  if (int err = entry.copy.Place(entry.hold_leaf, entry.replace)) {
    failure_.Note("renameat2", &hold, std::string(entry.copy.name()) + " to " + entry.hold_leaf,
                  err);
    return err;
  }
  paths_.NoteChange(hold, entry.replace ? std::string_view() : entry.hold_leaf, {});
  entry.placed = true;
  if (int err = SyncIfDurable(hold.fd)) {
    failure_.Note("fsync", &hold, ".", err);
    // The new entry may not outlive a power cut: the copy is not complete.
    TakeBack(entry);
    return err;
  }
  return 0;
}

bool Transfer::DeleteSource(const char* dos_name, const HostName* found, uint16_t& answer) {
  // The message deleted is the one copied last, as a rule: looked for from
  // the batch's end. A DOS name held came from a call's own, so it holds no
  // zero: compared in one pass, without measuring the name asked first.
  size_t index = batch_.size();
  bool its_entry = false;
  while (index > 0 && !its_entry) {
    const Source& source = batch_[--index].source;
    if (batch_[index].release_wanted || source.fd < 0) continue;
    its_entry = std::strcmp(source.dos_name.c_str(), dos_name) == 0 ||
                (found != nullptr && found->dir == source.dir && found->leaf == source.leaf);
  }
  if (!its_entry) return false;
  Pending& entry = batch_[index];
  if (!entry.placed) {
    entry.release_wanted = true;  // At the batch's end.
    answer = 0;
    return true;
  }
  answer = entry.source.claim.empty() ? UnclaimedDelete(entry) : Release(entry);
  DropMark(entry);
  CloseSource(entry.source);
  if (hand_.fd < 0) GiveRoomToHand(entry.source);
  // The claim's room is what the next one is made in.
  if (entry.source.claim.empty()) claim_room_ = std::move(entry.source.claim);
  batch_.erase(batch_.begin() + static_cast<long>(index));
  return true;
}

// The claim of a placed copy's message removed: the message has moved.
uint16_t Transfer::Release(Pending& entry) {
  Source& source = entry.source;
  uint16_t answer = SourceIntact(source);
  int err = 0;
  if (answer == 0 && sys::Unlinkat(source.dir->fd, source.claim.c_str(), 0) != 0) {
    err = errno;
    failure_.Note("unlinkat", source.dir, source.claim, err);
  }
  if (answer == 0 && err == 0) {
    source.claim.clear();
    netmail_dirty_ = source.dir;
    return 0;
  }
  TakeBack(entry);
  PutBack(source);
  return err != 0 ? CodeOf(err) : answer;
}

// A message that could not be claimed: deleted by its name, if that is
// still the file judged.
uint16_t Transfer::UnclaimedDelete(Pending& entry) {
  Source& source = entry.source;
  struct stat now;
  uint16_t answer = 0;
  int err = 0;
  if (sys::Fstatat(source.dir->fd, source.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    failure_.Note("fstatat", source.dir, source.leaf, err);
  } else if ((answer = Unchanged(source, &now)) == 0 && IsReadOnly(now)) {
    answer = dos::kAccessDenied;
  }
  if (err == 0 && answer == 0 && sys::Unlinkat(source.dir->fd, source.leaf.c_str(), 0) != 0) {
    err = errno;
    failure_.Note("unlinkat", source.dir, source.leaf, err);
  }
  if (err == 0 && answer == 0) {
    paths_.NoteChange(*source.dir, {}, source.leaf);
    netmail_dirty_ = source.dir;
    return 0;
  }
  TakeBack(entry);
  return err != 0 ? CodeOf(err) : answer;
}

// A copy put in place for a message that could not be claimed is marked
// in the hold directory until its delete has ended: a run killed in
// between leaves the mark, and the next run takes the copy back if the
// message is still where it was (recovery.h).
void Transfer::MarkUnclaimed(Pending& entry) {
  int32_t number = HoldNumberOf(entry.hold_leaf);
  if (number == 0) return;
  std::string mark = UnclaimedCopyName(number, entry.source.leaf);
  int fd = sys::Openat(entry.hold->fd, mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // Without the mark, only a kill right now could leave both.
  sys::Close(fd);
  entry.unclaimed_mark = std::move(mark);
}

void Transfer::DropMark(Pending& entry) {
  if (entry.unclaimed_mark.empty()) return;
  sys::Unlinkat(entry.hold->fd, entry.unclaimed_mark.c_str(), 0);
  entry.unclaimed_mark.clear();
}

// Removes a placed copy again, if its name still holds that copy.
void Transfer::TakeBack(Pending& entry) {
  if (!entry.placed || !entry.copy.open()) return;
  HostDir& hold = *entry.hold;
  struct stat made, now;
  bool ours = sys::Fstat(entry.copy.fd(), &made) == 0 &&
              sys::Fstatat(hold.fd, entry.hold_leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
              made.st_dev == now.st_dev && made.st_ino == now.st_ino;
  std::string saved = failure_.text();
  if (ours && sys::Unlinkat(hold.fd, entry.hold_leaf.c_str(), 0) == 0) {
    paths_.NoteChange(hold, {}, entry.hold_leaf);
    SyncIfDurable(hold.fd);
  }
  failure_.Set(saved);  // Why the delete failed is what the sysop is told.
  entry.placed = false;
  entry.copy.Discard();
}

uint16_t Transfer::DeleteInHand() {
  if (hand_.lease_slot < 0 && !hand_.checked) {
    LeaseResult lease = TakeLease(hand_.fd);
    if (lease.answer == LeaseAnswer::kWriterOpen) {
      failure_.Note("fcntl F_SETLEASE", hand_.dir, hand_.leaf, lease.err,
                    "another program holds it open for writing");
      return dos::kAccessDenied;
    }
    if (lease.answer == LeaseAnswer::kFailed) {
      failure_.Note("fcntl F_SETLEASE", hand_.dir, hand_.leaf, lease.err);
      return DosCodeForErrno(lease.err);
    }
    hand_.lease_slot = lease.slot;
    hand_.checked = lease.answer == LeaseAnswer::kNoLeaseHere;
  }
  if (IsReadOnly(hand_.status)) {
    failure_.Note("delete", hand_.dir, hand_.leaf, 0, "read-only by its mode bits");
    return dos::kAccessDenied;
  }
  std::string claim_name = KillClaimName(hand_.leaf);
  if (uint16_t refused = ClaimAs(hand_, claim_name)) return refused;
  if (hand_.claim.empty()) return dos::kAccessDenied;  // The directory refused the claim.
  if (sys::Unlinkat(hand_.dir->fd, hand_.claim.c_str(), 0) != 0) {
    int err = errno;
    failure_.Note("unlinkat", hand_.dir, hand_.claim, err);
    PutBack(hand_);
    return CodeOf(err);
  }
  hand_.claim.clear();
  DropHand();
  return 0;
}

int Transfer::SyncIfDurable(int fd) const {
  return in_memory_ ? 0 : Sync(fd);
}

namespace {

size_t ReservedSetFor(size_t messages) {
  size_t size = 16;
  while (size < 2 * messages) size *= 2;
  return size;
}

// The hash a leaf is kept under: never 0, the empty slot.
uint32_t ReservedHashOf(std::string_view leaf) {
  uint32_t hash = NameIndex::HashIgnoringCase(leaf);
  return hash != 0 ? hash : 1;
}

}  // namespace

void Transfer::NoteReserved(std::string_view hold_leaf) {
  if (reserved_hashes_.empty()) reserved_hashes_.assign(ReservedSetFor(batch_limit_), 0);
  if (2 * (reserved_count_ + 1) > reserved_hashes_.size()) {
    reserved_overflow_ = true;
    return;
  }
  uint32_t hash = ReservedHashOf(hold_leaf);
  size_t mask = reserved_hashes_.size() - 1;
  size_t slot = hash & mask;
  while (reserved_hashes_[slot] != 0 && reserved_hashes_[slot] != hash) slot = (slot + 1) & mask;
  if (reserved_hashes_[slot] == 0) ++reserved_count_;
  reserved_hashes_[slot] = hash;
}

void Transfer::ForgetReserved() {
  if (reserved_count_ != 0) std::fill(reserved_hashes_.begin(), reserved_hashes_.end(), 0);
  reserved_count_ = 0;
  reserved_overflow_ = false;
}

bool Transfer::Reserved(const HostDir& dir, std::string_view leaf) const {
  if (!reserved_overflow_) {
    if (reserved_count_ == 0) return false;
    uint32_t hash = ReservedHashOf(leaf);
    size_t mask = reserved_hashes_.size() - 1;
    size_t slot = hash & mask;
    while (reserved_hashes_[slot] != hash) {
      if (reserved_hashes_[slot] == 0) return false;
      slot = (slot + 1) & mask;
    }
  }
  // The copy reserved last is the likeliest: looked for from the batch's end.
  for (auto entry = batch_.rbegin(); entry != batch_.rend(); ++entry) {
    if (!entry->placed && entry->hold == &dir && EqualIgnoringAsciiCase(entry->hold_leaf, leaf)) {
      return true;
    }
  }
  return false;
}

bool Transfer::BatchDue() const {
  if (batch_.empty() || batch_.back().placed) return false;
  return batch_.size() >= batch_limit_ || MonotonicSeconds() - batch_started_ >= kBatchSeconds;
}

void Transfer::SyncNetmail() {
  if (netmail_dirty_ == nullptr) return;
  HostDir* dir = std::exchange(netmail_dirty_, nullptr);
  if (int err = SyncIfDurable(dir->fd)) {
    diagnose_("the netmail directory " + dir->path + " could not be made durable (" +
              strerror(err) + "); the next run settles what a power cut may bring back");
  }
}

void Transfer::Finish() {
  BatchFailure failure;
  if (EndBatch(failure) != 0) {
    diagnose_("the last transfers could not be completed: " + failure_.Take() +
              "; their messages stay where they were");
  }
  DropHand();
  SyncNetmail();
}

}  // namespace msgshift
