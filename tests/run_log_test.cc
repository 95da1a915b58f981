// --log FILE through the built program: one line per event in the FTN log
// style, appended run after run; a dry run says that it changed nothing; a
// log that cannot be opened is refused before anything is read.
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

using testing::ReadWhole;
using testing::RunMsgshift;
using testing::TempDir;
using Args = std::vector<std::string>;

// One line: mark, day, month, time, [pid], text.
const std::regex kLogLine(R"(([-+!?:]) (\d\d) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                          R"((\d\d):(\d\d):(\d\d) \[(\d+)\] (.*))");
const std::regex kElapsed("elapsed time 00:00:0[0-9]");

struct LogLine {
  char mark;
  std::string pid;
  std::string text;  // The elapsed time as "elapsed time hh:mm:ss".
};

// The lines of a log; a line not in the format fails the test.
std::vector<LogLine> ReadLog(const std::string& path) {
  std::vector<LogLine> lines;
  std::string text = ReadWhole(path);
  EXPECT_TRUE(text.empty() || text.ends_with('\n')) << text;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    std::smatch match;
    if (!std::regex_match(line, match, kLogLine)) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    lines.push_back({match[1].str()[0], match[7].str(),
                     std::regex_replace(match[8].str(), kElapsed, "elapsed time hh:mm:ss")});
  }
  return lines;
}

std::string Shown(const std::vector<LogLine>& lines) {
  std::string shown;
  for (const LogLine& line : lines) shown += std::string(1, line.mark) + " " + line.text + "\n";
  return shown;
}

void LayTree(const TempDir& tree, const std::string& config = "netmail\r\nhold\r\n") {
  for (const char* dir : {"netmail", "hold"}) std::filesystem::create_directory(tree / dir);
  ASSERT_TRUE(msgwrite::WriteFile(tree / "MSGSHIFT.CFG", config));
  testing::LayMessage(tree / "netmail/5.msg");
}

std::string Here(const TempDir& tree) {
  return std::filesystem::canonical(tree.path()).string();
}

// Two runs append to one log: each line carries its run's pid, the start
// names the configuration as a host path, each move both names, the end
// the count and the elapsed time.
TEST(RunLogTest, EachRunAppendsOneLinePerEvent) {
  TempDir tree;
  LayTree(tree);
  testing::LayMessage(tree / "netmail/7.msg");
  ASSERT_TRUE(msgwrite::WriteFile(tree / "hold/1.msg", "taken"));
  const mode_t mask = umask(027);
  umask(mask);
  testing::RunResult first = RunMsgshift(tree.path(), {"--log", "msgshift.log"});
  testing::RunResult second = RunMsgshift(tree.path(), {"--log=msgshift.log", "--exit-status"});
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(second.exit_code, 0);

  // The moves in the order the console shows them.
  std::vector<std::string> moves;
  std::regex moving("Moving #(\\d) to HOLD\\\\(\\d)\\.MSG");
  for (std::sregex_iterator it(first.out.begin(), first.out.end(), moving), end; it != end; ++it) {
    moves.push_back("moved NETMAIL\\" + (*it)[1].str() + ".MSG to HOLD\\" + (*it)[2].str() +
                    ".MSG");
  }
  ASSERT_EQ(moves.size(), 2u) << first.out;
  const std::string start = "msgshift 1.1 started, configuration " + Here(tree) + "/MSGSHIFT.CFG";
  const std::string expected = "+ " + start + "\n+ " + moves[0] + "\n+ " + moves[1] +
                               "\n+ msgshift ended (finished): 2 messages moved, elapsed time "
                               "hh:mm:ss, exit status 0\n+ " +
                               start +
                               "\n+ msgshift ended (no files): 0 messages moved, elapsed time "
                               "hh:mm:ss, exit status 0\n";
  std::vector<LogLine> lines = ReadLog(tree / "msgshift.log");
  EXPECT_EQ(Shown(lines), expected);
  ASSERT_EQ(lines.size(), 6u);
  // One pid a run, each run its own.
  for (size_t i : {1, 2, 3}) EXPECT_EQ(lines[i].pid, lines[0].pid);
  EXPECT_EQ(lines[5].pid, lines[4].pid);
  EXPECT_NE(lines[4].pid, lines[0].pid);
  struct stat info;
  ASSERT_EQ(stat((tree / "msgshift.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640 & ~mask);
}

struct LogCase {
  const char* name;
  std::function<void(const TempDir&)> lay;
  Args args;
  std::string log;  // "<here>" for the tree's host path, "<start>" for the start line.
  int status;       // --exit-status is given.
};

// Finding: a dry run's log was a real run's, and nothing said when a line
// was written. Each ending has its own lines.
TEST(RunLogTest, ReportsNotesAndDryRunsAreInTheLog) {
  const std::string end = "+ msgshift ended (";
  const LogCase cases[] = {
      {"a dry run",
       [](const TempDir& t) { LayTree(t); },
       {"-n"},
       "+ <start>, dry run\n+ would move NETMAIL\\5.MSG to HOLD\\1.MSG\n"
       ": dry run: nothing was changed (no file made, copied, deleted or renamed, no lock "
       "taken)\n" +
           end + "finished): 1 message to be moved, elapsed time hh:mm:ss, exit status 0\n",
       0},
      {"kill mode",
       [](const TempDir& t) { LayTree(t, "netmail\r\nhold\r\nKILL\r\n"); },
       {},
       "+ <start>\n+ deleted NETMAIL\\5.MSG\n" + end +
           "finished): 1 message deleted, elapsed time hh:mm:ss, exit status 0\n",
       0},
      {"a failed copy",
       [](const TempDir& t) {
         LayTree(t);
         std::filesystem::remove(t / "hold");
       },
       {},
       "+ <start>\n! Error copying NETMAIL\\5.MSG to HOLD\\1.MSG\n" + end +
           "ended by a report): 0 messages moved, elapsed time hh:mm:ss, exit status 1\n",
       1},
      {"an unexpected error",
       [](const TempDir& t) { LayTree(t, "netmail\r\n"); },
       {},
       "+ <start>\n! Unexpected Error  62 at  2\n" + end +
           "ended by a report): 0 messages moved, elapsed time hh:mm:ss, exit status 1\n",
       1},
      {"a bad path",
       [](const TempDir& t) { LayTree(t, ";netmail\r\nhold\r\n"); },
       {},
       "+ <start>\n! Bad netmail path: ;netmail\n" + end +
           "ended by a report): 0 messages moved, elapsed time hh:mm:ss, exit status 1\n",
       1},
      {"a missing netmail directory",
       [](const TempDir& t) { LayTree(t, "nowhere\r\nhold\r\n"); },
       {},
       "+ <start>\n? the netmail directory NOWHERE\\ does not exist or cannot be read\n" + end +
           "no files: the netmail directory cannot be read): 0 messages moved, elapsed time "
           "hh:mm:ss, exit status 3\n",
       3},
      {"no configuration",
       [](const TempDir&) {},
       {},
       "+ <start>\n? no MSGSHIFT.CFG could be opened in <here>: the run works in that directory\n" +
           end +
           "no files, without MSGSHIFT.CFG): 0 messages moved, elapsed time hh:mm:ss, exit "
           "status 4\n",
       4},
      {"a tail without a meaning",
       [](const TempDir& t) { LayTree(t); },
       {"x"},
       "+ <start>\n? the command tail \"x\" is ignored: only A (ARCmail stays in place) has a "
       "meaning there; MSGSHIFT.CFG is read from the current directory, or from the one -C DIR "
       "names\n+ moved NETMAIL\\5.MSG to HOLD\\1.MSG\n" +
           end + "finished): 1 message moved, elapsed time hh:mm:ss, exit status 0\n",
       0},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    c.lay(tree);
    Args args = {"--exit-status", "--log", "run.log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::RunResult result = RunMsgshift(tree.path(), args);
    EXPECT_EQ(result.exit_code, c.status);
    std::string log = std::regex_replace(c.log, std::regex("<start>"),
                                         "msgshift 1.1 started, configuration <here>/MSGSHIFT.CFG");
    log = std::regex_replace(log, std::regex("<here>"), Here(tree));
    EXPECT_EQ(Shown(ReadLog(tree / "run.log")), log);
  }
}

// The dry run says on standard error too that nothing was changed, and the
// tree shows it.
TEST(RunLogTest, ADryRunSaysOnStandardErrorThatNothingWasChanged) {
  TempDir tree;
  LayTree(tree);
  testing::TreePicture before = testing::PictureOf(tree.path());
  testing::RunResult result = RunMsgshift(tree.path(), {"--dry-run", "--quiet"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "msgshift: dry run: nothing was changed (no file made, copied, deleted or renamed, no "
            "lock taken)\n");
  testing::TreePicture after = testing::PictureOf(tree.path());
  for (auto* picture : {&before, &after}) {
    for (auto& [path, entry] : *picture) entry.atime_ns = 0;  // The run reads the files.
  }
  EXPECT_EQ(after, before);
}

// A log that cannot be opened is refused at the start: status 2, one line,
// nothing read or changed, the log not made.
TEST(RunLogTest, ALogThatCannotBeOpenedIsRefusedAndNothingIsRead) {
  struct Case {
    const char* name;
    std::string log;
    std::function<void(const TempDir&)> lay;
    std::string reason;
  };
  const Case cases[] = {
      {"in a missing directory", "nolog/run.log", nullptr,
       "open nolog/run.log: No such file or directory"},
      {"a directory", "hold", nullptr, "open hold: Is a directory"},
      {"a symbolic link", "link.log",
       [](const TempDir& t) {
         ASSERT_TRUE(msgwrite::WriteFile(t / "real.log", ""));
         std::filesystem::create_symlink("real.log", t / "link.log");
       },
       "open link.log: Too many levels of symbolic links"},
      {"a FIFO without a reader", "fifo.log",
       [](const TempDir& t) { ASSERT_EQ(mkfifo((t / "fifo.log").c_str(), 0600), 0); },
       "open fifo.log: No such device or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    LayTree(tree);
    if (c.lay) c.lay(tree);
    for (const char* file : {"MSGSHIFT.CFG", "netmail/5.msg"}) {
      ASSERT_TRUE(testing::AgeAccessTime(tree / file));
    }
    testing::TreePicture before = testing::PictureOf(tree.path());
    testing::RunResult result = RunMsgshift(tree.path(), {"--log", c.log});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "msgshift: cannot open the log file: " + c.reason + "; nothing done\n");
    EXPECT_EQ(testing::PictureOf(tree.path()), before);
  }
}

// A relative log is taken from the directory -C names.
TEST(RunLogTest, ARelativeLogIsInTheDirectoryThatDashCNames) {
  TempDir elsewhere, tree;
  LayTree(tree);
  testing::RunResult result =
      RunMsgshift(elsewhere.path(), {"-C", tree.path(), "--log", "run.log"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(ReadLog(tree / "run.log").size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "run.log"));
}

}  // namespace
}  // namespace msgshift
