// The run over the scriptable platform: what the real host cannot be made to
// do on demand (a clock at midnight, an old DOS, failing calls at exact
// points), on real temporary directories underneath.
#include "main/run_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <string_view>
#include <vector>

#include "host/posix_platform.h"
#include "main/console.h"
#include "message_writer.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/test_platform.h"
#include "support/working_dir.h"

namespace msgshift {
namespace {

using Call = TestPlatform::Call;
using testing::ReadWhole;

const std::string kHead =
    "MSGSHIFT 1.1 - moves received netmail to the hold directory\r\n\r\n"
    "Reading NETMAIL\\ ...\r\n\r\n";

// Runs to the end of the process, which the double reports by throwing.
void RunToEnd(RunState& run) {
  try {
    run.Run();
  } catch (const ProcessEnded&) {
  }
}

TEST(TimeOfDayTextTest, RoundsToTheNearestSecondWithoutWrappingTheHours) {
  struct Case {
    ClockTime clock;
    const char* text;
  };
  const Case cases[] = {
      {{9, 5, 7, 0}, "09:05:07"},     {{10, 0, 0, 49}, "10:00:00"},
      {{10, 0, 0, 50}, "10:00:01"},   {{10, 59, 59, 50}, "11:00:00"},
      {{23, 59, 59, 49}, "23:59:59"}, {{23, 59, 59, 50}, "24:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(TimeOfDayText(c.clock), String(c.text)) << c.text;
}

TEST(DosPrintTest, WritesFFAsABlankAndNothingForAnEmptyText) {
  PosixPlatform host(0, nullptr);
  TestPlatform platform(host);
  DosPrint(platform, String(std::string_view("a\xff\a\r\n", 5)));
  DosPrint(platform, "");
  EXPECT_EQ(platform.console, std::string("a \a\r\n"));
  EXPECT_EQ(platform.CallCount(Call::kConsole), 1);
}

class RunStateTest : public testing::WorkingDirTest {
 protected:
  void SetUp() override {
    WorkingDirTest::SetUp();
    std::filesystem::create_directory("netmail");
    std::filesystem::create_directory("hold");
    Config("netmail\r\nhold\r\n");
  }

  void Config(const std::string& text) { ASSERT_TRUE(msgwrite::WriteFile("MSGSHIFT.CFG", text)); }

  std::string Message(const std::string& path, unsigned attribute = msgwrite::kReceived) {
    return testing::LayMessage(path, attribute);
  }

  // Runs to the end of the process and gives the console.
  std::string Run() {
    RunToEnd(run_);
    EXPECT_EQ(platform_.exit_code(), std::optional<uint8_t>(0));
    return platform_.console;
  }

  PosixPlatform host_{0, nullptr};
  TestPlatform platform_{host_};
  RunState run_{platform_};
};

TEST_F(RunStateTest, ClosingReportAcrossMidnightAndAStartInTheLastHalfSecond) {
  platform_.QueueClock({23, 59, 59, 50});
  platform_.SetClock({0, 0, 5, 0});
  Message("netmail/0.msg");
  EXPECT_EQ(Run(), kHead + "\r\nFinished  - elapsed time 00:00:05\r\n");
  EXPECT_EQ(run_.StartTime, String("24:00:00"));
  EXPECT_EQ(run_.EndTime, String("00:00:05"));
}

TEST_F(RunStateTest, OldDosVersions) {
  struct Case {
    DosVersion version;
    std::string console;
  };
  const Case cases[] = {
      {{1, 0}, ""},
      {{2, 0}, "Requires DOS 2.10 or later\r\n"},
      {{2, 10}, kHead + "\r\n\a** No Files **\r\n\r\n"},
  };
  for (const Case& c : cases) {
    TestPlatform platform(host_);
    platform.SetVersion(c.version);
    RunState run(platform);
    RunToEnd(run);
    EXPECT_EQ(platform.console, c.console);
    EXPECT_EQ(platform.exit_code(), std::optional<uint8_t>(0));
  }
}

TEST_F(RunStateTest, BreakCheckingIsOffForTheRunAndSetBackAtTheEnd) {
  platform_.SetInitialBreakCheck(false);
  bool off_during_scan = false;
  platform_.before_call = [&](Call call) {
    if (call == Call::kFindFirst) off_during_scan = !platform_.break_check();
  };
  Run();
  EXPECT_TRUE(off_during_scan);
  EXPECT_FALSE(platform_.break_check());
  EXPECT_EQ(platform_.break_check_settings(), (std::vector<bool>{false, false}));
}

TEST_F(RunStateTest, APathWithFFIsShownWithABlankAndKeptAsItIs) {
  std::filesystem::create_directory("net\xff");
  Config("net\xff\r\nhold\r\n");
  EXPECT_EQ(Run(),
            "MSGSHIFT 1.1 - moves received netmail to the hold directory\r\n\r\n"
            "Reading NET \\ ...\r\n\r\n\r\n\a** No Files **\r\n\r\n");
  EXPECT_EQ(run_.NetmailPath, String("NET\xff\\"));
}

TEST_F(RunStateTest, AFailedDeleteEndsTheRunWithBothCopiesKept) {
  std::string bytes = Message("netmail/5.msg");
  platform_.FailCall(Call::kDelete, 1, EACCES);
  EXPECT_EQ(Run(), kHead +
                       "\r\nMoving #5 to HOLD\\1.MSG\r\n"
                       "\r\nError deleting NETMAIL\\5.MSG\r\n");
  EXPECT_EQ(ReadWhole("netmail/5.msg"), bytes);
  EXPECT_EQ(ReadWhole("hold/1.msg"), bytes);
}

TEST_F(RunStateTest, AFailedDeleteInKillMode) {
  Config("netmail\r\nhold\r\nkill\r\n");
  std::string bytes = Message("netmail/5.msg");
  platform_.FailCall(Call::kDelete, 1, EACCES);
  EXPECT_EQ(Run(), kHead + "Deleting Message #5\r\n\r\nError deleting NETMAIL\\5.MSG\r\n");
  EXPECT_EQ(ReadWhole("netmail/5.msg"), bytes);
}

// Critical conditions and other unexpected errors: the report names the
// error and the section of the step that met it.
TEST_F(RunStateTest, UnexpectedErrorsCarryTheirNumberAndSection) {
  struct Case {
    const char* name;
    Call call;
    int err;
    // The failure is armed when this call is made with a name beginning so
    // ("" arms it from the start).
    Call armed_at;
    const char* armed_name;
    unsigned attribute;
    std::string console;
  };
  const std::string report_57_at_2 = "\r\n\a Unexpected Error  57 at  2\r\n\r\n";
  const unsigned received = msgwrite::kReceived;
  const Case cases[] = {
      {"configuration unreadable", Call::kRead, EIO, Call::kOpen, "", received,
       "\r\n Unexpected Error  57 at  2\r\n\r\n"},
      {"configuration denied", Call::kOpen, EACCES, Call::kOpen, "", received,
       "\r\n Unexpected Error  75 at  2\r\n\r\n"},
      {"drive not ready at the search", Call::kFindFirst, ENOMEDIUM, Call::kOpen, "", received,
       kHead + "\r\n\a Unexpected Error  71 at  2\r\n\r\n"},
      {"device error at the next search", Call::kFindNext, EIO, Call::kOpen, "", 0,
       kHead + report_57_at_2},
      {"device error opening the message", Call::kOpen, EIO, Call::kFindFirst, "", received,
       kHead + report_57_at_2},
      {"device error reading the header", Call::kRead, EIO, Call::kOpen, "NETMAIL\\", received,
       kHead + "\r\n\a Unexpected Error  57 at  1090\r\n\r\n"},
      {"write-protected hold disk", Call::kCreateReplacement, EROFS, Call::kOpen, "", received,
       kHead + "\r\nMoving #5 to HOLD\\1.MSG\r\n\r\n\a Unexpected Error  70 at  1090\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("hold");
    std::filesystem::create_directory("hold");
    std::string bytes = Message("netmail/5.msg", c.attribute);
    TestPlatform platform(host_);
    bool armed = false;
    platform.before_call = [&](Call call) {
      if (armed || call != c.armed_at) return;
      const auto& records = platform.calls();
      if (!records.back().name.starts_with(c.armed_name)) return;
      armed = true;
      // A failure armed at the call that is being made counts that call.
      platform.FailCall(c.call, call == c.call ? 0 : 1, c.err);
    };
    RunState run(platform);
    RunToEnd(run);
    EXPECT_EQ(platform.console, c.console);
    EXPECT_EQ(platform.exit_code(), std::optional<uint8_t>(0));
    EXPECT_EQ(ReadWhole("netmail/5.msg"), bytes);
    EXPECT_TRUE(testing::EmptyButTheLock("hold"));
  }
}

TEST_F(RunStateTest, ExhaustedTextStorageDuringATransferIsError14) {
  Message("netmail/5.msg");
  platform_.before_call = [&](Call call) {
    if (call == Call::kCreateReplacement) throw std::bad_alloc();
  };
  EXPECT_EQ(Run(),
            kHead + "\r\nMoving #5 to HOLD\\1.MSG\r\n\r\n\a Unexpected Error  14 at  1090\r\n\r\n");
}

TEST_F(RunStateTest, ATooLongLineFailsInTheJoinOrInPrintLine) {
  // A hold path too long to form names in is a bad path. "Bad hold path: "
  // and a path of 32752 (backslash included) is 32767 bytes: the join
  // succeeds and only PrintLine's CR LF passes the limit, after the blank
  // line; one byte more and the join itself fails, before it.
  const std::string bad_path_line = "\r\nBad hold path: " + std::string(32749, 'H') + "\\\r\n";
  const std::string too_long = "\r\n Unexpected Error  5 at  2\r\n\r\n";
  struct Case {
    size_t hold_path_length;
    std::string console;
  };
  const Case cases[] = {{32750, bad_path_line}, {32752, "\r\n" + too_long}, {32753, too_long}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold_path_length);
    Config("netmail\r\n" + std::string(c.hold_path_length - 1, 'H') + "\r\n");
    Message("netmail/5.msg");
    TestPlatform platform(host_);
    RunState run(platform);
    RunToEnd(run);
    EXPECT_EQ(platform.console, c.console);
    EXPECT_TRUE(std::filesystem::exists("netmail/5.msg"));
  }
}

TEST_F(RunStateTest, TypeMarksThatDoNotFitSkipTheirFilesAndTheScanGoesOn) {
  std::string first = Message("netmail/40000%.msg");
  std::string second = Message("netmail/50000%.msg");
  std::string taken = Message("netmail/7.msg");
  EXPECT_EQ(Run(),
            kHead + "\r\nMoving #7 to HOLD\\1.MSG\r\n\r\nFinished  - elapsed time 00:00:00\r\n");
  EXPECT_EQ(ReadWhole("netmail/40000%.msg"), first);
  EXPECT_EQ(ReadWhole("netmail/50000%.msg"), second);
  EXPECT_EQ(ReadWhole("hold/1.msg"), taken);
}

TEST_F(RunStateTest, EachTakenHoldNumberIsTestedOncePerRun) {
  for (int i = 1; i <= 5; ++i) Message("hold/" + std::to_string(i) + ".msg");
  for (int i = 1; i <= 3; ++i) Message("netmail/" + std::to_string(10 + i) + ".msg");
  Run();
  std::vector<std::string> tested;
  for (const auto& record : platform_.CallsOf(Call::kNameInUse)) {
    if (record.name.starts_with("HOLD\\")) tested.push_back(record.name);
  }
  EXPECT_EQ(tested,
            (std::vector<std::string>{"HOLD\\1.MSG", "HOLD\\2.MSG", "HOLD\\3.MSG", "HOLD\\4.MSG",
                                      "HOLD\\5.MSG", "HOLD\\6.MSG", "HOLD\\7.MSG", "HOLD\\8.MSG"}));
}

// Names of every length in turn, longer and shorter than the one before:
// each message is opened by the netmail path and its own name, whole.
TEST_F(RunStateTest, EachMessageIsOpenedByItsOwnFullName) {
  for (const char* name : {"7.msg", "12345.msg", "45.msg", "1.msg", "300.msg"}) {
    Message(std::string("netmail/") + name, 0);
  }
  Run();
  std::vector<std::string> opened;
  for (const auto& record : platform_.CallsOf(Call::kOpen)) {
    if (record.name.starts_with("NETMAIL\\")) opened.push_back(record.name);
  }
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened,
            (std::vector<std::string>{"NETMAIL\\1.MSG", "NETMAIL\\12345.MSG", "NETMAIL\\300.MSG",
                                      "NETMAIL\\45.MSG", "NETMAIL\\7.MSG"}));
}

// Another run's lock on either directory, past the wait: the report names
// the directory that was busy, standard error says so too, and the run
// ends with a report.
TEST_F(RunStateTest, TheBusyReportNamesTheBusyDirectory) {
  Message("netmail/1.msg");
  struct Case {
    const char* locked;
    const char* named;
  };
  for (const Case& c : {Case{"HOLD\\", "HOLD\\"}, Case{"NETMAIL\\", "NETMAIL\\"}}) {
    SCOPED_TRACE(c.locked);
    PosixPlatform other_run(0, nullptr);
    ASSERT_EQ(other_run.LockDirectories(c.locked, c.locked, 0), 0);
    TestPlatform platform(host_);
    platform.SetLockWait(0);
    RunOptions options;
    options.exit_status = true;
    RunState run(platform, options);
    RunToEnd(run);
    EXPECT_EQ(platform.console,
              kHead + "\r\nAnother msgshift run is using " + c.named + " - nothing done\r\n");
    ASSERT_EQ(platform.diagnostics.size(), 1u);
    // The other run is this process.
    EXPECT_EQ(platform.diagnostics[0],
              std::string("the lock on ") + c.named + " (held by process " +
                  std::to_string(getpid()) +
                  " (run_state_test)) was not had within 60 seconds or the wait was"
                  " interrupted; nothing done");
    EXPECT_EQ(platform.exit_code(), std::optional<uint8_t>(1));
    EXPECT_TRUE(std::filesystem::exists("netmail/1.msg"));
  }
}

TEST_F(RunStateTest, AMissingConfigurationOrOneThatCannotBeOpenedRunsInTheCurrentDirectory) {
  for (int err : {ENOENT, EMFILE}) {
    TestPlatform platform(host_);
    platform.FailCall(Call::kOpen, 1, err);
    RunState run(platform);
    RunToEnd(run);
    EXPECT_EQ(platform.console,
              "MSGSHIFT 1.1 - moves received netmail to the hold directory\r\n\r\n"
              "Reading  ...\r\n\r\n\r\n\a** No Files **\r\n\r\n");
    EXPECT_EQ(run.HoldPath, String(""));
    EXPECT_EQ(run.KillMode, 0);
  }
}

// A log that keeps its lines, or fails every one.
class MemoryLog : public RunLog {
 public:
  explicit MemoryLog(bool failing = false) : failing_(failing) {}
  bool Append(Mark mark, std::string_view text) override {
    ++appends;
    if (!failing_)
      lines.push_back(std::string(1, static_cast<char>(mark)) + " " + std::string(text));
    return !failing_;
  }
  bool Sync() override { return !failing_; }
  std::string Failure() const override { return "write run.log: No space left on device"; }

  std::vector<std::string> lines;
  int appends = 0;

 private:
  bool failing_;
};

// A signal (SIGTERM, SIGHUP) asks the run to end: it is asked before each
// message and after the last, the message in hand is finished, no further
// console line is written, standard error and the log say so, and the exit
// status is 5. Asked with three messages: the 1st check comes before the
// first message, the 4th after the last.
TEST_F(RunStateTest, ASignalEndsTheRunAfterTheMessageInHand) {
  for (int stop_at = 1; stop_at <= 5; ++stop_at) {
    for (bool exit_status : {true, false}) {
      SCOPED_TRACE("stop at check " + std::to_string(stop_at) +
                   (exit_status ? " with" : " without") + " --exit-status");
      std::filesystem::remove_all("netmail");
      std::filesystem::remove_all("hold");
      std::filesystem::create_directory("netmail");
      std::filesystem::create_directory("hold");
      for (const char* name : {"netmail/1.msg", "netmail/2.msg", "netmail/3.msg"}) Message(name);
      PosixPlatform host(0, nullptr);  // Its directory handles are the run's.
      TestPlatform platform(host);
      platform.StopAfter(stop_at);
      RunOptions options;
      options.exit_status = exit_status;
      MemoryLog log;
      RunState run(platform, options, &log);
      RunToEnd(run);

      const int moved = std::min(stop_at - 1, 3);
      const bool stopped = stop_at <= 4;
      std::string console = platform.console;
      EXPECT_TRUE(console.starts_with(kHead)) << console;
      size_t moves = 0;
      for (size_t at = 0; (at = console.find("\r\nMoving #", at)) != std::string::npos; ++at)
        ++moves;
      EXPECT_EQ(moves, static_cast<size_t>(moved)) << console;
      EXPECT_EQ(console.find("Finished") == std::string::npos, stopped) << console;
      // Stopped: the last line is the head's or the last move's.
      EXPECT_TRUE(!stopped || console == kHead || console.ends_with(".MSG\r\n")) << console;
      EXPECT_EQ(testing::HostOrder("hold").size(), static_cast<size_t>(moved));
      EXPECT_EQ(testing::HostOrder("netmail").size(), static_cast<size_t>(3 - moved));
      EXPECT_EQ(platform.stop_checks(), std::min(stop_at, 4));

      const std::string told =
          "stopped by a signal (SIGTERM or SIGHUP) before the next message; the messages not yet "
          "looked at stay where they are";
      EXPECT_EQ(platform.diagnostics,
                stopped ? std::vector<std::string>{told} : std::vector<std::string>{});
      ASSERT_FALSE(log.lines.empty());
      EXPECT_EQ(log.lines.size(), static_cast<size_t>(2 + moved + (stopped ? 1 : 0)));
      if (stopped) {
        EXPECT_EQ(log.lines[log.lines.size() - 2], "? " + told);
      }
      EXPECT_TRUE(log.lines.back().starts_with(stopped ? "+ msgshift ended (stopped by a signal): "
                                                       : "+ msgshift ended (finished): "))
          << log.lines.back();
      EXPECT_EQ(platform.exit_code(), std::optional<uint8_t>(stopped && exit_status ? 5 : 0));
    }
  }
}

// A log that cannot be written changes nothing in the run: the console, the
// files and the exit status are as without it, and standard error says so
// once, whatever the number of lines lost.
TEST_F(RunStateTest, ALogThatCannotBeWrittenIsToldOnceAndTheRunGoesOn) {
  std::string console[2];
  std::vector<std::string> diagnostics[2];
  for (int with_log : {0, 1}) {
    std::filesystem::remove_all("hold");
    std::filesystem::create_directory("hold");
    for (const char* name : {"netmail/1.msg", "netmail/2.msg"}) Message(name);
    PosixPlatform host(0, nullptr);
    TestPlatform platform(host);
    RunOptions options;
    options.exit_status = true;
    MemoryLog failing(true);
    RunState run(platform, options, with_log ? &failing : nullptr);
    RunToEnd(run);
    console[with_log] = platform.console;
    diagnostics[with_log] = platform.diagnostics;
    EXPECT_EQ(platform.exit_code(), std::optional<uint8_t>(0));
    EXPECT_TRUE(std::filesystem::exists("hold/2.msg"));
    if (with_log) {
      EXPECT_EQ(failing.appends, 4);  // Start, two moves, end.
    }
  }
  EXPECT_EQ(console[1], console[0]);
  std::vector<std::string> expected = diagnostics[0];
  expected.push_back(
      "the log file cannot be written (write run.log: No space left on device); the run goes on "
      "without it");
  EXPECT_EQ(diagnostics[1], expected);
}

}  // namespace
}  // namespace msgshift
