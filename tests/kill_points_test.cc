// A run ended at each of its system calls in turn, then a normal run to its
// end: every message complete in exactly one of the netmail and hold
// directories, none lost, none filed twice, none truncated, and no hidden
// file left but the lock files.
//
// The first run is made in a forked child, in the process as the program
// makes it, with an interceptor on the seam that raises a signal right
// before the k-th system call; k = 1, 2, ... until a run ends before its
// k-th call. SIGKILL ends the run on the spot; SIGTERM and SIGHUP may be
// held until the message under way is done, and then the run ends. The
// normal run after it is the built program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "host/posix_platform.h"
#include "host/system_calls.h"
#include "main/run_state.h"
#include "message_writer.h"
#include "support/child.h"
#include "support/exactly_once.h"
#include "support/messages.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using testing::Finished;
using testing::LaidMessage;

// Raises `signal` right before the `kill_at`-th system call through the
// seam, once, and tells `report_fd` that it did.
class SignalAtCall : public sys::Interceptor {
 public:
  SignalAtCall(long kill_at, int signal, int report_fd)
      : kill_at_(kill_at), signal_(signal), report_fd_(report_fd) {}
  int Before(const sys::Event&) override {
    if (++calls_ == kill_at_) {
      char byte = 'k';
      if (write(report_fd_, &byte, 1) != 1) _exit(124);
      raise(signal_);
    }
    return 0;
  }

 private:
  long calls_ = 0;
  long kill_at_;
  int signal_;
  int report_fd_;
};

// Five received messages, one of them several copy blocks long, and one
// not received.
std::vector<LaidMessage> Messages() {
  return testing::VariedMessages({120, 40000, 4500, 300, 9000, 60}, 3);
}

const std::string kEarlierHoldFile = msgwrite::StoredMessage({});
const std::string kHead =
    "MSGSHIFT 1.1 - moves received netmail to the hold directory\r\n\r\nReading NETMAIL\\ "
    "...\r\n\r\n";

struct Series {
  const char* name;
  bool kill_mode;
  int signal;
  bool batched = false;  // The copies made durable in batches.
};

void PrintTo(const Series& series, std::ostream* out) {
  *out << series.name;
}

// What the kill points of one series gave.
struct Figures {
  int points = 0;
  int lost = 0, duplicated = 0, truncated = 0, hidden = 0, misplaced = 0, bad_console = 0;
  std::string first_fault;
};

class KillPointsTest : public ::testing::TestWithParam<Series> {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // The first layout: the messages in netmail (a minute old), hold number 1
  // taken.
  void Lay() {
    std::filesystem::remove_all(dir_ / "netmail");
    std::filesystem::remove_all(dir_ / "hold");
    std::filesystem::create_directory(dir_ / "netmail");
    std::filesystem::create_directory(dir_ / "hold");
    std::string config =
        GetParam().kill_mode ? "netmail\r\nhold\r\nKILL\r\n" : "netmail\r\nhold\r\n";
    ASSERT_TRUE(msgwrite::WriteFile(dir_ / "MSGSHIFT.CFG", config));
    ASSERT_TRUE(msgwrite::WriteFile(dir_ / "hold/1.msg", kEarlierHoldFile));
    timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    for (const LaidMessage& m : messages_) {
      std::string path = dir_ / ("netmail/" + m.name);
      ASSERT_TRUE(msgwrite::WriteFile(path, m.bytes));
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    }
  }

  // A run in a child, signalled before its `kill_at`-th system call; false
  // when it ended before that call.
  bool RunSignalledAt(long kill_at) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (devnull < 0 || dup2(devnull, 1) < 0 || dup2(devnull, 2) < 0) _exit(126);
      if (chdir(dir_.path().c_str()) != 0) _exit(126);
      SignalAtCall signaller(kill_at, GetParam().signal, report[1]);
      sys::SetInterceptor(&signaller);
      PosixPlatform host(0, nullptr);
      if (GetParam().batched) host.set_sync_mode(SyncMode::kBatch);
      RunState run(host);
      run.Run();
      _exit(0);
    }
    close(report[1]);
    testing::WaitFor(child);
    char byte;
    bool signalled = read(report[0], &byte, 1) == 1;
    close(report[0]);
    return signalled;
  }

  // The normal run after the signalled one, and what the two left.
  void Check(Figures& figures) {
    testing::Listing held_before = testing::ListDirectory(dir_ / "hold");
    testing::Listing netmail_before = testing::ListDirectory(dir_ / "netmail");
    testing::RunResult next = testing::RunMsgshift(dir_.path());
    testing::Listing netmail = testing::ListDirectory(dir_ / "netmail");
    testing::Listing hold = testing::ListDirectory(dir_ / "hold");
    Finished finished = GetParam().kill_mode ? Finished::kKilled : Finished::kMoved;
    testing::Verdict verdict =
        testing::Judge(messages_, netmail, hold, {kEarlierHoldFile}, finished);
    figures.lost += !verdict.lost.empty();
    figures.duplicated += !verdict.duplicated.empty();
    figures.truncated += !verdict.truncated.empty();
    figures.hidden += !verdict.hidden.empty();
    figures.misplaced += !verdict.misplaced.empty();
    std::string fault = verdict.Summary();
    if (!ConsoleWellFormed(next, netmail_before, held_before, hold)) {
      ++figures.bad_console;
      fault += "console: " + next.out;
    }
    if (!fault.empty() && figures.first_fault.empty()) {
      figures.first_fault = "at call " + std::to_string(figures.points) + ": " + fault;
    }
  }

  // The normal run's log: the head, one line for each message it filed or
  // deleted, the closing report; exit status 0.
  bool ConsoleWellFormed(const testing::RunResult& next, const testing::Listing& netmail_before,
                         const testing::Listing& held_before, const testing::Listing& hold) const {
    if (next.exit_code != 0 || !next.out.starts_with(kHead)) return false;
    if (next.out.find("\r\nFinished  - elapsed time ") == std::string::npos) return false;
    if (next.out.find("Error") != std::string::npos) return false;
    if (!GetParam().kill_mode) {
      size_t filed = testing::Visible(hold) - testing::Visible(held_before);
      return testing::Occurrences(next.out, "\r\nMoving #") == filed;
    }
    size_t received_left = 0;
    for (const LaidMessage& m : messages_)
      received_left += m.received && netmail_before.count(m.name);
    return testing::Occurrences(next.out, "Deleting Message #") == received_left;
  }

  testing::TempDir dir_;
  const std::vector<LaidMessage> messages_ = Messages();
};

TEST_P(KillPointsTest, ASignalAtAnySystemCallThenANormalRunLeavesEachMessageInExactlyOnePlace) {
  Figures figures;
  for (long kill_at = 1;; ++kill_at) {
    Lay();
    if (HasFatalFailure()) return;
    if (!RunSignalledAt(kill_at)) break;
    ++figures.points;
    Check(figures);
  }
  std::printf(
      "[ kills    ] %s: %d points; lost at %d, duplicated at %d, truncated at %d, hidden files "
      "left at %d, misplaced at %d, bad console at %d\n",
      GetParam().name, figures.points, figures.lost, figures.duplicated, figures.truncated,
      figures.hidden, figures.misplaced, figures.bad_console);
  EXPECT_GT(figures.points, 50) << "too few system calls for a run over six messages";
  EXPECT_EQ(figures.lost, 0) << figures.first_fault;
  EXPECT_EQ(figures.duplicated, 0) << figures.first_fault;
  EXPECT_EQ(figures.truncated, 0) << figures.first_fault;
  EXPECT_EQ(figures.hidden, 0) << figures.first_fault;
  EXPECT_EQ(figures.misplaced, 0) << figures.first_fault;
  EXPECT_EQ(figures.bad_console, 0) << figures.first_fault;
}

INSTANTIATE_TEST_SUITE_P(
    EachSignal, KillPointsTest,
    ::testing::Values(Series{"Move_SIGKILL", false, SIGKILL},
                      Series{"Move_SIGTERM", false, SIGTERM}, Series{"Move_SIGHUP", false, SIGHUP},
                      Series{"Kill_SIGKILL", true, SIGKILL}, Series{"Kill_SIGTERM", true, SIGTERM},
                      Series{"Kill_SIGHUP", true, SIGHUP},
                      Series{"BatchedMove_SIGKILL", false, SIGKILL, true},
                      Series{"BatchedMove_SIGTERM", false, SIGTERM, true},
                      Series{"BatchedMove_SIGHUP", false, SIGHUP, true},
                      Series{"BatchedKill_SIGKILL", true, SIGKILL, true}),
    [](const ::testing::TestParamInfo<Series>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace msgshift
