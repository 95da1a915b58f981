// Where a DOS name lies on the host: directory handles held for the run.
//
// The directory part of a DOS name is resolved once, component by component
// (an entry spelled exactly so wins, otherwise the one entry equal to it
// ignoring the case of the ASCII letters), and the directory it names is
// held open for the rest of the run: every
// later lookup of a name in it is a look into the index of its names, and
// every operation on the name is one *at call on the handle. Renaming or
// moving a directory on the way later does not change which directory the
// run works in.
//
// The index of a directory is read once (getdents64, with each entry's
// d_type) and kept right by the platform's own changes. Whether someone else
// changed the directory is asked with one fstat of the handle, at most once
// per message in hand (each open of a message begins a new "epoch"). A
// directory read in the tick of the file system's clock in which it last
// changed is "racy": a further change in that tick would not move its times,
// so it is read again at its next check.
//
// Once the platform itself has changed a directory, its times no longer
// tell another program's change from its own: one made just before ours, or
// just after it in the same tick, leaves the directory with the times of
// ours. From then on, until its names are read again, the answers the run
// acts on are asked of the directory by name, and the index is mended by
// what it says: whether a name the index does not hold has been made (a
// hold number found free, spelled as a copy would be committed: one
// fstatat). A name the index holds counts as in use without a call; a change by someone else under
// another spelling is not seen then, and the commit that never replaces an
// entry keeps that from costing a file.
//
// Whether an entry a search delivers is still there is always asked by
// name, whatever the directory's times say: the search step opens it, so
// that the open of the message that follows is that one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_names.h"
#include "host/name_index.h"

namespace msgshift {

// What tells that a directory changed: the same directory has the same
// device and inode, and every change to its entries moves its times.
struct DirStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};

  bool SameDirectory(const DirStamp& other) const {
    return device == other.device && inode == other.inode;
  }
  friend bool operator==(const DirStamp& a, const DirStamp& b);
};

DirStamp StampOf(const struct stat& status);

// `dir` and `name` joined by one slash.
std::string JoinHostPath(const std::string& dir, std::string_view name);

// A directory held for the run.
struct HostDir {
  int fd = -1;
  std::string path;  // The host path it was found by, for diagnostics only.
  DirStamp stamp;    // As its names were read or kept.
  NameIndex names;
  bool valid = false;
  bool racy = false;
  // A directory the run takes messages from or files them in (one it
  // locks, asks the access of or searches): a symbolic link in it is never
  // followed to a file. Elsewhere (the configuration file's directory, any
  // other) opens follow links.
  bool links_refused = false;
  // The platform changed it since its names were read: answers are asked
  // by name (see above).
  bool changed_by_us = false;
  uint64_t checked_epoch = 0;  // Fresh while the platform's epoch is at most this.
  // The name last asked by name, and in which epoch: asked once per message.
  std::string asked_name;
  uint64_t asked_epoch = 0;
  bool asked_exists = false;
  unsigned char asked_type = 0;
};

// In the netmail and hold directories no symbolic link is followed to a
// file; elsewhere (the configuration file, say, which sysops often link)
// opens follow links.
int LinkFlags(const HostDir& dir);
// Every open of a file in `dir` for reading: never waiting (a FIFO, a lease
// another process holds). O_NONBLOCK does nothing to the reads and writes
// of a regular file, so it is never cleared.
int ReadFlags(const HostDir& dir);
// The errnos with which an open refuses the entry itself rather than
// failing: a socket or a FIFO without a reader (ENXIO), a name already
// taken (EEXIST), a lease another program holds (EWOULDBLOCK). None is a
// critical condition.
bool OpenRefusesEntry(int err);

// One DOS name, found.
struct HostName {
  // 0 when the directory was found; 2 when the last component is missing or
  // ambiguous; 3 or another DOS code when the way to it is not there.
  uint16_t error = 0;
  HostDir* dir = nullptr;
  // The entry's own spelling, or when there is none the lower-case spelling
  // that a file created under this name gets. Empty for a name that is its
  // directory itself (a root, or a drive alone, or a name ending in a
  // separator).
  std::string leaf;
  bool exists = false;
  bool ambiguous = false;  // Two or more entries equal to it ignoring case.
  unsigned char type = 0;  // The entry's d_type from the directory read.

  std::string path() const;  // For diagnostics.
  // As a HostName made anew, the leaf keeping its room.
  void Clear() {
    error = 0;
    dir = nullptr;
    leaf.clear();
    exists = false;
    ambiguous = false;
    type = 0;
  }
};

class HostPaths {
 public:
  HostPaths() = default;
  ~HostPaths();
  HostPaths(const HostPaths&) = delete;
  HostPaths& operator=(const HostPaths&) = delete;

  HostName Resolve(std::string_view dos_name);
  // Resolve into `name`, whose leaf keeps its room: a lookup made for every
  // message moves and allocates no text.
  void ResolveInto(std::string_view dos_name, HostName& name);
  // The directory the DOS name `dos_dir` names as a whole (every component
  // a directory): held from then on. 0, or the DOS code for a missing or
  // unusable component (3).
  uint16_t ResolveDirectory(std::string_view dos_dir, HostDir*& dir);
  // One component in `dir`, from its index, checked fresh for this epoch.
  HostName FindEntry(HostDir& dir, std::string_view component);
  void FindEntryInto(HostDir& dir, std::string_view component, HostName& entry);

  // Gives the names (and types) of `dir` as they are now, in the host's
  // order: read afresh, unless nothing has changed it since its last read
  // (neither the platform nor, by its times, anyone else).
  uint16_t ReadDirectory(HostDir& dir, NameIndex::Snapshot& names);
  // Whether `entry`, which `listed` (a snapshot of the index of `dir`)
  // gave, is still an entry of `dir` (exact spelling): 0, or the
  // DOS code of a failing read of the directory. Where the index says of it
  // what a lookup would, it is not looked up. Asked by name, the entry
  // is opened for reading (ReadFlags), and that open, or how it failed, is
  // held for the open of it that follows in this epoch. An entry found
  // there is carried to the lookup of its name that follows in this
  // epoch, under any spelling, while nothing has changed and no other
  // entry is equal to it ignoring case: the open of a message a search
  // delivered looks nothing up again.
  uint16_t StillThere(HostDir& dir, const NameIndex::Snapshot& listed,
                      const NameIndex::Listed& entry, bool& there);
  // The entry a search step of `dir` carried, into `name` as FindEntry
  // finds it under its own name: false when none is carried to this epoch
  // (another entry opened since, a change, a new epoch). For the open of the
  // DOS name the step delivered, which the search itself recognises
  // (DirectorySearch::DeliveredFrom): nothing is looked up or compared again.
  bool ResolveCarried(HostDir& dir, HostName& name);
  // The open for reading a search step of this epoch made of `leaf` in
  // `dir`: true, with its descriptor (now the caller's) or, where it failed,
  // -1 and its errno. False when there is none.
  bool TakeOpenedEntry(const HostDir& dir, std::string_view leaf, int& fd, int& err);

  // A new message is in hand: every directory is asked again at its next use.
  void BeginEpoch() {
    ++epoch_;
    DropOpenedEntry();
  }
  // The platform's own change to the entries of `dir`: `added` and
  // `removed` are the names it made and took away (empty for none).
  void NoteChange(HostDir& dir, std::string_view added, std::string_view removed);

  uint64_t epoch() const { return epoch_; }
  // Counts the platform's own changes: an answer found since the last one,
  // in this epoch, still holds.
  uint64_t changes() const { return changes_; }

  // The host path of the DOS name, for what the sysop is told: found
  // without changing or holding anything, each component spelled as the
  // lookup finds it (a held directory as it was found), one not found as it
  // is written, and a last one that is not there as a file made under it
  // would be spelled (lower case). A relative name is given from
  // `working_dir` when that is not empty.
  std::string HostPathOf(std::string_view dos_name, const std::string& working_dir);
  // Why the directory the DOS name `dos_dir` names cannot be found, as the
  // words that follow its name: "does not exist", "is not a directory",
  // "is not found: two entries in "/x" differ only in case ("Hold",
  // "hold")", or for an earlier component "does not exist: " and the words
  // for that one. Empty when it is found now.
  std::string WhyNotFound(std::string_view dos_dir, const std::string& working_dir);

 private:
  // The directory the DOS text `dos_dir` was resolved to before, or null.
  HostDir* KnownDirectory(std::string_view dos_dir) const;
  // A name that is its directory itself (see HostName::leaf).
  void ResolveItself(std::string_view dos_name, HostName& name);
  // Up to date for this epoch; error set when `dir` cannot be read.
  uint16_t Refresh(HostDir& dir);
  uint16_t Fill(HostDir& dir);
  // Whether the index of `dir` is still what its last read gave, in the
  // order read: the platform has not changed it, and its times say that
  // no one else has (one fstat).
  bool UnchangedSinceRead(HostDir& dir);
  // Whether the entry spelled `leaf`, which the index of `dir` does not
  // hold under any spelling, is in `dir` now, and its type: asked of the
  // directory (once per epoch and name), and the index is mended to agree.
  // 0, or the DOS code of a failing ask.
  uint16_t AskByName(HostDir& dir, const std::string& leaf, bool& exists, unsigned char& type);
  // The directory that the first `count` components of `path` name.
  uint16_t Walk(const DosPath& path, size_t count, HostDir*& dir);
  // Opens `leaf` in `dir` as a search step asks whether it is still there;
  // the byte after `leaf` is a zero.
  uint16_t OpenEntry(HostDir& dir, std::string_view leaf, bool& there);
  void DropOpenedEntry();

  // A lookup made read-only (HostPathOf, WhyNotFound).
  struct Look;
  Look LookReadOnly(std::string_view dos_name);
  void LookInto(Look& look, int& fd, const DosPath& path, size_t from);
  void LookAtLast(Look& look, int fd, std::string_view last);

  // An entry a search step opened, until its message is opened. Its leaf
  // keeps its room from one entry to the next.
  struct OpenedEntry {
    const HostDir* dir = nullptr;  // None when null.
    std::string leaf;
    int fd = -1;
    int err = 0;  // The errno of an open that failed.
  };

  struct Known {
    std::string dos_dir;  // The DOS text of the directory part, as given.
    HostDir* dir;
  };
  std::vector<std::unique_ptr<HostDir>> dirs_;
  std::vector<Known> known_;
  uint64_t epoch_ = 1;
  uint64_t changes_ = 0;
  OpenedEntry opened_;
  // The entry a search step found there last, for the lookup that follows.
  // Its leaf is the one the step opened (opened_.leaf), which keeps it after
  // the open of the message took the descriptor; none is carried once
  // another entry is opened.
  struct CarriedEntry {
    const HostDir* dir = nullptr;  // None when null.
    unsigned char type = 0;
    uint64_t epoch = 0;
    uint64_t changes = 0;
  };
  CarriedEntry carried_;
  bool Carries(const HostDir& dir) const {
    return carried_.dir == &dir && carried_.epoch == epoch_ && carried_.changes == changes_;
  }
  void FillFromCarried(HostDir& dir, HostName& name) const;
  std::vector<char> buffer_;  // For getdents64.
};

}  // namespace msgshift
