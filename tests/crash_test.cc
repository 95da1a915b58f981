// The real program killed with SIGKILL at random moments of runs over a few
// thousand messages. After each kill every message is complete in the
// netmail directory, in the hold directory, or in both, and nothing in the
// hold directory is partial; then a following run finishes the job.
//
// A kill during a copy leaves that copy's hidden temporary file in the hold
// directory (a name with a leading dot that is no short name, which no
// search delivers and no hold number names), and the read lease on the
// message it was copying goes with the process. The next run removes the
// temporary file once it holds the lock, and says so on standard error, and
// copies that message as if nothing had been in the way.
//
// A second series kills runs whose deletes all fail, so that each run
// takes its one copy back: a kill there leaves at most that one copy.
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
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ReadWhole;

constexpr int kMessages = 3000;
constexpr int kWantedTrials = 200;
constexpr double kBudgetSeconds = 120;
constexpr int kTakeBackTrials = 100;
constexpr uid_t kUnprivileged = 65534;  // nobody

// The whole of a file, read with plain calls: the checks read every file
// twice a trial.
std::string Contents(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[16384];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  close(fd);
  return bytes;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Message {
  std::string name;
  std::string bytes;
  bool received;
};

std::vector<Message> MakeMessages() {
  std::vector<Message> messages;
  for (int i = 1; i <= kMessages; ++i) {
    msgwrite::MessageFields fields;
    fields.seed = static_cast<unsigned long>(i);
    fields.body_size = 100 + (i * 7919) % 6000;
    fields.attribute = i % 2 == 0 ? 0 : msgwrite::kReceived;
    messages.push_back(
        {std::to_string(i) + ".msg", msgwrite::StoredMessage(fields), fields.attribute != 0});
  }
  return messages;
}

bool IsTemporary(const std::string& name) {
  return name.rfind(".msgshift-", 0) == 0;
}

// Where the messages are after a run, by their bytes.
struct Census {
  std::set<std::string> in_netmail;    // Names, each holding its own bytes.
  std::map<std::string, int> in_hold;  // Bytes -> how many hold files.
  // Hidden temporary files: in hold, a copy not yet put in place; in
  // netmail, a message whose name its delete had taken away.
  std::vector<std::string> temporaries;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(msgwrite::WriteFile(dir_ / "MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
    std::filesystem::create_directory(dir_ / "store");
    for (const Message& m : messages_) {
      by_bytes_[m.bytes] = &m;
      ASSERT_TRUE(msgwrite::WriteFile(dir_ / ("store/" + m.name), m.bytes));
    }
  }

  // The netmail directory as it was at first, each message a link to the
  // kept copy (a run only reads and deletes its messages), and an empty hold
  // directory.
  void Lay() {
    std::filesystem::remove_all(dir_ / "netmail");
    std::filesystem::remove_all(dir_ / "hold");
    std::filesystem::create_directory(dir_ / "netmail");
    std::filesystem::create_directory(dir_ / "hold");
    for (const Message& m : messages_) {
      ASSERT_EQ(link((dir_ / ("store/" + m.name)).c_str(), (dir_ / ("netmail/" + m.name)).c_str()),
                0);
    }
  }

  // Takes stock, and checks what holds after any run, cut short or not:
  // nothing lost, nothing partial, nothing in the netmail directory that was
  // not there before but for the one message a delete was taking away (its
  // copy complete in hold), and at most one temporary file in each directory.
  Census TakeStock() {
    Census census;
    std::map<std::string, const Message*> by_name;
    for (const Message& m : messages_) by_name[m.name] = &m;
    std::vector<std::string> being_deleted;  // The bytes of each.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "netmail")) {
      if (testing::IsRunLockFile(entry.path())) continue;
      std::string name = entry.path().filename().string();
      if (IsTemporary(name)) {
        census.temporaries.push_back(name);
        being_deleted.push_back(Contents(entry.path().string()));
        continue;
      }
      auto it = by_name.find(name);
      if (it == by_name.end()) {
        ADD_FAILURE() << "netmail holds a file of its own: " << name;
        continue;
      }
      EXPECT_EQ(Contents(entry.path().string()), it->second->bytes) << name << " changed";
      census.in_netmail.insert(name);
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "hold")) {
      if (testing::IsRunLockFile(entry.path())) continue;
      std::string name = entry.path().filename().string();
      if (IsTemporary(name)) {
        census.temporaries.push_back(name);
        continue;
      }
      std::string bytes = Contents(entry.path().string());
      auto it = by_bytes_.find(bytes);
      if (it == by_bytes_.end() || !it->second->received) {
        ADD_FAILURE() << "hold file " << name << " is no received message (" << bytes.size()
                      << " bytes): a partial copy";
        continue;
      }
      ++census.in_hold[bytes];
    }
    EXPECT_LE(being_deleted.size(), 1u);
    EXPECT_LE(census.temporaries.size() - being_deleted.size(), 1u);
    for (const std::string& bytes : being_deleted) {
      auto it = by_bytes_.find(bytes);
      EXPECT_TRUE(it != by_bytes_.end() && it->second->received && census.in_hold.count(bytes))
          << "a hidden file in netmail that is no received message copied in full";
    }
    for (const Message& m : messages_) {
      bool at_source = census.in_netmail.count(m.name) != 0;
      EXPECT_TRUE(at_source || census.in_hold.count(m.bytes) != 0) << m.name << " is lost";
    }
    return census;
  }

  // Each temporary file the kill left is named on the next run's standard
  // error, and nothing else is said to be removed.
  void ExpectRemovalsTold(const std::vector<std::string>& temporaries, const std::string& err) {
    for (const std::string& name : temporaries) {
      EXPECT_NE(err.find("msgshift: removed stale temporary file " + name + " in "),
                std::string::npos)
          << err;
    }
    size_t told = 0;
    for (size_t at = err.find("removed stale"); at != std::string::npos;
         at = err.find("removed stale", at + 1)) {
      ++told;
    }
    EXPECT_EQ(told, temporaries.size()) << err;
  }

  double CleanRunSeconds() {
    Lay();
    Clock::time_point start = Clock::now();
    pid_t child = testing::SpawnMsgshift(dir_.path(), dir_ / "run.out");
    EXPECT_EQ(testing::WaitFor(child), 0);
    return SecondsSince(start);
  }

  testing::TempDir dir_;
  const std::vector<Message> messages_ = MakeMessages();
  std::map<std::string, const Message*> by_bytes_;
};

TEST_F(CrashTest, KilledAtRandomMomentsNothingIsLostAndTheNextRunFinishesTheJob) {
  Clock::time_point test_start = Clock::now();
  std::vector<double> clean_runs;
  for (int i = 0; i < 3; ++i) clean_runs.push_back(CleanRunSeconds());
  std::sort(clean_runs.begin(), clean_runs.end());
  double run_seconds = clean_runs[1];
  unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0, run_seconds);

  int trials = 0, killed_mid_run = 0, with_temporary = 0, duplicates = 0;
  while (trials < kWantedTrials && SecondsSince(test_start) < kBudgetSeconds) {
    SCOPED_TRACE("trial " + std::to_string(trials) + ", seed " + std::to_string(seed));
    Lay();
    pid_t child = testing::SpawnMsgshift(dir_.path(), dir_ / "killed.out");
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
    kill(child, SIGKILL);
    int status = testing::WaitFor(child);
    ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
    ++trials;
    if (status != 0) ++killed_mid_run;

    Census after_kill = TakeStock();
    if (!after_kill.temporaries.empty()) ++with_temporary;
    // Copied in full, not yet deleted: the one message that may be filed twice.
    std::set<std::string> in_both;
    for (const Message& m : messages_) {
      if (after_kill.in_netmail.count(m.name) && after_kill.in_hold.count(m.bytes)) {
        in_both.insert(m.bytes);
      }
    }
    EXPECT_LE(in_both.size(), 1u);
    duplicates += static_cast<int>(in_both.size());
    int still_received = 0;
    for (const Message& m : messages_) {
      if (m.received && after_kill.in_netmail.count(m.name)) ++still_received;
    }

    pid_t next = testing::SpawnMsgshift(dir_.path(), dir_ / "next.out");
    ASSERT_GT(next, 0);
    EXPECT_EQ(testing::WaitFor(next), 0);
    std::string console = ReadWhole(dir_ / "next.out");
    EXPECT_NE(console.find("\r\nFinished  - elapsed time "), std::string::npos) << console;
    int moved = 0;
    for (size_t at = console.find("Moving #"); at != std::string::npos;
         at = console.find("Moving #", at + 1)) {
      ++moved;
    }
    EXPECT_EQ(moved, still_received) << "the next run moved something that is no message";

    Census done = TakeStock();
    EXPECT_TRUE(done.temporaries.empty()) << "a temporary file outlived the next run";
    ExpectRemovalsTold(after_kill.temporaries, ReadWhole(dir_ / "next.out.err"));
    for (const Message& m : messages_) {
      EXPECT_EQ(done.in_netmail.count(m.name) != 0, !m.received) << m.name;
      int copies = m.received ? 1 + static_cast<int>(in_both.count(m.bytes)) : 0;
      auto it = done.in_hold.find(m.bytes);
      EXPECT_EQ(it == done.in_hold.end() ? 0 : it->second, copies) << m.name;
    }
    if (HasFailure()) return;
  }
  double elapsed = SecondsSince(test_start);
  std::printf(
      "[ crashes  ] %d trials in %.1f s over %d messages (a clean run %.3f s, seed %u): %d "
      "killed mid-run, %d leaving a temporary file, %d leaving a message in both places\n",
      trials, elapsed, kMessages, run_seconds, seed, killed_mid_run, with_temporary, duplicates);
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

TEST_F(TakeBackCrashTest, KilledWhileCopiesAreTakenBackAtMostOneCopyIsLeftAndNoTemporaryFile) {
  std::vector<double> clean_runs;
  for (int i = 0; i < 3; ++i) {
    LayClosed();
    testing::RunResult clean = testing::RunProgram(dir_.path(), Options());
    ASSERT_EQ(clean.exit_code, 0);
    ASSERT_NE(clean.out.find("\r\nError deleting NETMAIL\\"), std::string::npos) << clean.out;
    ASSERT_TRUE(testing::EmptyButTheLock(dir_ / "hold")) << "the copy was not taken back";
    clean_runs.push_back(clean.seconds);
  }
  std::sort(clean_runs.begin(), clean_runs.end());
  unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0, clean_runs[1]);
  int left_copy = 0, left_temporary = 0;
  for (int trial = 0; trial < kTakeBackTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed));
    LayClosed();
    pid_t child = Spawn();
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
    kill(child, SIGKILL);
    testing::WaitFor(child);

    Census after_kill = TakeStock();
    EXPECT_EQ(after_kill.in_netmail.size(), messages_.size()) << "a message was deleted";
    int copies = 0;
    for (const auto& [bytes, count] : after_kill.in_hold) copies += count;
    EXPECT_LE(copies, 1) << "more than the one copy in hand";
    left_copy += copies;
    if (!after_kill.temporaries.empty()) ++left_temporary;

    testing::RunResult next = testing::RunProgram(dir_.path(), Options());
    EXPECT_EQ(next.exit_code, 0);
    EXPECT_NE(next.out.find("\r\nError deleting NETMAIL\\"), std::string::npos) << next.out;
    Census done = TakeStock();
    EXPECT_TRUE(done.temporaries.empty()) << "a temporary file outlived the next run";
    ExpectRemovalsTold(after_kill.temporaries, next.err);
    EXPECT_EQ(done.in_hold, after_kill.in_hold) << "the next run left a copy of its own";
    if (HasFailure()) break;
  }
  chmod((dir_ / "netmail").c_str(), 0755);
  std::printf(
      "[ crashes  ] %d kills while copies are taken back (seed %u): %d left a copy, %d a "
      "temporary file\n",
      kTakeBackTrials, seed, left_copy, left_temporary);
}

}  // namespace
}  // namespace msgshift
