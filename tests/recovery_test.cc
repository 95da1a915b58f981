// What a run settles first: each kind of hidden name an ended run can leave
// in the netmail and hold directories, by its own rule, and nothing else.
#include "host/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/hidden_names.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

namespace fs = std::filesystem;
using testing::ReadWhole;

void Put(const std::string& path, const std::string& bytes, time_t mtime = 1700000000) {
  std::ofstream(path, std::ios::binary) << bytes;
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_ / "netmail");
    fs::create_directory(tmp_ / "hold");
  }
  std::vector<std::string> Recover() {
    HostDir* netmail = nullptr;
    HostDir* hold = nullptr;
    EXPECT_EQ(paths_.ResolveDirectory(tmp_ / "netmail/", netmail), 0);
    EXPECT_EQ(paths_.ResolveDirectory(tmp_ / "hold/", hold), 0);
    std::vector<std::string> told;
    msgshift::Recover(paths_, *netmail, *hold,
                      [&](const std::string& line) { told.push_back(line); });
    return told;
  }
  std::string netmail(const std::string& name) { return tmp_ / ("netmail/" + name); }
  std::string hold(const std::string& name) { return tmp_ / ("hold/" + name); }

  testing::TempDir tmp_;
  HostPaths paths_;
};

TEST_F(RecoveryTest, EachKindOfNameIsSettledByItsRuleWithOneLineEach) {
  // Copied completely: the claim goes. Not copied: it comes back. Its copy
  // differing in one byte counts as not copied.
  Put(netmail(MoveClaimName(1, "0012.MSG")), "message twelve");
  Put(hold("1.msg"), "message twelve");
  Put(netmail(MoveClaimName(2, "13.MSG")), "message thirteen");
  Put(netmail(MoveClaimName(3, "14.MSG")), "message fourteen");
  Put(hold("3.MSG"), "message fourteeN");
  Put(netmail(KillClaimName("15.MSG")), "killed");
  Put(hold(TemporaryName(999, 4)), "half a co");

  std::vector<std::string> told = Recover();

  EXPECT_EQ(Names(tmp_ / "netmail"), (std::set<std::string>{"13.MSG", "14.MSG"}));
  EXPECT_EQ(Names(tmp_ / "hold"), (std::set<std::string>{"1.msg", "3.MSG"}));
  EXPECT_EQ(ReadWhole(netmail("13.MSG")), "message thirteen");
  EXPECT_EQ(ReadWhole(netmail("14.MSG")), "message fourteen");
  EXPECT_EQ(ReadWhole(hold("1.msg")), "message twelve");
  EXPECT_EQ(told.size(), 5u);
}

TEST_F(RecoveryTest, ACopyWithAnotherTimeIsNoCopyOfTheClaimedMessage) {
  Put(netmail(MoveClaimName(1, "5.MSG")), "same bytes", 1700000000);
  Put(hold("1.MSG"), "same bytes", 1700000002);
  Recover();
  EXPECT_TRUE(fs::exists(netmail("5.MSG")));
  EXPECT_TRUE(fs::exists(hold("1.MSG")));
}

TEST_F(RecoveryTest, AClaimedMessageWhoseNameIsTakenComesBackAboveTheHighestNumber) {
  Put(netmail(MoveClaimName(1, "7.MSG")), "claimed seven");
  Put(netmail("7.MSG"), "another program's seven");
  Put(netmail("0041.msg"), "forty-one");
  Put(netmail("42.MSG"), "forty-two");
  Recover();
  EXPECT_EQ(ReadWhole(netmail("7.MSG")), "another program's seven");
  EXPECT_EQ(ReadWhole(netmail("43.msg")), "claimed seven");
  EXPECT_EQ(Names(tmp_ / "netmail").size(), 4u);
}

// A copy made for a message that could not be claimed, whose run ended
// before the message's delete: taken back while the message is still in
// netmail as it was copied, kept once the message is gone.
TEST_F(RecoveryTest, AnUnclaimedCopyIsTakenBackOnlyWhileItsMessageIsStillThere) {
  Put(netmail("5.MSG"), "message five");
  Put(hold("2.msg"), "message five");
  Put(hold(UnclaimedCopyName(2, "5.MSG")), "");
  Put(hold("3.msg"), "message six");
  Put(hold(UnclaimedCopyName(3, "6.MSG")), "");
  Recover();
  EXPECT_EQ(Names(tmp_ / "netmail"), (std::set<std::string>{"5.MSG"}));
  EXPECT_EQ(Names(tmp_ / "hold"), (std::set<std::string>{"3.msg"}));
}

TEST_F(RecoveryTest, NothingElseIsEverRemoved) {
  const std::vector<std::string> others = {std::string(kLockFileName),
                                           ".msgshift-move-3",
                                           ".msgshift-tmp-1-2x",
                                           ".hidden",
                                           "1.MSG",
                                           "README",
                                           ".msgshift-move-0-1.MSG"};
  for (const std::string& name : others) {
    Put(netmail(name), name);
    Put(hold(name), name);
  }
  fs::create_directory(hold(TemporaryName(5, 6)));  // Not a file: never ours.
  EXPECT_TRUE(Recover().empty());
  EXPECT_EQ(Names(tmp_ / "netmail").size(), others.size());
  EXPECT_EQ(Names(tmp_ / "hold").size(), others.size() + 1);
}

}  // namespace
}  // namespace msgshift
