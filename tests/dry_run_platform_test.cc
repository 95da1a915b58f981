// The dry run: a platform that reads through to the host and keeps every
// change in memory, alone and under the whole program.
#include "dryrun/dry_run_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>

#include "host/posix_platform.h"
#include "main/run_state.h"
#include "message_writer.h"
#include "support/child.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "support/working_dir.h"

namespace msgshift {
namespace {

using testing::ReadWhole;
using testing::TempDir;

// Every entry below `root` with what a change would show in: its kind, its
// bytes (of a file) and its modification time (directories included, whose
// time moves when an entry is made or removed in them).
std::map<std::string, std::string> Picture(const std::string& root) {
  // Keyed by relative name in a sorted map, so two pictures compare equal whatever order the host
  // lists its directories in.
  std::map<std::string, std::string> picture;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat info;
    // lstat looks at a symbolic link itself and not at its target; an entry that cannot be looked
    // at is left out of the picture.
    if (lstat(entry.path().c_str(), &info) != 0) continue;
    // The mode holds the permission bits besides the kind, so a changed permission shows too. The
    // nanoseconds are not padded with zeros, which is enough for comparing for equality but not
    // for ordering.
    std::string seen = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtim.tv_sec) +
                       "." + std::to_string(info.st_mtim.tv_nsec);
    if (S_ISREG(info.st_mode)) seen += " " + ReadWhole(entry.path().string());
    picture[entry.path().lexically_relative(root).string()] = seen;
  }
  return picture;
}

std::string Received(const std::string& path, unsigned attribute = msgwrite::kReceived) {
  return testing::LayMessage(path, attribute);
}

class DryRunPlatformTest : public testing::WorkingDirTest {
 protected:
  // The base class goes first: the relative names below are made in whatever directory is current
  // once it returns.
  void SetUp() override {
    WorkingDirTest::SetUp();
    std::filesystem::create_directory("netmail");
    std::filesystem::create_directory("hold");
  }

  // Declared before dry_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  PosixPlatform host_{0, nullptr};
  DryRunPlatform dry_{host_};
};

// A signal ends a dry run between messages as it ends a real one.
TEST_F(DryRunPlatformTest, PassesTheStopRequestThrough) {
  TestPlatform host(host_);
  DryRunPlatform dry(host);
  EXPECT_FALSE(dry.StopRequested());
  host.RequestStop();
  EXPECT_TRUE(dry.StopRequested());
  // Both questions reached the host: an answer kept from the first one would leave the count at 1
  // and miss a request made later.
  EXPECT_EQ(host.stop_checks(), 2);
}

TEST_F(DryRunPlatformTest, AMadeCopyIsANameInUseWithNothingOnTheHost) {
  Received("netmail/5.msg");
  auto before = Picture(".");
  Answer copy = dry_.CreateReplacement("HOLD\\1.MSG");
  ASSERT_TRUE(copy.ok());
  EXPECT_FALSE(dry_.NameInUse("HOLD\\1.MSG")) << "in use only once it is put in place";
  char block[300] = {};
  // The write reports all 300 bytes as taken, and since it is the only one here, the same 300 come
  // back from bytes_not_written() below.
  EXPECT_EQ(dry_.Write(copy.value, block, sizeof block).value, sizeof block);
  EXPECT_EQ(dry_.SetFileTime(copy.value, FileStamp{}), 0);
  EXPECT_EQ(dry_.CommitReplacement(copy.value), 0);

  EXPECT_TRUE(dry_.NameInUse("HOLD\\1.MSG"));
  EXPECT_TRUE(dry_.NameInUse("hold/1.msg")) << "the host finds names in any case";
  Answer opened = dry_.Open("HOLD\\1.MSG", dos::kReadAccess);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(dry_.Close(opened.value), 0);
  EXPECT_EQ(dry_.bytes_not_written(), sizeof block);
  EXPECT_EQ(Picture("."), before) << "no file, no temporary file, no directory time moved";
}

TEST_F(DryRunPlatformTest, ADeletedNameIsGoneForEveryLookButStaysOnTheHost) {
  std::string bytes = Received("netmail/5.msg");
  Received("netmail/6.msg");
  auto before = Picture(".");
  EXPECT_EQ(dry_.Delete("NETMAIL\\5.MSG"), 0);

  EXPECT_EQ(dry_.Open("NETMAIL\\5.MSG", dos::kReadAccess).error, dos::kFileNotFound);
  EXPECT_FALSE(dry_.NameInUse("NETMAIL\\5.MSG"));
  // The second delete of one name must fail as it would after a real one, though the host file is
  // still there.
  EXPECT_EQ(dry_.Delete("NETMAIL\\5.MSG"), dos::kFileNotFound);
  std::vector<std::string> found;
  char dta[kDtaSize];
  // Set before the search, which puts each found name into this buffer; the loop copies it out
  // before FindNext() replaces it.
  dry_.SetDta(dta);
  for (uint16_t status = dry_.FindFirst("NETMAIL\\*.MSG", 0); status == 0;
       status = dry_.FindNext()) {
    found.emplace_back(dta + kDtaName);
  }
  EXPECT_EQ(found, std::vector<std::string>{"6.MSG"});
  EXPECT_EQ(dry_.Delete("NETMAIL\\6.MSG"), 0);
  EXPECT_EQ(dry_.FindFirst("NETMAIL\\*.MSG", 0), dos::kFileNotFound);

  EXPECT_EQ(Picture("."), before);
  EXPECT_EQ(ReadWhole("netmail/5.msg"), bytes);
}

TEST_F(DryRunPlatformTest, RefusalsAreTheHostsAndNothingIsWrittenToAHostFile) {
  // A directory that has the name of the copy: the refusal must come when the copy is created, not
  // first at the commit.
  std::filesystem::create_directory("hold/2.msg");
  std::string bytes = Received("netmail/5.msg");
  Received("netmail/7.msg");
  chmod("netmail/7.msg", 0444);
  auto before = Picture(".");

  EXPECT_EQ(dry_.CreateReplacement("NOHOLD\\1.MSG").error, dos::kPathNotFound);
  EXPECT_EQ(dry_.CreateReplacement("HOLD\\2.MSG").error, dos::kAccessDenied);
  EXPECT_EQ(dry_.Delete("NETMAIL\\7.MSG"), dos::kAccessDenied) << "read-only";
  EXPECT_EQ(dry_.Delete("NETMAIL\\9.MSG"), dos::kFileNotFound);
  EXPECT_EQ(dry_.Open("NETMAIL\\7.MSG", dos::kReadWriteAccess).error, dos::kAccessDenied);

  Answer message = dry_.Open("NETMAIL\\5.MSG", dos::kReadWriteAccess);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(dry_.Write(message.value, "XXXX", 4).value, 4);
  EXPECT_EQ(dry_.SetFileTime(message.value, FileStamp{0, 0, 2000000000, 0}), 0);
  char header[190];
  // Only the count is checked: all 190 bytes asked for are read, after the write and on the same
  // handle.
  EXPECT_EQ(dry_.Read(message.value, header, sizeof header).value, sizeof header);
  dry_.Close(message.value);
  EXPECT_EQ(Picture("."), before);
}

TEST_F(DryRunPlatformTest, ItsLockHoldsNoOneUp) {
  int dry_busy = -1;
  EXPECT_EQ(dry_.LockDirectories("HOLD\\", "NETMAIL\\", 60, dry_busy), 0);
  EXPECT_EQ(dry_busy, 0);
  // dry_ is still alive and has not given up its lock, so a lock really taken on these directories
  // could stand in the way of this second platform.
  PosixPlatform real_run(0, nullptr);
  int busy = -1;
  EXPECT_EQ(real_run.LockDirectories("HOLD\\", "NETMAIL\\", 0, busy), 0);
  EXPECT_EQ(busy, 0);
}

// The run itself on the dry platform: a number taken in memory is taken for
// the rest of the run, and the tree is as it was.
TEST_F(DryRunPlatformTest, AHoldNumberTakenInMemoryIsNotUsedAgain) {
  ASSERT_TRUE(msgwrite::WriteFile("MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
  Received("hold/2.msg");
  for (const char* name : {"netmail/11.msg", "netmail/12.msg", "netmail/13.msg"}) Received(name);
  // Messages are taken in the order the host lists them, which need not be sorted, so the expected
  // log is built from that order.
  std::vector<std::string> order = testing::HostOrder("netmail");
  auto before = Picture(".");

  // Sits below the dry platform, so it captures the console text and counts just the calls that
  // are passed down to it.
  TestPlatform platform(host_);
  DryRunPlatform dry(platform);
  RunState run(dry);
  // Run() may leave by throwing ProcessEnded; that is an ending, not a failure, and the checks
  // below must still run.
  try {
    run.Run();
  } catch (const ProcessEnded&) {
  }
  std::string expected =
      "MSGSHIFT 1.1 - moves received netmail to the hold directory\r\n\r\n"
      "Reading NETMAIL\\ ...\r\n\r\n";
  // hold/2.msg is on the host, so 2 is passed over; 1, then 3, are taken by copies that exist only
  // in memory, which leaves 3 for the second message and 4 for the third.
  const char* numbers[] = {"1", "3", "4"};
  for (size_t i = 0; i < order.size(); ++i) {
    expected += "\r\nMoving #" + order[i].substr(0, 2) + " to HOLD\\" + numbers[i] + ".MSG\r\n";
  }
  expected += "\r\nFinished  - elapsed time 00:00:00\r\n";
  EXPECT_EQ(platform.console, expected);
  EXPECT_EQ(Picture("."), before);
  EXPECT_EQ(platform.CallCount(TestPlatform::Call::kCreateReplacement), 0);
  EXPECT_EQ(platform.CallCount(TestPlatform::Call::kDelete), 0);
  EXPECT_EQ(platform.CallCount(TestPlatform::Call::kLockDirectories), 0);
}

// The built program: --dry-run prints the log that the real run then
// prints on the same tree, and leaves the tree byte for byte as it was.
const std::regex kElapsed("elapsed time [0-9:]{8}");

// The two runs may last a different number of seconds, so the eight characters of the time are
// masked before their logs are compared.
std::string Masked(const std::string& log) {
  return std::regex_replace(log, kElapsed, "elapsed time <masked>");
}

// One tree and command line. `directories` are made besides netmail and hold, which each tree has,
// and `args` goes to the dry and the real run alike.
struct TreeCase {
  const char* name;
  const char* config;  // nullptr: none.
  std::vector<std::string> received;
  std::vector<std::string> others;  // Not received.
  std::vector<std::string> directories;
  std::vector<std::string> args;
};

TEST(DryRunProgramTest, PrintsWhatTheRealRunThenPrintsAndChangesNothing) {
  const TreeCase cases[] = {
      {"moves around taken numbers",
       "netmail\r\nhold\r\n",
       {"netmail/5.msg", "netmail/0012.msg", "netmail/20.msg"},
       {"netmail/2.msg", "hold/1.msg", "hold/3.msg"},
       {},
       {}},
      {"kill mode",
       "netmail\r\nhold\r\nkill\r\n",
       {"netmail/5.msg", "netmail/6.msg"},
       {"hold/2.msg"},
       {},
       {}},
      {"hold directory missing", "netmail\r\nnohold\r\n", {"netmail/5.msg"}, {}, {}, {}},
      {"kill mode without a hold directory",
       "netmail\r\nnohold\r\nKILL\r\n",
       {"netmail/5.msg"},
       {},
       {},
       {}},
      {"no files", "netmail\r\nhold\r\n", {}, {"hold/1.msg"}, {}, {}},
      {"bad path", "; netmail\r\nhold\r\n", {"netmail/5.msg"}, {}, {}, {}},
      {"renumbered in place without a configuration",
       nullptr,
       {"5.msg", "7.msg", "1.msg"},
       {"3.msg"},
       {},
       {}},
      {"with A", "netmail\r\nhold\r\n", {"netmail/5.msg"}, {}, {}, {"A"}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    for (const char* dir : {"netmail", "hold"}) std::filesystem::create_directory(tree / dir);
    for (const std::string& dir : c.directories) std::filesystem::create_directory(tree / dir);
    if (c.config != nullptr) {
      ASSERT_TRUE(msgwrite::WriteFile(tree / "MSGSHIFT.CFG", c.config));
    }
    for (const std::string& name : c.received) Received(tree / name);
    for (const std::string& name : c.others) Received(tree / name, 0);
    auto before = Picture(tree.path());

    std::vector<std::string> dry_args = {"--dry-run"};
    dry_args.insert(dry_args.end(), c.args.begin(), c.args.end());
    // The dry run has to come first: it leaves the tree as it was, so the real run starts from the
    // same files and the two logs can match.
    testing::RunResult dry = testing::RunMsgshift(tree.path(), dry_args);
    EXPECT_EQ(dry.exit_code, 0);
    EXPECT_EQ(Picture(tree.path()), before);

    testing::RunResult real = testing::RunMsgshift(tree.path(), c.args);
    EXPECT_EQ(Masked(dry.out), Masked(real.out));
    // The same diagnostics, though a host's words for a failure may differ,
    // and last a note that the dry run changed nothing.
    const std::string note =
        "msgshift: dry run: nothing was changed (no file made, copied, deleted or renamed, no lock "
        "taken)\n";
    EXPECT_TRUE(dry.err.ends_with(note)) << dry.err;
    // The note is the one extra line: 0 lines from the real run go with 1 from the dry run.
    EXPECT_EQ(std::count(dry.err.begin(), dry.err.end(), '\n'),
              std::count(real.err.begin(), real.err.end(), '\n') + 1)
        << dry.err << "--\n"
        << real.err;
    // Guards against cases that prove little: where messages should move or be deleted, the real
    // run must change the tree. Kill mode without a hold directory stays in, since it deletes all
    // the same.
    if (!c.received.empty() && c.config != nullptr && std::string(c.name) != "bad path" &&
        std::string(c.name) != "hold directory missing") {
      EXPECT_NE(Picture(tree.path()), before) << "the real run changed nothing: a weak case";
    }
  }
}

}  // namespace
}  // namespace msgshift
