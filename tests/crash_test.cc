// The real program killed with SIGKILL at random moments of runs over a few
// thousand messages, a thousand times, each kill followed by a normal run
// to its end. After that run every message is complete in exactly one of
// the netmail and hold directories: none lost, none filed twice, none
// truncated, and no hidden file left but the lock files, whatever the kill
// cut in half (a judge, a claim, a copy, a commit, a release, the recovery
// of an earlier kill).
//
// A second series kills runs whose netmail directory is closed to deletes,
// so that each run copies its first message and takes the copy back: after
// the next run, too, each message is in exactly one place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message_writer.h"
#include "support/child.h"
#include "support/exactly_once.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using Clock = std::chrono::steady_clock;
using testing::LaidMessage;
using testing::ReadWhole;

constexpr int kMessages = 2000;
constexpr int kWantedTrials = 1000;
constexpr double kBudgetSeconds = 210;
constexpr int kTakeBackTrials = 100;
constexpr uid_t kUnprivileged = 65534;  // nobody

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<LaidMessage> MakeMessages() {
  std::vector<LaidMessage> messages;
  for (int i = 1; i <= kMessages; ++i) {
    msgwrite::MessageFields fields;
    fields.seed = static_cast<unsigned long>(i);
    fields.body_size = 100 + (i * 7919) % (i % 50 == 0 ? 40000 : 6000);
    fields.attribute = i % 2 == 0 ? 0 : msgwrite::kReceived;
    messages.push_back(
        {std::to_string(i) + ".msg", msgwrite::StoredMessage(fields), fields.attribute != 0});
  }
  return messages;
}

// What the kills of a series left, after the next run: the number of
// trials at which each fault was seen.
struct Faults {
  int lost = 0, duplicated = 0, truncated = 0, hidden = 0, misplaced = 0;
  std::string first;

  void Add(const testing::Verdict& verdict, const std::string& where) {
    lost += !verdict.lost.empty();
    duplicated += !verdict.duplicated.empty();
    truncated += !verdict.truncated.empty();
    hidden += !verdict.hidden.empty();
    misplaced += !verdict.misplaced.empty();
    if (first.empty() && !verdict.Clean()) first = where + ": " + verdict.Summary();
  }
  void ExpectNone() const {
    EXPECT_EQ(lost, 0) << first;
    EXPECT_EQ(duplicated, 0) << first;
    EXPECT_EQ(truncated, 0) << first;
    EXPECT_EQ(hidden, 0) << first;
    EXPECT_EQ(misplaced, 0) << first;
  }
  std::string Text() const {
    return "lost at " + std::to_string(lost) + ", duplicated at " + std::to_string(duplicated) +
           ", truncated at " + std::to_string(truncated) + ", hidden files left at " +
           std::to_string(hidden) + ", misplaced at " + std::to_string(misplaced);
  }
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(msgwrite::WriteFile(dir_ / "MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
    std::filesystem::create_directory(dir_ / "store");
    timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    for (const LaidMessage& m : messages_) {
      std::string path = dir_ / ("store/" + m.name);
      ASSERT_TRUE(msgwrite::WriteFile(path, m.bytes));
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    }
  }

  // The netmail directory as it was at first, each message a link to the
  // kept copy (a run only reads, renames and deletes its messages), and an
  // empty hold directory.
  void Lay() {
    std::filesystem::remove_all(dir_ / "netmail");
    std::filesystem::remove_all(dir_ / "hold");
    std::filesystem::create_directory(dir_ / "netmail");
    std::filesystem::create_directory(dir_ / "hold");
    for (const LaidMessage& m : messages_) {
      ASSERT_EQ(link((dir_ / ("store/" + m.name)).c_str(), (dir_ / ("netmail/" + m.name)).c_str()),
                0);
    }
  }

  testing::Verdict Judge(testing::Finished finished) const {
    return testing::Judge(messages_, testing::ListDirectory(dir_ / "netmail"),
                          testing::ListDirectory(dir_ / "hold"), {}, finished);
  }

  // Non-hidden files in the hold directory.
  size_t HoldFiles() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "hold")) {
      count += testing::IsHidden(entry.path().filename().string()) ? 0 : 1;
    }
    return count;
  }

  double CleanRunSeconds() {
    Lay();
    Clock::time_point start = Clock::now();
    pid_t child = testing::SpawnMsgshift(dir_.path(), dir_ / "run.out");
    EXPECT_EQ(testing::WaitFor(child), 0);
    return SecondsSince(start);
  }

  testing::TempDir dir_;
  const std::vector<LaidMessage> messages_ = MakeMessages();
};

TEST_F(CrashTest, KilledAtRandomMomentsThenRunAgainEachMessageIsInExactlyOnePlace) {
  Clock::time_point test_start = Clock::now();
  std::vector<double> clean_runs;
  for (int i = 0; i < 3; ++i) clean_runs.push_back(CleanRunSeconds());
  std::sort(clean_runs.begin(), clean_runs.end());
  double run_seconds = clean_runs[1];
  unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0, run_seconds);

  int trials = 0, killed_mid_run = 0, batched_trials = 0;
  Faults faults;
  while (trials < kWantedTrials && SecondsSince(test_start) < kBudgetSeconds) {
    std::string where = "trial " + std::to_string(trials) + ", seed " + std::to_string(seed);
    Lay();
    // Every other run makes its copies durable in batches, as it does on a
    // disk: the kill then finds whole batches under way.
    bool batched = trials % 2 == 1;
    batched_trials += batched;
    pid_t child = testing::SpawnMsgshift(
        dir_.path(), dir_ / "killed.out", nullptr,
        batched ? std::vector<std::string>{"--sync=batch"} : std::vector<std::string>{});
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
    kill(child, SIGKILL);
    int status = testing::WaitFor(child);
    ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
    ++trials;
    if (status != 0) ++killed_mid_run;
    size_t held_after_kill = HoldFiles();

    pid_t next = testing::SpawnMsgshift(dir_.path(), dir_ / "next.out");
    ASSERT_GT(next, 0);
    EXPECT_EQ(testing::WaitFor(next), 0) << where;
    std::string console = ReadWhole(dir_ / "next.out");
    EXPECT_NE(console.find("\r\nFinished  - elapsed time "), std::string::npos) << console;
    EXPECT_EQ(testing::Occurrences(console, "\r\nMoving #"), HoldFiles() - held_after_kill)
        << where << ": the next run's log does not tell what it filed";
    faults.Add(Judge(testing::Finished::kMoved), where);
    if (HasFailure()) return;
  }
  double elapsed = SecondsSince(test_start);
  std::printf(
      "[ crashes  ] %d trials (%d batched) in %.1f s over %d messages (a clean run %.3f s, seed "
      "%u): %d killed mid-run; after the next run: %s\n",
      trials, batched_trials, elapsed, kMessages, run_seconds, seed, killed_mid_run,
      faults.Text().c_str());
  faults.ExpectNone();
  if (elapsed < kBudgetSeconds) {
    EXPECT_GE(trials, kWantedTrials);
  }
  EXPECT_GE(killed_mid_run, trials / 2) << "most kills came after the run had ended";
}

// The netmail directory closed to deletes: every run copies its first
// message, fails to delete it and takes the copy back. Root deletes
// whatever the mode bits say, so as root the runs are made as the
// unprivileged user nobody, in a tree that user owns.
class TakeBackCrashTest : public CrashTest {
 protected:
  void SetUp() override {
    CrashTest::SetUp();
    std::filesystem::create_directory(dir_ / "bin");
    std::filesystem::copy_file(MSGSHIFT_BINARY, dir_ / "bin/msgshift");
    if (geteuid() == 0) {
      user_ = kUnprivileged;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        ASSERT_EQ(lchown(entry.path().c_str(), kUnprivileged, kUnprivileged), 0);
      }
      ASSERT_EQ(chown(dir_.path().c_str(), kUnprivileged, kUnprivileged), 0);
    }
  }

  // The first layout, its netmail directory closed to deletes.
  void LayClosed() {
    Lay();
    if (user_) {
      for (const char* dir : {"netmail", "hold"}) {
        ASSERT_EQ(chown((dir_ / dir).c_str(), *user_, *user_), 0);
      }
    }
    ASSERT_EQ(chmod((dir_ / "netmail").c_str(), 0555), 0);
  }

  testing::RunOptions Options() const {
    testing::RunOptions options;
    options.binary = dir_ / "bin/msgshift";
    options.uid = user_;
    options.timeout_seconds = 60;
    return options;
  }

  // The run started, its output thrown away; its process id.
  pid_t Spawn() const {
    pid_t child = fork();
    if (child != 0) return child;
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0 || dup2(devnull, STDERR_FILENO) < 0) {
      _exit(126);
    }
    testing::detail::ExecIn(dir_.path(), Options());
  }

  std::optional<uid_t> user_;
};

TEST_F(TakeBackCrashTest, KilledWhileCopiesAreTakenBackThenRunAgainEachMessageIsInExactlyOnePlace) {
  std::vector<double> clean_runs;
  for (int i = 0; i < 3; ++i) {
    LayClosed();
    testing::RunResult clean = testing::RunProgram(dir_.path(), Options());
    ASSERT_EQ(clean.exit_code, 0);
    ASSERT_NE(clean.out.find("\r\nError deleting NETMAIL\\"), std::string::npos) << clean.out;
    ASSERT_EQ(HoldFiles(), 0u) << "the copy was not taken back";
    clean_runs.push_back(clean.seconds);
  }
  std::sort(clean_runs.begin(), clean_runs.end());
  unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0, clean_runs[1]);
  Faults faults;
  for (int trial = 0; trial < kTakeBackTrials; ++trial) {
    std::string where = "trial " + std::to_string(trial) + ", seed " + std::to_string(seed);
    LayClosed();
    pid_t child = Spawn();
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
    kill(child, SIGKILL);
    testing::WaitFor(child);

    testing::RunResult next = testing::RunProgram(dir_.path(), Options());
    EXPECT_EQ(next.exit_code, 0);
    EXPECT_NE(next.out.find("\r\nError deleting NETMAIL\\"), std::string::npos) << next.out;
    faults.Add(Judge(testing::Finished::kNotChecked), where);
    if (HasFailure()) break;
  }
  chmod((dir_ / "netmail").c_str(), 0755);
  std::printf(
      "[ crashes  ] %d kills while copies are taken back (seed %u), after the next run: %s\n",
      kTakeBackTrials, seed, faults.Text().c_str());
  faults.ExpectNone();
}

}  // namespace
}  // namespace msgshift
