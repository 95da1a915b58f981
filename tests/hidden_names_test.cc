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
