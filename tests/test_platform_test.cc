/*
 * Checks the test double over a real PosixPlatform, with a file "f" in a fresh temporary
 * directory. The tests script failures or hooks on platform_, make calls through it, and then
 * compare the answers, the records and what is left on disk, which shows whether a call got as far
 * as the host.
 */
#include "support/test_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "base/run_error.h"
#include "host/posix_platform.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using testing::HostOrder;
using testing::TempDir;
using Call = TestPlatform::Call;

char kProgramName[] = "msgshift";
char* kArgv[] = {kProgramName, nullptr};

class TestPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "f") << "data"; }
  std::string Name(const std::string& name) const { return dir_ / name; }
  // The DOS code of a delete of "f", or the number of the RunError it throws.
  int DeleteOutcome() {
    // The minus sign keeps the two kinds of outcome apart in one int: a thrown RunError 57 gives
    // -57, a DOS code stays positive, and a delete that worked gives 0.
    try {
      return platform_.Delete(Name("f").c_str());
    } catch (const RunError& failure) {
      return -failure.number;
    }
  }

  // The order matters: platform_ holds a reference to host_, so host_ is built before it and
  // destroyed after it, and the directory is removed last.
  TempDir dir_;
  PosixPlatform host_{1, kArgv};
  TestPlatform platform_{host_};
};

// Two deletes come first, so the scripted failure is for the fourth: "z" is the third and gets the
// host's own code 2, the first try at "f" is refused with 5, and the next one removes it.
TEST_F(TestPlatformTest, NthFailureCountsFromWhenItWasScripted) {
  platform_.Delete(Name("x").c_str());
  platform_.Delete(Name("y").c_str());
  platform_.FailCall(Call::kDelete, 2, EACCES);
  EXPECT_EQ(platform_.Delete(Name("z").c_str()), 2);
  EXPECT_EQ(DeleteOutcome(), 5);
  EXPECT_TRUE(std::filesystem::exists(Name("f"))) << "a failed call reached the host";
  EXPECT_EQ(DeleteOutcome(), 0);
  EXPECT_EQ(platform_.CallCount(Call::kDelete), 5);
  std::vector<TestPlatform::Record> deletes = platform_.CallsOf(Call::kDelete);
  ASSERT_EQ(deletes.size(), 5u);
  EXPECT_TRUE(deletes[3].failed);
  EXPECT_FALSE(deletes[4].failed);
  EXPECT_EQ(deletes[4].name, Name("f"));

  // The fifth delete removed "f"; it is made again so that an open that reached the host would
  // succeed and not pass for a refusal.
  std::ofstream(Name("f")) << "data";
  platform_.FailEvery(Call::kOpen, EACCES);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(platform_.Open(Name("f").c_str(), 0).error, 5);
  EXPECT_EQ(platform_.CallCount(Call::kOpen), 3);
}

TEST_F(TestPlatformTest, FailuresAnswerAsTheHostWould) {
  struct Case {
    int err;
    int outcome;  // The DOS code, or minus the RunError number.
  } cases[] = {{ENOENT, 2}, {EACCES, 5}, {EISDIR, 5}, {EBADF, 6}, {EIO, -57}, {EROFS, -70}};
  // Each round scripts the very next delete, and entries from earlier rounds lie at counts already
  // passed, so the script needs no clearing. No delete reaches the host, which leaves "f" there to
  // be opened below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    platform_.FailCall(Call::kDelete, 1, c.err);
    EXPECT_EQ(DeleteOutcome(), c.outcome);
  }

  Answer opened = platform_.Open(Name("f").c_str(), 2);
  ASSERT_TRUE(opened.ok());
  for (int full : {ENOSPC, EDQUOT}) {
    platform_.FailCall(Call::kWrite, 1, full);
    Answer written = platform_.Write(opened.value, "abc", 3);
    EXPECT_TRUE(written.ok());
    EXPECT_EQ(written.value, 0);
  }
  platform_.FailCall(Call::kWrite, 1, EBADF);
  EXPECT_EQ(platform_.Write(opened.value, "abc", 3).error, 6);
  platform_.Close(opened.value);
  // The old text shows that none of the three failed writes touched the file.
  EXPECT_EQ(testing::ReadWhole(Name("f")), "data");
}

// EACCES comes back as code 5 and EIO as a thrown RunError 57; after either, "f" must be alone in
// the directory with its old text.
TEST_F(TestPlatformTest, FailedCommitLeavesNoTemporaryFile) {
  for (int err : {EACCES, EIO}) {
    SCOPED_TRACE(err);
    Answer replacement = platform_.CreateReplacement(Name("f").c_str());
    ASSERT_TRUE(replacement.ok());
    platform_.Write(replacement.value, "new", 3);
    platform_.FailCall(Call::kCommitReplacement, 1, err);
    try {
      EXPECT_EQ(platform_.CommitReplacement(replacement.value), 5);
    } catch (const RunError& failure) {
      EXPECT_EQ(failure.number, 57);
    }
    EXPECT_EQ(HostOrder(dir_.path()), std::vector<std::string>{"f"});
    EXPECT_EQ(testing::ReadWhole(Name("f")), "data");
  }
}

// The file is there until the hook removes it, so error 2 can only come from an open made after
// the hook.
TEST_F(TestPlatformTest, HookRunsBeforeTheCallReachesTheHost) {
  platform_.before_call = [this](Call call) {
    if (call == Call::kOpen) std::filesystem::remove(Name("f"));
  };
  EXPECT_EQ(platform_.Open(Name("f").c_str(), 0).error, 2);
}

// Lengths are given outright because the text holds a zero byte: 4 bytes and 2 are kept, and the
// lost write still counts as the third call.
TEST_F(TestPlatformTest, ConsoleIsCapturedAndAFailingOneLosesTheBytes) {
  platform_.ConsoleWrite("ab\0c", 4);
  platform_.FailCall(Call::kConsole, 1, EPIPE);
  platform_.ConsoleWrite("lost", 4);
  platform_.ConsoleWrite("\r\n", 2);
  EXPECT_EQ(platform_.console, std::string("ab\0c\r\n", 6));
  EXPECT_EQ(platform_.CallCount(Call::kConsole), 3);
}

// The two queued readings give 3 and 7, then the fixed one repeats with 59.
TEST_F(TestPlatformTest, ClockGivesQueuedReadingsThenStandsStill) {
  platform_.SetClock({23, 59, 59, 99});
  platform_.QueueClock({1, 2, 3, 4});
  platform_.QueueClock({5, 6, 7, 8});
  std::vector<int> seconds;
  for (int i = 0; i < 4; ++i) seconds.push_back(platform_.GetTime().second);
  EXPECT_EQ(seconds, (std::vector<int>{3, 7, 59, 59}));
  EXPECT_EQ(platform_.GetTime().hundredths, 99);
}

TEST_F(TestPlatformTest, ProcessStateIsRecorded) {
  platform_.SetBreakCheck(false);
  platform_.SetBreakCheck(true);
  EXPECT_EQ(platform_.break_check_settings(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(platform_.GetBreakCheck());
  try {
    platform_.Terminate(0);
    ADD_FAILURE() << "Terminate returned";
  } catch (const ProcessEnded& ended) {
    EXPECT_EQ(ended.exit_code, 0);
  }
  // Code 0 must still count as a value, apart from the empty state before Terminate; the check
  // also guards the dereference below.
  ASSERT_TRUE(platform_.exit_code().has_value());
  EXPECT_EQ(*platform_.exit_code(), 0);
}

}  // namespace
}  // namespace msgshift
