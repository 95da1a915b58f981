/*
 * Builds the dot-prefixed names with their makers, reads them back through ParseHiddenName, and
 * pins both the exact bytes and the near misses that must parse as kNone. HoldNumberOf and
 * HoldDigitsOf are checked on one table because WriteMoveClaimName takes the digits as text where
 * MoveClaimName takes a number, and both must end in the same bytes. The tests share no state and
 * can run in any order.
 */
#include "host/hidden_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace msgshift {
namespace {

TEST(HiddenNamesTest, EachNameMadeIsRecognisedAsItsKind) {
  EXPECT_EQ(ParseHiddenName(kLockFileName).kind, HiddenKind::kLock);
  EXPECT_EQ(ParseHiddenName(TemporaryName(4711, 3)).kind, HiddenKind::kTemporary);

  // The own name has a dash of its own, so the number must end at the first dash after the prefix:
  // "32767-0012-A.MSG" splits into 32767 and "0012-A.MSG".
  HiddenName move = ParseHiddenName(MoveClaimName(32767, "0012-A.MSG"));
  EXPECT_EQ(move.kind, HiddenKind::kMoveClaim);
  EXPECT_EQ(move.hold_number, 32767);
  EXPECT_EQ(move.own_name, "0012-A.MSG");

  // A kill claim carries no hold number; the leading 7 belongs to the own name and must not be
  // taken for one.
  HiddenName kill = ParseHiddenName(KillClaimName("7.msg"));
  EXPECT_EQ(kill.kind, HiddenKind::kKillClaim);
  EXPECT_EQ(kill.own_name, "7.msg");

  // Spelled out because TemporaryName gives another form: the numbers here follow the prefix
  // directly and ".tmp" comes last.
  EXPECT_EQ(ParseHiddenName(".msgshift-812-3.tmp").kind, HiddenKind::kEarlierTemporary);

  HiddenName copy = ParseHiddenName(UnclaimedCopyName(4, "9.MSG"));
  EXPECT_EQ(copy.kind, HiddenKind::kUnclaimedCopy);
  EXPECT_EQ(copy.hold_number, 4);
  EXPECT_EQ(copy.own_name, "9.MSG");
}

// A hold file's name carries its number as digits without a leading zero,
// a dot and three more bytes; the digits are the number's own.
TEST(HiddenNamesTest, HoldNumbersAreReadFromHoldFileNames) {
  struct Case {
    const char* leaf;
    int32_t number;
    const char* digits;
  };
  // A leaf that is refused gives 0 and empty digits together. The range ends at 32767, so 32768
  // and 99999 fail by value although they have five digits.
  const Case cases[] = {
      {"4.msg", 4, "4"},       {"32767.MSG", 32767, "32767"},
      {"120.Msg", 120, "120"}, {"32768.MSG", 0, ""},
      {"0.msg", 0, ""},        {"04.msg", 0, ""},
      {"4.ms", 0, ""},         {"4.msgx", 0, ""},
      {"4xmsg", 0, ""},        {".msg", 0, ""},
      {"123456.msg", 0, ""},   {"", 0, ""},
      {"99999.msg", 0, ""},    {"4a.msg", 0, ""},
      {"a4.msg", 0, ""},       {"10000.MSG", 10000, "10000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HoldNumberOf(c.leaf), c.number) << c.leaf;
    EXPECT_EQ(HoldDigitsOf(c.leaf), c.digits) << c.leaf;
  }
}

// The names are read back by later runs, of this version and the next:
// their bytes are fixed.
TEST(HiddenNamesTest, NamesAreMadeByteForByte) {
  struct Case {
    std::string made;
    const char* expected;
  };
  // The case with the largest values expects a 64-bit long; a narrower one would print a smaller
  // first number.
  const Case cases[] = {
      {TemporaryName(4711, 3), ".msgshift-tmp-4711-3"},
      {TemporaryName(0, 0), ".msgshift-tmp-0-0"},
      {TemporaryName(std::numeric_limits<long>::max(), std::numeric_limits<uint32_t>::max()),
       ".msgshift-tmp-9223372036854775807-4294967295"},
      {MoveClaimName(1, "2.msg"), ".msgshift-move-1-2.msg"},
      {MoveClaimName(32767, "0012-A.MSG"), ".msgshift-move-32767-0012-A.MSG"},
      {UnclaimedCopyName(4, "9.MSG"), ".msgshift-copy-4-9.MSG"},
      {KillClaimName("7.msg"), ".msgshift-kill-7.msg"},
      {KillClaimName("A"), ".msgshift-kill-A"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.made, c.expected);

  // Written over whatever the string held before, longer or shorter.
  std::string name = ".msgshift-move-32767-a name longer than any claim";
  WriteMoveClaimName(HoldDigitsOf("3.msg"), "4.msg", name);
  EXPECT_EQ(name, ".msgshift-move-3-4.msg");
  // The string now holds 22 characters and needs 31, so this call covers growing as the one before
  // covered shrinking.
  WriteMoveClaimName(HoldDigitsOf("32767.MSG"), "0012-A.MSG", name);
  EXPECT_EQ(name, MoveClaimName(32767, "0012-A.MSG"));
}

// Among the names with a known prefix, numbers fail for a leading zero, for 0 and for 32768, and
// own names fail when empty, when "..", or at 13 characters, as in "ABCDEFGHI.MSG".
TEST(HiddenNamesTest, NamesTheHostDidNotMakeAreNone) {
  for (const char* name : {"",
                           ".",
                           "..",
                           "1.MSG",
                           ".msgshift",
                           ".msgshift.lock2",
                           ".msgshift-tmp-",
                           ".msgshift-tmp-1",
                           ".msgshift-tmp-1-",
                           ".msgshift-tmp-1-2x",
                           ".msgshift-tmp-01-2",

                           ".msgshift-move-0-1.MSG",
                           ".msgshift-move-32768-1.MSG",
                           ".msgshift-move-03-1.MSG",
                           ".msgshift-move-3",
                           ".msgshift-move-3-",
                           ".msgshift-move-x-1.MSG",
                           ".msgshift-move-3-ABCDEFGHI.MSG",
                           ".msgshift-kill-",
                           ".msgshift-kill-..",
                           ".msgshift-kill-1234567890123"}) {
    EXPECT_EQ(ParseHiddenName(name).kind, HiddenKind::kNone) << name;
  }
}

}  // namespace
}  // namespace msgshift
