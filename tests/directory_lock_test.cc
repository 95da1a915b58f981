// Runs that overlap on the same directories: the advisory lock that a run
// holds on its directories for its whole length (on a lock file of its own
// in each), the bounded wait for it, the report when the wait runs out,
// another user's lock on a directory itself, and many real runs started
// together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/hidden_names.h"
#include "host/posix_platform.h"
#include "main/run_state.h"
#include "message_writer.h"
#include "support/child.h"
#include "support/files.h"
#include "support/flock_holder.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "support/working_dir.h"

namespace msgshift {
namespace {

using Call = TestPlatform::Call;
using Clock = std::chrono::steady_clock;
using testing::EmptyButTheLock;
using testing::Flocked;
using testing::FlockHolder;
using testing::ReadWhole;
using testing::TempDir;

constexpr uint16_t kLockViolation = 33;

std::string LockFileIn(const std::string& dir) {
  return dir + "/" + std::string(kLockFileName);
}

// The run's lock on a directory, as another process finds it.
bool LockedElsewhere(const std::string& dir) {
  return Flocked(LockFileIn(dir));
}

// The lock file of `dir` held by another process, as another run holds it.
std::unique_ptr<FlockHolder> OtherRunOn(const std::string& dir) {
  if (!std::filesystem::exists(LockFileIn(dir))) msgwrite::WriteFile(LockFileIn(dir), "");
  return std::make_unique<FlockHolder>(LockFileIn(dir));
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class DirectoryLockTest : public testing::WorkingDirTest {
 protected:
  void SetUp() override {
    WorkingDirTest::SetUp();
    std::filesystem::create_directory("netmail");
    std::filesystem::create_directory("hold");
  }
};

TEST_F(DirectoryLockTest, BothDirectoriesAreHeldUntilThePlatformGoesAndOnlyTheLockFilesAreLeft) {
  {
    PosixPlatform platform(0, nullptr);
    ASSERT_EQ(platform.LockDirectories("HOLD\\", "NETMAIL\\", 0), 0);
    EXPECT_TRUE(LockedElsewhere("hold"));
    EXPECT_TRUE(LockedElsewhere("netmail"));
    // Held already: taken again at once, not waited for.
    EXPECT_EQ(platform.LockDirectories("hold", "NETMAIL", 0), 0);
  }
  for (const char* dir : {"hold", "netmail"}) {
    EXPECT_TRUE(std::filesystem::exists(LockFileIn(dir))) << "a lock file was removed";
    EXPECT_TRUE(EmptyButTheLock(dir));
    EXPECT_FALSE(LockedElsewhere(dir));
  }
}

TEST_F(DirectoryLockTest, TheSameDirectoryTwiceIsLockedOnceAndAMissingOneNotAtAll) {
  PosixPlatform platform(0, nullptr);
  EXPECT_EQ(platform.LockDirectories("HOLD\\", ".\\HOLD\\", 0), 0);
  EXPECT_EQ(platform.LockDirectories("NOWHERE\\", "NETMAIL\\", 0), 0);
  EXPECT_TRUE(LockedElsewhere("hold"));
  EXPECT_TRUE(LockedElsewhere("netmail"));
  EXPECT_FALSE(std::filesystem::exists("nowhere"));
}

TEST_F(DirectoryLockTest, TheWaitIsBoundedAndGivesBackWhatItTook) {
  auto other = OtherRunOn("netmail");
  ASSERT_TRUE(other->holding());
  for (int wait_seconds : {0, 1}) {
    PosixPlatform platform(0, nullptr);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(platform.LockDirectories("HOLD\\", "NETMAIL\\", wait_seconds), kLockViolation);
    double waited = SecondsSince(start);
    EXPECT_GE(waited, wait_seconds * 0.9);
    EXPECT_LT(waited, wait_seconds + 1.0);
    EXPECT_FALSE(LockedElsewhere("hold")) << "a lock taken before the wait ran out is kept";
  }
}

TEST_F(DirectoryLockTest, AWaitEndsSoonAfterTheOtherRunLetsGo) {
  auto other = OtherRunOn("hold");
  ASSERT_TRUE(other->holding());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.reset();
  });
  PosixPlatform platform(0, nullptr);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(platform.LockDirectories("HOLD\\", "NETMAIL\\", 10), 0);
  double waited = SecondsSince(start);
  release.join();
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(waited, 1.0);  // Polled every 50 ms, not at the end of the wait.
  EXPECT_TRUE(LockedElsewhere("hold"));
}

// The run takes the lock between the "Reading" block and the first search;
// another run that keeps either directory past the wait ends it with one
// line, before any message is looked at, and standard error names the same
// directory and who held it.
TEST_F(DirectoryLockTest, ARunThatCannotHaveTheDirectoriesReportsItAndTouchesNothing) {
  ASSERT_TRUE(msgwrite::WriteFile("MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
  msgwrite::MessageFields fields;
  fields.attribute = msgwrite::kReceived;
  fields.body = "Waiting";
  std::string bytes = msgwrite::StoredMessage(fields);
  ASSERT_TRUE(msgwrite::WriteFile("netmail/1.msg", bytes));
  const std::string head =
      "MSGSHIFT 1.1 - moves received netmail to the hold directory\r\n\r\n"
      "Reading NETMAIL\\ ...\r\n\r\n";
  // The report names the directory that was busy.
  for (auto [busy, named] : {std::pair{"hold", "HOLD\\"}, std::pair{"netmail", "NETMAIL\\"}}) {
    SCOPED_TRACE(busy);
    auto other = OtherRunOn(busy);
    ASSERT_TRUE(other->holding());
    PosixPlatform host(0, nullptr);
    TestPlatform platform(host);
    platform.SetLockWait(0);
    RunState run(platform);
    try {
      run.Run();
    } catch (const ProcessEnded&) {
    }
    EXPECT_EQ(platform.console,
              head + "\r\nAnother msgshift run is using " + named + " - nothing done\r\n");
    EXPECT_EQ(platform.exit_code(), std::optional<uint8_t>(0));
    ASSERT_EQ(platform.diagnostics.size(), 1u);
    EXPECT_EQ(platform.diagnostics[0], std::string("the lock on ") + named + " (held by " +
                                           other->Named() +
                                           ") was not had within 60 seconds or the wait was"
                                           " interrupted; nothing done");
    std::vector<TestPlatform::Record> locks = platform.CallsOf(Call::kLockDirectories);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].name, "HOLD\\|NETMAIL\\");
    EXPECT_EQ(locks[0].value, 60u) << "the wait a run asks for";
    EXPECT_EQ(platform.CallCount(Call::kFindFirst), 0);
    EXPECT_EQ(ReadWhole("netmail/1.msg"), bytes);
    EXPECT_TRUE(EmptyButTheLock("hold"));
  }
}

// Any user who can open a directory can flock it; that no longer holds a
// run up: the run moves its message as if no one held anything.
TEST_F(DirectoryLockTest, AnotherUsersLockOnEachDirectoryItselfDoesNotHoldARunUp) {
  ASSERT_TRUE(msgwrite::WriteFile("MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
  msgwrite::MessageFields fields;
  fields.attribute = msgwrite::kReceived;
  std::string bytes = msgwrite::StoredMessage(fields);
  ASSERT_TRUE(msgwrite::WriteFile("netmail/1.msg", bytes));
  std::filesystem::permissions(".", std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  FlockHolder on_hold("hold", testing::kNobody);
  FlockHolder on_netmail("netmail", testing::kNobody);
  ASSERT_TRUE(on_hold.holding() && on_netmail.holding());
  PosixPlatform host(0, nullptr);
  TestPlatform platform(host);
  platform.SetLockWait(1);
  RunState run(platform);
  try {
    run.Run();
  } catch (const ProcessEnded&) {
  }
  EXPECT_NE(platform.console.find("\r\nMoving #1 to HOLD\\1.MSG\r\n"), std::string::npos)
      << platform.console;
  EXPECT_EQ(ReadWhole("hold/1.msg"), bytes);
  EXPECT_TRUE(platform.diagnostics.empty());
}

// What a run of the real program is given and leaves: messages by content.
struct Batch {
  std::map<std::string, int> received;      // Bytes -> how many.
  std::map<std::string, std::string> kept;  // Name -> bytes of those not received.
};

Batch LayMessages(const std::string& dir, int count, unsigned long first_seed) {
  Batch batch;
  for (int i = 1; i <= count; ++i) {
    msgwrite::MessageFields fields;
    fields.seed = first_seed + static_cast<unsigned long>(i);
    fields.body_size = 200 + i * 37 % 3000;
    fields.attribute = i % 4 == 0 ? 0 : msgwrite::kReceived;
    std::string bytes = msgwrite::StoredMessage(fields);
    std::string name = std::to_string(i) + ".msg";
    EXPECT_TRUE(msgwrite::WriteFile(dir + "/" + name, bytes));
    if (fields.attribute == 0) {
      batch.kept[name] = bytes;
    } else {
      ++batch.received[bytes];
    }
  }
  return batch;
}

std::map<std::string, int> ContentsOf(const std::string& dir) {
  std::map<std::string, int> contents;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (testing::IsRunLockFile(entry.path())) continue;
    ++contents[ReadWhole(entry.path().string())];
  }
  return contents;
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

bool EndsWell(const std::string& console) {
  return console.find("\r\nFinished  - elapsed time ") != std::string::npos ||
         console.find("** No Files **") != std::string::npos;
}

// Two runs started at once, as cron and a mailer's hook may start them: the
// second waits for the first, then finds nothing left to move.
TEST(OverlappingRunsTest, PairsStartedTogetherFileEveryReceivedMessageExactlyOnce) {
  constexpr int kPairs = 50;
  constexpr int kMessages = 100;
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(msgwrite::WriteFile(dir / "MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
  int moves = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    std::filesystem::remove_all(dir / "netmail");
    std::filesystem::remove_all(dir / "hold");
    std::filesystem::create_directory(dir / "netmail");
    std::filesystem::create_directory(dir / "hold");
    Batch batch = LayMessages(dir / "netmail", kMessages, pair * 1000UL);
    // A hold file already there: the numbers go round it.
    std::string earlier = msgwrite::StoredMessage({});
    ASSERT_TRUE(msgwrite::WriteFile(dir / "hold/2.msg", earlier));

    testing::StartGate gate;
    pid_t first = testing::SpawnMsgshift(dir.path(), dir / "first.out", &gate);
    pid_t second = testing::SpawnMsgshift(dir.path(), dir / "second.out", &gate);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    gate.Open();
    EXPECT_EQ(testing::WaitFor(first), 0);
    EXPECT_EQ(testing::WaitFor(second), 0);

    std::string consoles[] = {ReadWhole(dir / "first.out"), ReadWhole(dir / "second.out")};
    for (const std::string& console : consoles) {
      EXPECT_TRUE(EndsWell(console)) << console;
      EXPECT_EQ(console.find("Error"), std::string::npos) << console;
    }
    int pair_moves = CountOf(consoles[0], "Moving #") + CountOf(consoles[1], "Moving #");
    EXPECT_EQ(pair_moves, kMessages * 3 / 4);
    moves += pair_moves;

    std::map<std::string, int> expected_hold = batch.received;
    ++expected_hold[earlier];
    EXPECT_EQ(ContentsOf(dir / "hold"), expected_hold) << "a message lost or filed twice";
    std::map<std::string, std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "netmail")) {
      if (testing::IsRunLockFile(entry.path())) continue;
      left[entry.path().filename().string()] = ReadWhole(entry.path().string());
    }
    EXPECT_EQ(left, batch.kept);
    if (HasFailure()) return;
  }
  std::printf("[ pairs    ] %d overlapping pairs, %d messages moved\n", kPairs, moves);
}

// Two runs over the same two directories the other way round: each moves
// into the directory the other reads. Both take the two locks in one order,
// so neither waits for the other forever (nor until its wait runs out).
TEST(OverlappingRunsTest, CrossedPairsNeitherWaitOutTheOtherNorLoseAMessage) {
  constexpr int kPairs = 10;
  constexpr int kMessages = 50;
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const char* side : {"a", "b"}) std::filesystem::create_directory(dir / side);
  ASSERT_TRUE(msgwrite::WriteFile(dir / "a/MSGSHIFT.CFG", "..\\x\r\n..\\y\r\n"));
  ASSERT_TRUE(msgwrite::WriteFile(dir / "b/MSGSHIFT.CFG", "..\\y\r\n..\\x\r\n"));
  for (int pair = 0; pair < kPairs; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    std::filesystem::remove_all(dir / "x");
    std::filesystem::remove_all(dir / "y");
    std::filesystem::create_directory(dir / "x");
    std::filesystem::create_directory(dir / "y");
    Batch x = LayMessages(dir / "x", kMessages, pair * 1000UL);
    Batch y = LayMessages(dir / "y", kMessages, pair * 1000UL + 500);
    std::map<std::string, int> all = x.received;
    for (const auto& [bytes, count] : y.received) all[bytes] += count;
    for (const auto& [name, bytes] : x.kept) ++all[bytes];
    for (const auto& [name, bytes] : y.kept) ++all[bytes];

    testing::StartGate gate;
    pid_t one = testing::SpawnMsgshift(dir / "a", dir / "a.out", &gate);
    pid_t other = testing::SpawnMsgshift(dir / "b", dir / "b.out", &gate);
    ASSERT_GT(one, 0);
    ASSERT_GT(other, 0);
    Clock::time_point start = Clock::now();
    gate.Open();
    EXPECT_EQ(testing::WaitFor(one), 0);
    EXPECT_EQ(testing::WaitFor(other), 0);
    EXPECT_LT(SecondsSince(start), 20.0);

    for (const char* out : {"a.out", "b.out"}) {
      std::string console = ReadWhole(dir / out);
      EXPECT_TRUE(EndsWell(console)) << console;
      EXPECT_EQ(console.find("Another msgshift run"), std::string::npos) << console;
    }
    std::map<std::string, int> found = ContentsOf(dir / "x");
    for (const auto& [bytes, count] : ContentsOf(dir / "y")) found[bytes] += count;
    EXPECT_EQ(found, all) << "a message lost or filed twice";
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace msgshift
