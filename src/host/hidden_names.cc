#include "host/hidden_names.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

namespace msgshift {

namespace {

constexpr std::string_view kTemporaryPrefix = ".msgshift-tmp-";
constexpr std::string_view kMovePrefix = ".msgshift-move-";
constexpr std::string_view kKillPrefix = ".msgshift-kill-";
constexpr std::string_view kUnclaimedPrefix = ".msgshift-copy-";
constexpr std::string_view kEarlierPrefix = ".msgshift-";
constexpr std::string_view kEarlierSuffix = ".tmp";
// The longest hold number, and the longest own name (eight, a dot, three).
constexpr size_t kMaxHoldDigits = 5;
constexpr size_t kMaxOwnName = 12;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Leading decimal digits of `text`, without a leading zero; the count used,
// 0 when there is no such number.
size_t ReadNumber(std::string_view text, size_t max_digits, int64_t& value) {
  size_t used = 0;
  value = 0;
  while (used < text.size() && used < max_digits + 1 && IsDigit(text[used])) {
    value = value * 10 + (text[used] - '0');
    ++used;
  }
  if (used == 0 || used > max_digits || (text[0] == '0' && used > 1)) return 0;
  return used;
}

bool IsOwnName(std::string_view name) {
  if (name.empty() || name.size() > kMaxOwnName) return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return name != "." && name != "..";
}

bool IsEarlierTemporary(std::string_view name) {
  if (name.size() <= kEarlierPrefix.size() + kEarlierSuffix.size()) return false;
  if (name.substr(0, kEarlierPrefix.size()) != kEarlierPrefix) return false;
  if (name.substr(name.size() - kEarlierSuffix.size()) != kEarlierSuffix) return false;
  std::string_view rest = name.substr(kEarlierPrefix.size(),
                                      name.size() - kEarlierPrefix.size() - kEarlierSuffix.size());
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return false;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i != dash && !IsDigit(rest[i])) return false;
  }
  return true;
}

// Room for the decimal digits of a 64-bit number and its sign.
constexpr size_t kNumberRoom = 20;

// The digits of `value`, written in `room`.
template <typename Number>
std::string_view DigitsOf(Number value, char (&room)[kNumberRoom]) {
  return std::string_view(room, std::to_chars(room, room + kNumberRoom, value).ptr);
}

// `parts` one after another in `into`, made at its full length at once and
// in the room it has: a string grown piece by piece calls into the library
// for every piece.
template <typename... Views>
void JoinInto(std::string& into, Views... parts) {
  into.resize((parts.size() + ...));
  char* end = into.data();
  ((end = std::copy(parts.begin(), parts.end(), end)), ...);
}

template <typename... Views>
std::string Joined(Views... parts) {
  std::string joined;
  JoinInto(joined, parts...);
  return joined;
}

// `prefix`, the digits of a hold number, a dash and a message's own name,
// in `into`.
void JoinNumberedName(std::string& into, std::string_view prefix, std::string_view hold_digits,
                      std::string_view own_name) {
  JoinInto(into, prefix, hold_digits, std::string_view("-"), own_name);
}

std::string NumberedName(std::string_view prefix, int32_t hold_number, std::string_view own_name) {
  std::string name;
  char digits[kNumberRoom];
  JoinNumberedName(name, prefix, DigitsOf(hold_number, digits), own_name);
  return name;
}

}  // namespace

TemporaryNames::TemporaryNames(long process_id) {
  char process_digits[kNumberRoom];
  std::string_view process = DigitsOf(process_id, process_digits);
  char* end = std::copy(kTemporaryPrefix.begin(), kTemporaryPrefix.end(), prefix_);
  end = std::copy(process.begin(), process.end(), end);
  *end++ = '-';
  prefix_size_ = static_cast<size_t>(end - prefix_);
}

size_t TemporaryNames::Write(uint32_t serial, char (&room)[kTemporaryNameRoom]) const {
  constexpr size_t kSerialDigits = std::numeric_limits<uint32_t>::digits10 + 1;
  static_assert(kTemporaryNameRoom >=
                kTemporaryPrefix.size() + kNumberRoom + 1 + kSerialDigits + 1);
  // The whole room at once: a copy of a known size takes no call.
  std::copy(std::begin(prefix_), std::end(prefix_), room);
  char* end = std::to_chars(room + prefix_size_, room + kTemporaryNameRoom - 1, serial).ptr;
  *end = '\0';
  return static_cast<size_t>(end - room);
}

std::string TemporaryName(long process_id, uint32_t serial) {
  char room[kTemporaryNameRoom];
  return std::string(room, TemporaryNames(process_id).Write(serial, room));
}

std::string UnclaimedCopyName(int32_t hold_number, std::string_view own_name) {
  return NumberedName(kUnclaimedPrefix, hold_number, own_name);
}

std::string MoveClaimName(int32_t hold_number, std::string_view own_name) {
  return NumberedName(kMovePrefix, hold_number, own_name);
}

void WriteMoveClaimName(std::string_view hold_digits, std::string_view own_name,
                        std::string& name) {
  JoinNumberedName(name, kMovePrefix, hold_digits, own_name);
}

std::string KillClaimName(std::string_view own_name) {
  return Joined(kKillPrefix, own_name);
}

std::string_view HoldDigitsOf(std::string_view leaf) {
  // One to five digits, a dot and three more bytes; every copy asks, so the
  // digits are checked where the dot leaves them rather than read as a
  // number.
  constexpr size_t kAfterDigits = 4;
  if (leaf.size() <= kAfterDigits || leaf.size() > kMaxHoldDigits + kAfterDigits) return {};
  std::string_view digits = leaf.substr(0, leaf.size() - kAfterDigits);
  if (leaf[digits.size()] != '.' || digits[0] == '0') return {};
  for (char c : digits) {
    if (!IsDigit(c)) return {};
  }
  // Five digits without a leading zero compare as text as they do as numbers.
  if (digits.size() == kMaxHoldDigits && digits > std::string_view("32767")) return {};
  return digits;
}

int32_t HoldNumberOf(std::string_view leaf) {
  int64_t number = 0;
  ReadNumber(HoldDigitsOf(leaf), kMaxHoldDigits, number);
  return static_cast<int32_t>(number);
}

HiddenName ParseHiddenName(std::string_view name) {
  HiddenName parsed;
  // Every name of ours begins with a dot; most names in a directory do not.
  if (name.empty() || name[0] != '.') return parsed;
  if (name == kLockFileName) {
    parsed.kind = HiddenKind::kLock;
  } else if (name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix) {
    std::string_view rest = name.substr(kTemporaryPrefix.size());
    int64_t pid = 0;
    int64_t serial = 0;
    size_t used = ReadNumber(rest, 10, pid);
    if (used == 0 || used >= rest.size() || rest[used] != '-') return parsed;
    rest.remove_prefix(used + 1);
    if (rest.empty() || ReadNumber(rest, 10, serial) != rest.size()) return parsed;
    parsed.kind = HiddenKind::kTemporary;
  } else if (name.substr(0, kMovePrefix.size()) == kMovePrefix ||
             name.substr(0, kUnclaimedPrefix.size()) == kUnclaimedPrefix) {
    bool move = name.substr(0, kMovePrefix.size()) == kMovePrefix;
    std::string_view rest = name.substr(move ? kMovePrefix.size() : kUnclaimedPrefix.size());
    int64_t number = 0;
    size_t used = ReadNumber(rest, kMaxHoldDigits, number);
    if (used == 0 || number < 1 || number > 32767 || used >= rest.size() || rest[used] != '-') {
      return parsed;
    }
    rest.remove_prefix(used + 1);
    if (!IsOwnName(rest)) return parsed;
    parsed.kind = move ? HiddenKind::kMoveClaim : HiddenKind::kUnclaimedCopy;
    parsed.hold_number = static_cast<int32_t>(number);
    parsed.own_name = std::string(rest);
  } else if (name.substr(0, kKillPrefix.size()) == kKillPrefix) {
    std::string_view rest = name.substr(kKillPrefix.size());
    if (!IsOwnName(rest)) return parsed;
    parsed.kind = HiddenKind::kKillClaim;
    parsed.own_name = std::string(rest);
  } else if (IsEarlierTemporary(name)) {
    parsed.kind = HiddenKind::kEarlierTemporary;
  }
  return parsed;
}

}  // namespace msgshift
