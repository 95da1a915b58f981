// The transfer of a message: one transaction, owned here and nowhere else.
//
// The states of a message, and what moves it on (the platform's calls):
//
//   judged ─── the copy's open (deny write) ──▶ guarded: a read lease, or,
//     │          where the host grants none, the stability check
//     │     ─── the replacement made ──▶ claimed: renamed, within the netmail
//     │          directory and never replacing, to its move claim for hold
//     │          number N (hidden_names.h)
//     │     ─── the copy written, its commit ──▶ copied: a complete temporary
//     │          file in the hold directory
//     │     ─── the batch's end ──▶ placed: the temporaries and claims made
//     │          durable, each copy put in place without replacing, the hold
//     │          directory made durable
//     │     ─── the delete ──▶ released: the claim removed; the netmail
//     │          directory made durable at the batch's end
//     └─ the delete (KILL mode): guarded, claimed by its kill claim, checked
//        to be the judged file, removed
//
// A failed copy or commit, a failed barrier and a source changed meanwhile
// put every message not yet placed back under its name (or, when another
// file has that name now, under the first free number above the highest),
// and the temporary files go. A failed delete of a placed message takes its
// copy back. A run killed at any point leaves only names that the next
// run's recovery (recovery.h) settles.
//
// A batch holds the transfers of up to kBatchMessages messages (fewer where
// the process may not open two descriptors for each) or kBatchSeconds; where
// barriers cost nothing (a file system in memory), each message is placed at
// its commit and released at its delete.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/failure_note.h"
#include "host/handle_table.h"
#include "host/host_paths.h"
#include "host/temporary_file.h"
#include "platform/platform.h"

namespace msgshift {

// The barriers that end a batch cost more the larger the directories are
// (a journal commit writes every directory block the batch changed), so a
// run is best made of few batches: the bound in messages is about what a
// second brings on a disk, and the bound in time is what a sysop sees.
inline constexpr size_t kBatchMessages = 4096;
inline constexpr double kBatchSeconds = 1.0;
// A message of a batch holds two descriptors until the batch ends (the
// claimed message and its copy); these are left for everything else: the
// run's directories, locks, log and console, and what its caller left open.
inline constexpr rlim_t kDescriptorsBesideBatch = 256;

// How many messages a batch may hold under the descriptor limits `soft` and
// `hard`, and the soft limit to ask for that: raised towards the hard limit
// as far as kBatchMessages needs, never lowered.
struct BatchRoom {
  size_t messages = 1;
  rlim_t soft = 0;
};
BatchRoom BatchRoomFor(rlim_t soft, rlim_t hard);

using Diagnoser = std::function<void(const std::string& text)>;

class Transfer {
 public:
  Transfer(HostPaths& paths, FailureNote& failure, Diagnoser diagnose);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The message in hand: its open, closed by the run and kept for the copy
  // or the delete that may follow. The file's DOS name is taken over, and
  // by HoldClosed, for a file whose handle is released next, its leaf too.
  void Hold(OpenFile& file);
  void HoldClosed(OpenFile& file);
  bool InHand(std::string_view dos_name, const HostName* found) const;
  int hand_fd() const { return hand_.fd; }
  HostDir* hand_dir() const { return hand_.dir; }
  const std::string& hand_leaf() const { return hand_.leaf; }
  const struct stat& hand_status() const { return hand_.status; }
  // Ends the hand: its descriptor closed, a claim it still holds given back.
  void DropHand();

  // An open to judge a message whose times are younger than the quiet time
  // takes its lease at once: 0, or 5 when the host grants none.
  uint16_t JudgeYoung(OpenFile& file);
  // The copy's open with deny write: 0, 32 (sharing violation) or 5.
  uint16_t GuardForCopy();
  // Claims the message in hand for its move to the hold number whose digits
  // are `hold_digits`: 0, or the refusal. A netmail directory that cannot be
  // written leaves it unclaimed.
  uint16_t Claim(std::string_view hold_digits);
  // Whether the message in hand lies in a directory the run takes messages
  // from, where a claim can be made.
  bool InHandFromRunDirectory() const { return hand_.dir != nullptr && hand_.dir->links_refused; }
  // The copy of the message in hand was given up: the claim goes back.
  void CopyFailed();
  // The copy `file` is complete: 0 once it is placed or queued.
  uint16_t Commit(OpenFile& file);
  // The delete of the message in hand (KILL mode).
  uint16_t DeleteInHand();
  // The delete of a copied message's source: false when `dos_name` names
  // none; otherwise `answer` is the delete's.
  bool DeleteSource(const char* dos_name, const HostName* found, uint16_t& answer);

  // True when `leaf` in `dir` is taken by a copy not yet placed.
  bool Reserved(const HostDir& dir, std::string_view leaf) const;
  void set_batching(bool on) { batching_ = on; }
  // Whether a commit may hold a copy back until the batch's end.
  bool batching() const { return batching_; }
  // The directories are on a file system in memory, where nothing outlives
  // a power cut and a flush would only cost its call: none is made.
  void set_in_memory(bool on) { in_memory_ = on; }
  // Without a lease, a message changed this recently may still be being
  // written (tests shorten it).
  void set_quiet_seconds(time_t seconds) { quiet_seconds_ = seconds; }
  // Sets the count bound of a batch: at most `messages`, and no more than
  // the descriptors allow, the soft limit raised for them where it can be.
  void FitBatch(size_t messages = kBatchMessages);
  bool BatchDue() const;
  uint16_t EndBatch(BatchFailure& failure);
  // The process ends: the batch ended, the netmail directory durable.
  void Finish();

 private:
  // A message judged, guarded and claimed; its descriptor is owned here.
  struct Source {
    int fd = -1;
    HostDir* dir = nullptr;
    std::string leaf;
    std::string dos_name;
    struct stat status {};
    int lease_slot = -1;
    bool checked = false;  // No lease: the stability check stands in.
    std::string claim;     // Its hidden name while claimed.
  };
  struct Pending {
    Pending() = default;
    // The entry of the message `in_hand`, whose copy is `file`: each part
    // made from what it takes over, not made empty and then assigned.
    Pending(Source&& in_hand, OpenFile& file)
        : source(std::move(in_hand)),
          copy(std::move(file.copy)),
          hold(file.dir),
          hold_leaf(std::move(file.leaf)),
          replace(file.target_existed) {}

    Source source;
    TemporaryFile copy;
    HostDir* hold = nullptr;
    std::string hold_leaf;
    std::string target_dos;  // Held back by a batch: what its failure names.
    bool replace = false;
    bool placed = false;
    bool release_wanted = false;
    // A message that could not be claimed: the name in the hold directory
    // that says which copy its delete may take back, until the delete ends.
    std::string unclaimed_mark;
  };

  // Hold and HoldClosed but for the leaf.
  void TakeOver(OpenFile& file);
  uint16_t Unchanged(const Source& source, const struct stat* now);
  uint16_t SourceIntact(const Source& source);
  // Once the message is claimed, its claim has taken `claim_name` over.
  uint16_t ClaimAs(Source& source, std::string& claim_name);
  void PutBack(Source& source);
  void CloseSource(Source& source);
  // The room of the DOS name of an ended `source` given to the empty hand.
  void GiveRoomToHand(Source& source);
  int PlaceNow(Pending& entry);
  int PlaceAll(size_t& failed_at);
  int SyncPlaced(size_t first, size_t end, const std::vector<HostDir*>& holds);
  int Barrier(size_t first, size_t end);
  int BarrierByFile(size_t first, size_t end);
  uint16_t Release(Pending& entry);
  uint16_t ReleaseInBatch(Pending& entry);
  uint16_t UnclaimedDelete(Pending& entry);
  void TakeBack(Pending& entry);
  void MarkUnclaimed(Pending& entry);
  void DropMark(Pending& entry);
  void GiveBackFrom(size_t first);
  void Fail(const Pending& entry, bool deleting, BatchFailure& failure);
  void SyncNetmail();
  void NoteReserved(std::string_view hold_leaf);
  void ForgetReserved();
  // fsync, unless the files are in memory: the errno of a failure, else 0.
  int SyncIfDurable(int fd) const;

  HostPaths& paths_;
  FailureNote& failure_;
  Diagnoser diagnose_;
  Source hand_;
  // Where the name of a move's claim is made: the room of the claim of a
  // message that has moved comes back here.
  std::string claim_room_;
  std::vector<Pending> batch_;
  size_t batch_limit_ = kBatchMessages;
  // The hashes of the hold leaves of the copies held back, an open-addressing
  // set (0 an empty slot) at most half full: a leaf whose hash is not there
  // is taken by none of them (Reserved), without a look at each. Emptied
  // when the batch has ended; a hash left over costs a look, never a wrong
  // answer.
  std::vector<uint32_t> reserved_hashes_;
  size_t reserved_count_ = 0;
  bool reserved_overflow_ = false;  // Not all are there: each is looked at.
  double batch_started_ = 0;
  bool batching_ = false;  // Until the run's locks are held.
  bool in_memory_ = false;
  time_t quiet_seconds_ = 2;
  HostDir* netmail_dirty_ = nullptr;  // Changed since it was last made durable.
};

}  // namespace msgshift
