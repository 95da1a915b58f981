#include "host/hidden_names.h"

#include <gtest/gtest.h>

namespace msgshift {
namespace {

TEST(HiddenNamesTest, EachNameMadeIsRecognisedAsItsKind) {
  EXPECT_EQ(ParseHiddenName(kLockFileName).kind, HiddenKind::kLock);
  EXPECT_EQ(ParseHiddenName(TemporaryName(4711, 3)).kind, HiddenKind::kTemporary);

  HiddenName move = ParseHiddenName(MoveClaimName(32767, "0012-A.MSG"));
  EXPECT_EQ(move.kind, HiddenKind::kMoveClaim);
  EXPECT_EQ(move.hold_number, 32767);
  EXPECT_EQ(move.own_name, "0012-A.MSG");

  HiddenName kill = ParseHiddenName(KillClaimName("7.msg"));
  EXPECT_EQ(kill.kind, HiddenKind::kKillClaim);
  EXPECT_EQ(kill.own_name, "7.msg");

  EXPECT_EQ(ParseHiddenName(".msgshift-812-3.tmp").kind, HiddenKind::kEarlierTemporary);

  HiddenName copy = ParseHiddenName(UnclaimedCopyName(4, "9.MSG"));
  EXPECT_EQ(copy.kind, HiddenKind::kUnclaimedCopy);
  EXPECT_EQ(copy.hold_number, 4);
  EXPECT_EQ(copy.own_name, "9.MSG");
  EXPECT_EQ(HoldNumberOf("4.msg"), 4);
  EXPECT_EQ(HoldNumberOf("32768.MSG"), 0);
  EXPECT_EQ(HoldNumberOf("04.msg"), 0);
}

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
