// The run's log file on the host: the layout of a line, lines of runs that
// append at once never mixed, what is refused, and a failing write told.
#include "host/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "host/system_calls.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using Mark = RunLog::Mark;
using testing::ReadWhole;
using testing::TempDir;

// Months count from 0, as std::tm has them: 11 gives "Dec" and 0 gives "Jan". The year and weekday
// stay zero, as the line shows neither.
std::tm Time(int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_mon = month;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(LogFileTest, ALineIsMarkDateTimePidAndTextOnOneLine) {
  struct Case {
    Mark mark;
    std::tm time;
    std::string text;
    std::string line;
  };
  // Control bytes, 0x7F among them, come out as a backslash, x and two hex digits, so a text with
  // a newline still makes one line. A backslash in the text and bytes from 0x80 up pass unchanged,
  // as the path and the UTF-8 letter show.
  const Case cases[] = {
      {Mark::kEvent, Time(11, 25, 18, 53, 50), "msgshift 1.1 started",
       "+ 25 Dec 18:53:50 [4711] msgshift 1.1 started\n"},
      {Mark::kError, Time(0, 5, 7, 4, 3), "Error copying NETMAIL\\1.MSG to HOLD\\2.MSG",
       "! 05 Jan 07:04:03 [4711] Error copying NETMAIL\\1.MSG to HOLD\\2.MSG\n"},
      {Mark::kWarning, Time(5, 30, 0, 0, 0), "a\nb\rc\td\x7f",
       "? 30 Jun 00:00:00 [4711] "
       "a\\x0Ab\\x0Dc\\x09d\\x7F\n"},
      {Mark::kNote, Time(8, 1, 23, 59, 59), "caf\xc3\xa9",
       ": 01 Sep 23:59:59 [4711] caf\xc3\xa9\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogFileLine(c.mark, c.time, 4711, c.text), c.line);
}

// Four processes append 500 lines each, of lengths up to some kilobytes:
// every line arrives whole, none is cut or mixed with another.
TEST(LogFileTest, LinesOfRunsThatAppendAtOnceNeverMix) {
  TempDir dir;
  const std::string path = dir / "shared.log";
  constexpr int kWriters = 4;
  constexpr int kLines = 500;
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    pid_t child = fork();
    // The child leaves by _exit on each path, so neither the destructors of this test body nor the
    // exit handlers copied from the parent run in it. The codes 1, 2 and 3 tell a failed open,
    // append and sync apart.
    if (child == 0) {
      std::string failure;
      // Opened after the fork, so that each writer has a file offset of its own, as separate runs
      // would.
      std::unique_ptr<LogFile> log = LogFile::Open(path, failure);
      if (!log) _exit(1);
      for (int i = 0; i < kLines; ++i) {
        std::string text =
            "writer " + std::to_string(writer) + " line " + std::to_string(i) + " " +
            std::string(static_cast<size_t>(i * 7 % 4000), static_cast<char>('a' + writer));
        if (!log->Append(Mark::kEvent, text)) _exit(2);
      }
      _exit(log->Sync() ? 0 : 3);
    }
    children.push_back(child);
  }
  // All writers must have ended before the file is read, or the counts below could fall short.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::regex line_format(
      R"(\+ \d\d [A-Z][a-z][a-z] \d\d:\d\d:\d\d \[\d+\] writer (\d) line (\d+) ([a-d]*))");
  std::map<int, int> next_line;  // Each writer's lines arrive in its own order.
  std::string text = ReadWhole(path);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_format)) << line.substr(0, 120);
    int writer = std::stoi(match[1]);
    int number = std::stoi(match[2]);
    // A writer not seen before starts at 0, so a lost, doubled or reordered line breaks the count
    // here.
    EXPECT_EQ(number, next_line[writer]++);
    EXPECT_EQ(match[3].str(),
              std::string(static_cast<size_t>(number * 7 % 4000), static_cast<char>('a' + writer)));
  }
  // The last newline ends the file: no piece of a line is left after it.
  EXPECT_EQ(start, text.size());
  for (int writer = 0; writer < kWriters; ++writer) EXPECT_EQ(next_line[writer], kLines);
}

TEST(LogFileTest, OnlyARegularFileIsOpened) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  { std::ofstream(dir / "real.log") << "kept\n"; }
  std::filesystem::create_symlink("real.log", dir / "link.log");
  // Nobody reads this FIFO. An open for writing that blocks would wait here for ever; the error
  // expected below, ENXIO, is what a nonblocking one gets.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string failure;
  };
  // The first three and the last fail in the open itself and carry the system's words. /dev/null
  // is refused for its kind instead, so its message has no "open" before it. The link is refused
  // although its target is a regular file.
  const Case cases[] = {
      {dir / "link.log", "open " + dir / "link.log" + ": Too many levels of symbolic links"},
      {dir / "sub", "open " + dir / "sub" + ": Is a directory"},
      {dir / "fifo", "open " + dir / "fifo" + ": No such device or address"},
      {"/dev/null", "/dev/null is not a regular file"},
      {dir / "none/x.log", "open " + dir / "none/x.log" + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string failure;
    EXPECT_EQ(LogFile::Open(c.path, failure), nullptr) << c.path;
    EXPECT_EQ(failure, c.failure);
  }
  // The refused open through the link has neither cut nor extended its target.
  EXPECT_EQ(ReadWhole(dir / "real.log"), "kept\n");
}

TEST(LogFileTest, ANewLogIs0640LessTheUmaskAndAnOldOneIsAppendedTo) {
  TempDir dir;
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    std::string path = dir / ("new" + std::to_string(mask) + ".log");
    // The umask belongs to the whole process, so it is put back right after the open, before an
    // assertion can leave the test.
    mode_t saved = umask(mask);
    std::string failure;
    std::unique_ptr<LogFile> log = LogFile::Open(path, failure);
    umask(saved);
    ASSERT_NE(log, nullptr) << failure;
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Mask 022 takes nothing that 0640 grants, leaving 0640; mask 077 takes the group's read bit,
    // leaving 0600.
    EXPECT_EQ(info.st_mode & 0777, 0640 & ~mask);
  }
  { std::ofstream(dir / "old.log") << "an earlier line\n"; }
  std::string failure;
  std::unique_ptr<LogFile> log = LogFile::Open(dir / "old.log", failure);
  ASSERT_NE(log, nullptr) << failure;
  EXPECT_TRUE(log->Append(Mark::kNote, "next"));
  std::string text = ReadWhole(dir / "old.log");
  EXPECT_TRUE(text.starts_with("an earlier line\n: ")) << text;
  EXPECT_TRUE(text.ends_with("] next\n")) << text;
}

// Answers one chosen system call with an errno value and any other with 0. SetInterceptor is given
// a plain pointer to it, so it must be unset before the object goes out of scope.
class FailingCall : public sys::Interceptor {
 public:
  FailingCall(sys::Call call, int err) : call_(call), err_(err) {}
  int Before(const sys::Event& event) override { return event.call == call_ ? err_ : 0; }

 private:
  sys::Call call_;
  int err_;
};

// A write or sync that fails is answered false with the host's words; a
// later line is tried again.
TEST(LogFileTest, AFailingWriteOrSyncIsToldInTheHostsWords) {
  TempDir dir;
  const std::string path = dir / "run.log";
  std::string failure;
  std::unique_ptr<LogFile> log = LogFile::Open(path, failure);
  ASSERT_NE(log, nullptr) << failure;
  {
    FailingCall full(sys::Call::kWrite, ENOSPC);
    sys::SetInterceptor(&full);
    // An expectation rather than an assertion: a failure here must still reach the line that
    // unsets the interceptor.
    EXPECT_FALSE(log->Append(Mark::kEvent, "lost"));
    sys::SetInterceptor(nullptr);
  }
  EXPECT_EQ(log->Failure(), "write " + path + ": No space left on device");
  // The same log object goes on after the failure, without being opened again.
  EXPECT_TRUE(log->Append(Mark::kEvent, "kept"));
  {
    FailingCall bad(sys::Call::kFsync, EIO);
    sys::SetInterceptor(&bad);
    EXPECT_FALSE(log->Sync());
    sys::SetInterceptor(nullptr);
  }
  EXPECT_EQ(log->Failure(), "fsync " + path + ": Input/output error");
  EXPECT_TRUE(log->Sync());
  std::string text = ReadWhole(path);
  // The failed line was not kept back and written along with the later one.
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_TRUE(text.ends_with("] kept\n")) << text;
}

}  // namespace
}  // namespace msgshift
