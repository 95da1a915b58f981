// The names the host gives the files of its own in the netmail and hold
// directories, built and recognised here and nowhere else.
//
// Every one begins with a dot and is longer than a short name, so that no
// directory search ever delivers it and no DOS name the program forms is
// one:
//
//   .msgshift.lock               the run lock of a directory
//   .msgshift-tmp-<pid>-<n>      a copy being written, in the hold directory
//   .msgshift-move-<N>-<name>    a message claimed for its move to hold
//                                number N; <name> is its own name
//   .msgshift-kill-<name>        a message claimed to be deleted
//   .msgshift-copy-<N>-<name>    in the hold directory: hold number N is a
//                                copy of the netmail message <name>, which
//                                could not be claimed, until its delete has
//                                either removed the message or taken the
//                                copy back
//
// A claim keeps the message's own name and, for a move, its hold number, so
// that the run after one that ended in the middle can tell what the message
// is and where its copy would be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace msgshift {

inline constexpr std::string_view kLockFileName = ".msgshift.lock";

enum class HiddenKind {
  kNone,       // Not one of ours.
  kLock,       // The lock file.
  kTemporary,  // A copy's temporary file.
  kMoveClaim,  // A message claimed for its move.
  kKillClaim,  // A message claimed to be deleted.
  // A copy put in place for a message that could not be claimed (its
  // netmail directory cannot be written), until its delete has ended.
  kUnclaimedCopy,
  // ".msgshift-<pid>-<n>.tmp", as runs of an earlier version named both a
  // copy being written and a message taken away to be deleted.
  kEarlierTemporary,
};

struct HiddenName {
  HiddenKind kind = HiddenKind::kNone;
  int32_t hold_number = 0;  // kMoveClaim, kUnclaimedCopy: the hold number.
  std::string own_name;     // Claims, kUnclaimedCopy: the message's own name.
};

std::string TemporaryName(long process_id, uint32_t serial);
// Room for the longest temporary name, whatever the process id and serial,
// and its terminating zero.
inline constexpr size_t kTemporaryNameRoom = 48;
// The temporary names of one process. Every copy makes one, so the part
// that names the process is written once, and each name is made in the
// room of its file without a string of its own.
class TemporaryNames {
 public:
  explicit TemporaryNames(long process_id);
  // TemporaryName of this process and `serial` written into `room`,
  // zero-terminated: its length.
  size_t Write(uint32_t serial, char (&room)[kTemporaryNameRoom]) const;

 private:
  char prefix_[kTemporaryNameRoom] = {};  // Up to the serial.
  size_t prefix_size_ = 0;
};
std::string MoveClaimName(int32_t hold_number, std::string_view own_name);
// MoveClaimName of the hold number whose digits are `hold_digits` (as
// HoldDigitsOf gives them) written into `name`, in the room it has: a claim
// made for every move allocates nothing once a room has come back to it.
void WriteMoveClaimName(std::string_view hold_digits, std::string_view own_name, std::string& name);
std::string KillClaimName(std::string_view own_name);
std::string UnclaimedCopyName(int32_t hold_number, std::string_view own_name);

// The hold number a hold file's name carries ("3.msg", any case): 0 for a
// name that is no hold number's.
int32_t HoldNumberOf(std::string_view leaf);
// Its decimal digits as the name holds them ("3"): empty for a name that is
// no hold number's.
std::string_view HoldDigitsOf(std::string_view leaf);

// What `name` is; kNone for every name the host did not make.
HiddenName ParseHiddenName(std::string_view name);

}  // namespace msgshift
