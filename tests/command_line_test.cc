// The sysop's command line through the built program: an option after A,
// a tail that means nothing, the exit statuses, and -C. Standard output
// stays the console log byte for byte; a refused command line reads and
// changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "message_writer.h"
#include "support/child.h"
#include "support/console_text.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/temp_dir.h"
#include "support/tree_picture.h"

namespace msgshift {
namespace {

using testing::Head;
using testing::Moving;
using testing::ReadWhole;
using testing::RunMsgshift;
using testing::TempDir;
using Args = std::vector<std::string>;

const std::regex kFinishedAtEnd("\r\nFinished  - elapsed time 00:00:0[0-9]\r\n$");
const std::string kNoFiles = "\r\n\a** No Files **\r\n\r\n";

std::string Joined(const Args& args) {
  std::string joined;
  for (const std::string& arg : args) joined += "[" + arg + "]";
  return joined;
}

size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// netmail/5.msg received, an empty hold/ and MSGSHIFT.CFG naming them, the
// access times put far back so that a read of a file shows.
void LayTree(const std::string& root, const std::string& config = "netmail\r\nhold\r\n") {
  for (const char* dir : {"/netmail", "/hold"}) std::filesystem::create_directory(root + dir);
  ASSERT_TRUE(msgwrite::WriteFile(root + "/MSGSHIFT.CFG", config));
  testing::LayMessage(root + "/netmail/5.msg");
  for (const char* file : {"/MSGSHIFT.CFG", "/netmail/5.msg"}) {
    ASSERT_TRUE(testing::AgeAccessTime(root + file));
  }
}

void LayTree(const TempDir& tree, const std::string& config = "netmail\r\nhold\r\n") {
  LayTree(tree.path(), config);
}

// Finding: "msgshift A --dry-run" was a real run (and "A" was lost with it),
// "msgshift a --exit-status" returned 0 after a failure, with no word.
TEST(CommandLineTest, AnOptionAfterTheTailIsRefusedAndNothingIsRead) {
  const Args refused[] = {
      {"A", "--dry-run"},     {"A", "-n"},        {"a", "--exit-status"},
      {"A", "-C", "/"},       {"x", "--quiet"},   {"A", "--log", "run.log"},
      {"A", "--log=run.log"}, {"A", "--version"}, {"A", "-h"},
  };
  for (const Args& args : refused) {
    SCOPED_TRACE(Joined(args));
    TempDir tree;
    LayTree(tree);
    testing::TreePicture before = testing::PictureOf(tree.path());
    testing::RunResult result = RunMsgshift(tree.path(), args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("msgshift: " + args[1] + " after the command tail \"" +
                                       args[0] + "\": options go before A; see msgshift --help\n"))
        << result.err;
    EXPECT_EQ(LineCount(result.err), 1u) << result.err;
    EXPECT_EQ(testing::PictureOf(tree.path()), before);
  }
}

// Finding: "msgshift /etc/ftn/MSGSHIFT.CFG" took the path as the tail and
// ignored it without a word. The run is as it was; one note says so.
TEST(CommandLineTest, ATailWithoutAMeaningIsNotedOnceAndTheRunIsAsBefore) {
  const Args tails[] = {{"/etc/ftn/MSGSHIFT.CFG"}, {"A", "x"}, {"A "}, {"--", "-n"}};
  for (const Args& args : tails) {
    SCOPED_TRACE(Joined(args));
    TempDir tree;
    LayTree(tree);
    testing::RunResult result = RunMsgshift(tree.path(), args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(std::regex_search(result.out, kFinishedAtEnd)) << result.out;
    EXPECT_TRUE(result.out.starts_with(Head() + Moving("5", 1))) << result.out;
    ASSERT_EQ(LineCount(result.err), 1u) << result.err;
    EXPECT_TRUE(result.err.starts_with("msgshift: the command tail \"")) << result.err;
    EXPECT_NE(result.err.find("\" is ignored"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("-C DIR"), std::string::npos) << result.err;
  }
  for (const Args& meant : {Args{}, Args{"A"}, Args{"a"}, Args{" A"}, Args{"--", "/?"}}) {
    SCOPED_TRACE(Joined(meant));
    TempDir tree;
    LayTree(tree);
    testing::RunResult result = RunMsgshift(tree.path(), meant);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
  }
}

struct EndingCase {
  const char* name;
  std::function<void(const TempDir&)> lay;
  std::string out;  // "<finished>" at the end: the closing report.
  int status;       // With --exit-status.
};

// Finding: a netmail directory that did not exist, could not be read or was
// a regular file gave status 0, and so did a run without MSGSHIFT.CFG that
// renumbered the working directory's messages in place. Each ending now
// has its status with --exit-status; without it every run exits 0, and the
// console log is the same either way.
TEST(CommandLineTest, TheExitStatusTellsHowTheRunEnded) {
  const EndingCase cases[] = {
      {"finished", [](const TempDir& t) { LayTree(t); }, Head() + Moving("5", 1) + "<finished>", 0},
      {"no files in an existing netmail directory",
       [](const TempDir& t) {
         LayTree(t);
         std::filesystem::remove(t / "netmail/5.msg");
       },
       Head() + kNoFiles, 0},
      {"a report: the hold directory is missing",
       [](const TempDir& t) {
         LayTree(t);
         std::filesystem::remove(t / "hold");
       },
       Head() + Moving("5", 1) + "\r\nError copying NETMAIL\\5.MSG to HOLD\\1.MSG\r\n", 1},
      {"a report: a configuration of one line", [](const TempDir& t) { LayTree(t, "netmail\r\n"); },
       "\r\n Unexpected Error  62 at  2\r\n\r\n", 1},
      {"the netmail directory does not exist",
       [](const TempDir& t) { LayTree(t, "nowhere\r\nhold\r\n"); }, Head("NOWHERE\\") + kNoFiles,
       3},
      {"the netmail directory is a regular file",
       [](const TempDir& t) {
         LayTree(t, "plain\r\nhold\r\n");
         ASSERT_TRUE(msgwrite::WriteFile(t / "plain", "not a directory"));
       },
       Head("PLAIN\\") + kNoFiles, 3},
      {"no MSGSHIFT.CFG: the working directory's messages renumbered",
       [](const TempDir& t) { testing::LayMessage(t / "5.msg"); },
       Head("") + "\r\nMoving #5 to 1.MSG\r\n<finished>", 4},
      {"no MSGSHIFT.CFG and no message", [](const TempDir&) {}, Head("") + kNoFiles, 4},
  };
  for (const EndingCase& c : cases) {
    for (bool asked : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (asked ? " with --exit-status" : " without"));
      TempDir tree;
      c.lay(tree);
      testing::RunResult result = RunMsgshift(tree.path(), asked ? Args{"--exit-status"} : Args{});
      EXPECT_EQ(result.exit_code, asked ? c.status : 0);
      std::string finished = "<finished>";
      if (c.out.ends_with(finished)) {
        std::string head = c.out.substr(0, c.out.size() - finished.size());
        EXPECT_TRUE(result.out.starts_with(head)) << result.out;
        EXPECT_TRUE(std::regex_search(result.out, kFinishedAtEnd)) << result.out;
      } else {
        EXPECT_EQ(result.out, c.out);
      }
    }
  }
  // Refused arguments: 2, with or without --exit-status.
  for (const Args& args : {Args{"--bogus"}, Args{"--exit-status", "--bogus"}}) {
    TempDir tree;
    LayTree(tree);
    EXPECT_EQ(RunMsgshift(tree.path(), args).exit_code, 2) << Joined(args);
  }
}

// A netmail directory the run may not read: 3. Run as another user, since
// root may read it.
TEST(CommandLineTest, ANetmailDirectoryThatCannotBeReadExits3) {
  constexpr uid_t kNobody = 65534;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run msgshift as another user";
  TempDir tree;
  LayTree(tree);
  ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((tree / "netmail").c_str(), 0), 0);
  testing::RunOptions options;
  options.args = {"--exit-status"};
  options.uid = kNobody;
  testing::RunResult result = testing::RunProgram(tree.path(), options);
  EXPECT_EQ(result.out, Head() + kNoFiles);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.err.find("the netmail directory NETMAIL\\ ("), std::string::npos) << result.err;
  ASSERT_EQ(chmod((tree / "netmail").c_str(), 0755), 0);
  EXPECT_TRUE(std::filesystem::exists(tree / "netmail/5.msg"));
}

// Finding: only the working directory counted; "-C" and "--config" were
// unknown options. -C DIR and --directory change to DIR before anything is
// read, as make -C and tar -C do; --config stays unknown.
TEST(CommandLineTest, DashCChangesToTheDirectoryBeforeAnythingIsRead) {
  TempDir elsewhere;
  const std::string ftn = elsewhere / "ftn";
  const Args forms[] = {
      {"-C", ftn},
      {"--directory=" + ftn},
      {"--directory", ftn, "--exit-status"},
      {"-C", "ftn"},  // From the working directory.
      {"-C", elsewhere.path(), "-C", "ftn"},
  };
  for (const Args& args : forms) {
    SCOPED_TRACE(Joined(args));
    std::filesystem::remove_all(ftn);
    std::filesystem::create_directory(ftn);
    LayTree(ftn);
    testing::RunResult result = RunMsgshift(elsewhere.path(), args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.out.starts_with(Head() + Moving("5", 1))) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(std::filesystem::exists(ftn + "/hold/1.msg"));
    EXPECT_FALSE(std::filesystem::exists(ftn + "/netmail/5.msg"));
  }
}

TEST(CommandLineTest, ADirectoryThatCannotBeEnteredIsRefusedAndNothingIsRead) {
  struct Case {
    Args args;
    std::string reason;
  };
  const Case cases[] = {
      {{"-C", "nowhere"}, "cannot change to the directory nowhere: No such file or directory"},
      {{"--directory=MSGSHIFT.CFG"},
       "cannot change to the directory MSGSHIFT.CFG: Not a directory"},
      {{"-C", ".", "-C", "nowhere"}, "cannot change to the directory nowhere: "},
      {{"-C"}, "-C needs a directory; see msgshift --help"},
      {{"--config", "MSGSHIFT.CFG"}, "unknown option --config; see msgshift --help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    TempDir tree;
    LayTree(tree);
    testing::TreePicture before = testing::PictureOf(tree.path());
    Args args = c.args;
    args.insert(args.begin(), "--exit-status");
    testing::RunResult result = RunMsgshift(tree.path(), args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("msgshift: " + c.reason)) << result.err;
    EXPECT_EQ(LineCount(result.err), 1u) << result.err;
    EXPECT_EQ(testing::PictureOf(tree.path()), before);
  }
}

// --quiet: nothing on standard output; standard error is as it would be.
TEST(CommandLineTest, QuietWritesNothingOnStandardOutput) {
  for (const char* config : {"netmail\r\nhold\r\n", "nowhere\r\nhold\r\n"}) {
    SCOPED_TRACE(config);
    TempDir loud_tree, quiet_tree;
    LayTree(loud_tree, config);
    LayTree(quiet_tree, config);
    testing::RunResult loud = RunMsgshift(loud_tree.path(), {"--exit-status"});
    testing::RunResult quiet = RunMsgshift(quiet_tree.path(), {"--quiet", "--exit-status"});
    EXPECT_FALSE(loud.out.empty());
    EXPECT_EQ(quiet.out, "");
    // The same lines, each naming its own tree.
    std::string quiet_err = quiet.err;
    for (size_t at; (at = quiet_err.find(quiet_tree.path())) != std::string::npos;) {
      quiet_err.replace(at, quiet_tree.path().size(), loud_tree.path());
    }
    EXPECT_EQ(quiet_err, loud.err);
    EXPECT_EQ(quiet.exit_code, loud.exit_code);
    EXPECT_EQ(std::filesystem::exists(quiet_tree / "hold/1.msg"),
              std::filesystem::exists(loud_tree / "hold/1.msg"));
  }
}

}  // namespace
}  // namespace msgshift
