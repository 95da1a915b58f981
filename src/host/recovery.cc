/*
 * Settles one directory at a time: its hidden names are gathered first, then each is handled by
 * its parsed kind, being removed, put back under a visible name, used to take back a copy, or left
 * alone. A move claim goes only when a comparison with its numbered copy in hold succeeds; any
 * doubt there puts the message back. RestoreClaim is also open to other callers. Each rename or
 * unlink that succeeds is told to HostPaths, through which the later lookups go.
 */
#include "host/recovery.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "host/file_status.h"
#include "host/hidden_names.h"
#include "host/no_replace.h"
#include "host/system_calls.h"

namespace msgshift {

namespace {

// The names of `dir` that the host made, with what each is, read by the
// run's own directory reader and in full before anything is changed. A
// directory that cannot be read has none, unless a critical condition
// stops the run.
std::vector<std::pair<std::string, HiddenName>> HiddenNamesIn(HostPaths& paths, HostDir& dir) {
  std::vector<std::pair<std::string, HiddenName>> hidden;
  NameIndex::Snapshot snapshot;
  if (paths.ReadDirectory(dir, snapshot) != 0) return hidden;
  // Every name the host makes is a hidden one.
  size_t index = 0;
  std::string_view name;
  while (snapshot.NextHidden(index, name)) {
    HiddenName parsed = ParseHiddenName(name);
    // The result holds a string of its own for each name, so it does not depend on the snapshot,
    // which ends with this function.
    if (parsed.kind != HiddenKind::kNone) hidden.emplace_back(name, std::move(parsed));
  }
  return hidden;
}

// The message number a name carries: digits first, then ".MSG" in any case.
long NumberOf(std::string_view name) {
  size_t digits = 0;
  long number = 0;
  // Stopping at nine digits keeps the number below 1,000,000,000, so it cannot overflow even a
  // 32-bit long. "0042.MSG" gives 42; ".msg" and "readme.txt" give 0.
  while (digits < name.size() && digits < 9 && name[digits] >= '0' && name[digits] <= '9') {
    number = number * 10 + (name[digits++] - '0');
  }
  // The length test also keeps size() - 4 below from wrapping around.
  if (digits == 0 || name.size() < 4) return 0;
  return EqualIgnoringAsciiCase(name.substr(name.size() - 4), ".msg") ? number : 0;
}

// Gives 0 for a directory that is unreadable or has no numbered name, so that RestoreClaim then
// starts at 1.
long HighestNumberIn(HostPaths& paths, HostDir& dir) {
  long highest = 0;
  NameIndex::Snapshot snapshot;
  if (paths.ReadDirectory(dir, snapshot) != 0) return highest;
  size_t position = 0;
  std::string_view name;
  while (snapshot.Next(position, name)) highest = std::max(highest, NumberOf(name));
  return highest;
}

// A symbolic link is judged as itself and not by its target, and a failed look counts as not
// regular, so that Settle leaves the name alone.
bool IsRegular(int dir_fd, const std::string& name) {
  struct stat status;
  return sys::Fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode);
}

// The type is checked on the open descriptor, so the file checked is the very one compared.
// O_NONBLOCK keeps a FIFO under that name from blocking the open. The caller closes what it gets.
int OpenToCompare(int dir_fd, const std::string& name, struct stat& status) {
  int fd = sys::Openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && (sys::Fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
    sys::Close(fd);
    return -1;
  }
  return fd;
}

// Reads at explicit offsets, asking `b` for just as many bytes as `a` gave: 20000 bytes take 16384
// and then 3616 when no read is short. An error, an early end or a short read of `b` counts as a
// difference; size 0 is equal without a read.
bool SameBytes(int a, int b, off_t size) {
  char left[16384];
  char right[16384];
  for (off_t at = 0; at < size;) {
    ssize_t got = sys::Pread(a, left, sizeof left, at);
    if (got <= 0 || sys::Pread(b, right, static_cast<size_t>(got), at) != got) return false;
    if (std::memcmp(left, right, static_cast<size_t>(got)) != 0) return false;
    at += got;
  }
  return true;
}

// Whether the claimed file's copy stands complete in the hold directory.
bool CopyComplete(HostPaths& paths, HostDir& hold, int dir_fd, const std::string& claim,
                  int32_t hold_number) {
  HostName copy = paths.FindEntry(hold, std::to_string(hold_number) + ".MSG");
  if (copy.error != 0 || !copy.exists) return false;
  struct stat claimed, copied;
  int a = OpenToCompare(dir_fd, claim, claimed);
  // `b` is opened only after `a`, so b >= 0 below means that both status structures are filled in.
  // The cheap tests of size and time come before the bytes are read.
  int b = a < 0 ? -1 : OpenToCompare(hold.fd, copy.leaf, copied);
  bool same = b >= 0 && claimed.st_size == copied.st_size &&
              SameTime(claimed.st_mtim, copied.st_mtim) && SameBytes(a, b, claimed.st_size);
  if (a >= 0) sys::Close(a);
  if (b >= 0) sys::Close(b);
  return same;
}

void Remove(HostPaths& paths, HostDir& dir, const std::string& name, const std::string& why,
            const Diagnoser& diagnose) {
  // A name already gone is passed over in silence, as the end wanted is reached. NoteChange takes
  // the new name and then the old; the empty one means that nothing took its place.
  if (sys::Unlinkat(dir.fd, name.c_str(), 0) == 0) {
    paths.NoteChange(dir, {}, name);
    diagnose("removed " + name + " in " + dir.path + ": " + why);
  } else if (errno != ENOENT) {
    diagnose("could not remove " + name + " in " + dir.path + ": " + strerror(errno));
  }
}

void Restore(HostPaths& paths, HostDir& dir, const std::string& name, const std::string& own,
             const Diagnoser& diagnose) {
  std::string restored;
  // A failure is only reported, so the loop in Settle goes on to the next name.
  if (int err = RestoreClaim(paths, dir, name, own, restored)) {
    diagnose("could not put " + name + " in " + dir.path + " back: " + strerror(err));
    return;
  }
  diagnose("put the message " + name + " of an ended run back in " + dir.path + " as " + restored);
}

// A copy put in place for a message that could not be claimed, whose run
// ended before the message's delete did: taken back if the message is still
// in netmail as it was copied; the mark goes either way.
void SettleUnclaimed(HostPaths& paths, HostDir& netmail, HostDir& hold, const std::string& mark,
                     const HiddenName& hidden, const Diagnoser& diagnose) {
  // The message was never claimed, so it is looked for under its own name. If it is gone or
  // differs, the copy stays, since it may be the only one left.
  if (CopyComplete(paths, hold, netmail.fd, hidden.own_name, hidden.hold_number)) {
    HostName copy = paths.FindEntry(hold, std::to_string(hidden.hold_number) + ".MSG");
    Remove(paths, hold, copy.leaf,
           "a copy of " + hidden.own_name + ", which is still in " + netmail.path +
               ", made by an ended run that could not delete it",
           diagnose);
  }
  // The mark goes last: a run that ends between the two removals leaves it to be found again, and
  // the next finds no copy to compare and removes just the mark.
  if (sys::Unlinkat(hold.fd, mark.c_str(), 0) == 0) paths.NoteChange(hold, {}, mark);
}

// The rules for one directory's names; `copies` is the hold directory.
void Settle(HostPaths& paths, HostDir& dir, HostDir& netmail, HostDir& copies,
            const Diagnoser& diagnose) {
  for (const auto& [name, hidden] : HiddenNamesIn(paths, dir)) {
    switch (hidden.kind) {
      case HiddenKind::kTemporary:
        if (IsRegular(dir.fd, name))
          Remove(paths, dir, name, "an unfinished copy of an ended run", diagnose);
        break;
      case HiddenKind::kMoveClaim:
        // A claim with hold number 7 is compared with 7.MSG in the hold directory, even when the
        // claim itself was found in hold.
        if (CopyComplete(paths, copies, dir.fd, name, hidden.hold_number)) {
          Remove(paths, dir, name,
                 "its copy stands complete as " + std::to_string(hidden.hold_number) + ".MSG in " +
                     copies.path,
                 diagnose);
        } else {
          Restore(paths, dir, name, hidden.own_name, diagnose);
        }
        break;
      case HiddenKind::kKillClaim:
        Remove(paths, dir, name, "claimed to be deleted by an ended run", diagnose);
        break;
      case HiddenKind::kUnclaimedCopy:
        // The directories are told apart by the address of their objects, so a caller whose
        // netmail and hold are one must pass the same HostDir for both.
        if (&dir == &copies) SettleUnclaimed(paths, netmail, copies, name, hidden, diagnose);
        break;
      case HiddenKind::kEarlierTemporary:
      case HiddenKind::kLock:
      case HiddenKind::kNone:
        break;
    }
  }
}

}  // namespace

int RestoreClaim(HostPaths& paths, HostDir& dir, const std::string& claim, const std::string& own,
                 std::string& restored) {
  // An own name that is itself of a hidden form would leave the message hidden; it is treated as
  // taken, which leads to a number instead.
  bool own_is_free = ParseHiddenName(own).kind == HiddenKind::kNone;
  int err = own_is_free ? RenameNoReplace(dir.fd, claim.c_str(), dir.fd, own.c_str()) : EEXIST;
  if (err == 0) restored = own;
  if (err == EEXIST) {
    long highest = HighestNumberIn(paths, dir);
    // With 41 the highest, 42.msg is tried, then 43.msg if that has appeared meanwhile. Any error
    // but EEXIST ends the search and is returned.
    for (long number = highest + 1; err == EEXIST; ++number) {
      std::string name = std::to_string(number) + ".msg";
      err = RenameNoReplace(dir.fd, claim.c_str(), dir.fd, name.c_str());
      if (err == 0) restored = name;
    }
  }
  if (err == 0) paths.NoteChange(dir, restored, claim);
  return err;
}

void Recover(HostPaths& paths, HostDir& netmail, HostDir& hold, const Diagnoser& diagnose) {
  Settle(paths, netmail, netmail, hold, diagnose);
  // With one directory for both, the first pass has already handled the marks too.
  if (&hold != &netmail) Settle(paths, hold, netmail, hold, diagnose);
}

}  // namespace msgshift
