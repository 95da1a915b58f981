// Other programs at work in the netmail and hold directories while a run
// goes on, each acting at the moment that matters: a writer holding a
// message open, a process making the hold name while the copy is put in
// place, a new version renamed over a message before its delete, a writer
// opening a message between the copy and its commit or between the commit
// and the delete, with and without a lease. Where a real race would be
// flaky, the test acts at the exact moment through the system-call seam or
// the scriptable platform's hook. After each: the console as the run
// prints it, exit code 0, and what remains in both directories byte for
// byte; nothing lost, overwritten, truncated, misfiled or duplicated, and
// no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/posix_platform.h"
#include "host/system_calls.h"
#include "main/run_state.h"
#include "message_writer.h"
#include "support/child.h"
#include "support/files.h"
#include "support/test_platform.h"
#include "support/working_dir.h"

namespace msgshift {
namespace {

namespace fs = std::filesystem;
using DosCall = TestPlatform::Call;
using Contents = std::map<std::string, std::string>;
using testing::ReadWhole;

// Far below the kernel's lease-break time (45 seconds by default): a
// writer's open that waits this long was made to wait for the lease.
constexpr int kWriterLimitSeconds = 5;

const std::string kBanner = "MSGSHIFT 1.1 - moves received netmail to the hold directory";
const std::string kHead = kBanner + "\r\n\r\nReading NETMAIL\\ ...\r\n\r\n";

std::string Moving(int hold_number) {
  return "\r\nMoving #1 to HOLD\\" + std::to_string(hold_number) + ".MSG\r\n";
}

std::string ErrorCopying(int hold_number) {
  return "\r\nError copying NETMAIL\\1.MSG to HOLD\\" + std::to_string(hold_number) + ".MSG\r\n";
}

const std::string kErrorDeleting = "\r\nError deleting NETMAIL\\1.MSG\r\n";
const std::string kDeleting = "Deleting Message #1\r\n";

std::string Finished(const std::string& out) {
  const std::string report = "\r\nFinished  - elapsed time ";
  size_t at = out.rfind(report);
  if (at == std::string::npos || out.size() != at + report.size() + 10) return out;
  return out.substr(0, at) + "<finished>";
}

std::string MessageBytes(unsigned long seed, unsigned attribute = msgwrite::kReceived) {
  msgwrite::MessageFields fields;
  fields.attribute = attribute;
  fields.body_size = 3000;
  fields.seed = seed;
  return msgwrite::StoredMessage(fields);
}

// The message in netmail, a new version of it, a file the hold directory
// had before the run, another program's file, and what a writer appends.
const std::string kMessage = MessageBytes(1);
const std::string kNewVersion = MessageBytes(2);
const std::string kEarlier = MessageBytes(3);
const std::string kOthers = MessageBytes(4, 0);
const std::string kTail = "A writer's further text.\r";

// Which of the files above `bytes` are, for a readable report.
std::string Known(const std::string& bytes) {
  const std::pair<const std::string*, const char*> known[] = {
      {&kMessage, "the message"},
      {&kNewVersion, "the new version"},
      {&kEarlier, "the earlier hold file"},
      {&kOthers, "the other program's file"}};
  for (const auto& [file, name] : known) {
    if (bytes == *file) return name;
    if (bytes == *file + kTail) return std::string(name) + " and the writer's text";
  }
  return std::to_string(bytes.size()) + " other bytes";
}

// Every entry of a directory, hidden ones included, with its bytes told
// by name.
Contents ContentsOf(const std::string& dir) {
  Contents contents;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (testing::IsRunLockFile(entry.path())) continue;
    std::string path = entry.path().string();
    contents[entry.path().filename().string()] =
        testing::IsRegular(path) ? Known(ReadWhole(path)) : "<not a regular file>";
  }
  return contents;
}

// `files`, their bytes told by name as ContentsOf tells them.
Contents Holding(const Contents& files) {
  Contents contents;
  for (const auto& [name, bytes] : files) contents[name] = Known(bytes);
  return contents;
}

bool WriteNew(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && written;
}

bool Append(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && written;
}

// Another program that opens a file for writing when told to, appends
// `tail` to it, says so, and holds it open until it is let go.
class Writer {
 public:
  Writer(const std::string& path, const std::string& tail) {
    if (pipe2(go_, O_CLOEXEC) != 0 || pipe2(done_, O_CLOEXEC) != 0) return;
    child_ = fork();
    if (child_ == 0) Serve(path, tail);
    close(go_[0]);
    close(done_[1]);
  }
  ~Writer() { LetGo(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Tells it to open and append, and waits at most kWriterLimitSeconds for
  // its word: the seconds its open and write took, or nullopt when it failed
  // or did not answer in time.
  std::optional<double> OpenNow() {
    if (child_ <= 0) return std::nullopt;
    auto start = std::chrono::steady_clock::now();
    char go = 'g';
    if (write(go_[1], &go, 1) != 1) return std::nullopt;
    auto deadline = start + std::chrono::seconds(kWriterLimitSeconds);
    char report = 0;
    if (!ReadBy(deadline, report) || report != 'o') return std::nullopt;
    answered_ = true;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Its descriptor closed and the process gone; one that never answered
  // (its open still waiting) is killed.
  void LetGo() {
    if (child_ <= 0) return;
    close(go_[1]);
    if (!answered_) kill(child_, SIGKILL);
    testing::WaitFor(child_);
    close(done_[0]);
    child_ = -1;
  }

 private:
  [[noreturn]] void Serve(const std::string& path, const std::string& tail) {
    close(go_[1]);
    close(done_[0]);
    char byte;
    if (read(go_[0], &byte, 1) != 1) _exit(1);
    // Blocking: a lease on the file makes this open wait for its holder.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    bool written =
        fd >= 0 && write(fd, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size());
    char report = written ? 'o' : 'f';
    if (write(done_[1], &report, 1) != 1) _exit(1);
    while (read(go_[0], &byte, 1) > 0) {
    }
    _exit(0);
  }

  // The lease-break signal may cut the wait short: it is taken up again.
  bool ReadBy(std::chrono::steady_clock::time_point deadline, char& byte) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watched = {done_[0], POLLIN, 0};
      int polled = poll(&watched, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return false;
      ssize_t n = read(done_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      return n == 1;
    }
  }

  int go_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t child_ = -1;
  bool answered_ = false;
};

// The seam beneath the host layer: fails every call of the chosen kinds
// with an errno, and runs an action once, right before the first call of
// one of the chosen kinds that comes after `after_count` calls of `after`
// succeeded; the errno the action gives fails that call (0: it is made).
class Seam : public sys::Interceptor {
 public:
  void FailEvery(sys::Call call, int err) { failing_[call] = err; }
  // Each action set is in force alongside those set before.
  void ActBefore(std::set<sys::Call> calls, std::function<int()> act,
                 std::optional<sys::Call> after = std::nullopt, int after_count = 1) {
    actions_.push_back({std::move(calls), std::move(act), after, after ? after_count : 0});
  }

  int Before(sys::Call call) override {
    if (auto failing = failing_.find(call); failing != failing_.end()) return failing->second;
    for (Action& action : actions_) {
      if (action.after_left == 0 && !action.acted && action.calls.count(call) != 0) {
        action.acted = true;
        return action.act();
      }
    }
    return 0;
  }
  void After(const sys::Event& event) override {
    if (event.result != 0 || event.injected) return;
    for (Action& action : actions_) {
      if (action.after_left > 0 && event.call == *action.after) --action.after_left;
    }
  }

 private:
  struct Action {
    std::set<sys::Call> calls;
    std::function<int()> act;
    std::optional<sys::Call> after;
    int after_left = 0;
    bool acted = false;
  };

  std::map<sys::Call, int> failing_;
  std::vector<Action> actions_;
};

struct Outcome {
  std::string console;
  std::optional<uint8_t> exit_code;
};

class OtherProgramsTest : public testing::WorkingDirTest {
 protected:
  void SetUp() override {
    WorkingDirTest::SetUp();
    Lay(false, false);
  }
  void TearDown() override {
    sys::SetInterceptor(nullptr);
    WorkingDirTest::TearDown();
  }

  // A fresh tree: the message in netmail, and in hold the earlier file at
  // the first number when `earlier` is set.
  static void Lay(bool kill, bool earlier) {
    for (const char* dir : {"netmail", "hold"}) {
      fs::remove_all(dir);
      fs::create_directory(dir);
    }
    ASSERT_TRUE(msgwrite::WriteFile("MSGSHIFT.CFG",
                                    std::string("netmail\r\nhold\r\n") + (kill ? "KILL\r\n" : "")));
    ASSERT_TRUE(msgwrite::WriteFile("netmail/1.msg", kMessage));
    if (earlier) {
      ASSERT_TRUE(msgwrite::WriteFile("hold/1.msg", kEarlier));
    }
  }

  // One run in this process; `before_call` sees each DOS call before it is
  // answered, `seam` each system call beneath the host layer.
  static Outcome RunHere(const std::function<void(DosCall)>& before_call = {},
                         Seam* seam = nullptr) {
    PosixPlatform host(0, nullptr);
    TestPlatform platform(host);
    if (before_call) platform.before_call = before_call;
    sys::SetInterceptor(seam);
    RunState run(platform);
    try {
      run.Run();
    } catch (const ProcessEnded&) {
    }
    sys::SetInterceptor(nullptr);
    return {platform.console, platform.exit_code()};
  }

  std::string Netmail(const std::string& name) const { return dir_ / ("netmail/" + name); }
  std::string Hold(const std::string& name) const { return dir_ / ("hold/" + name); }
};

// A message another program holds open for writing is not copied, nor
// deleted in KILL mode: the open of the copy is refused, and the message
// stays as it is. A reader is no writer, and the run's own descriptors of
// the message (it reads it only) never count as one.
TEST_F(OtherProgramsTest, AMessageHeldOpenForWritingIsNeitherCopiedNorDeleted) {
  enum class Holder { kNobody, kReaderHere, kWriterHere, kWriterProcess };
  struct HolderCase {
    const char* name;
    Holder holder;
    bool kill;
    std::string console;
    Contents netmail;
    Contents hold;
  };
  const HolderCase cases[] = {
      {"no other program",
       Holder::kNobody,
       false,
       kHead + Moving(1) + "<finished>",
       {},
       {{"1.msg", kMessage}}},
      {"a reader in this process",
       Holder::kReaderHere,
       false,
       kHead + Moving(1) + "<finished>",
       {},
       {{"1.msg", kMessage}}},
      {"a writer in this process",
       Holder::kWriterHere,
       false,
       kHead + Moving(1) + ErrorCopying(1),
       {{"1.msg", kMessage}},
       {}},
      {"a writer in another process",
       Holder::kWriterProcess,
       false,
       kHead + Moving(1) + ErrorCopying(1),
       {{"1.msg", kMessage + kTail}},
       {}},
      {"KILL, no other program", Holder::kNobody, true, kHead + kDeleting + "<finished>", {}, {}},
      {"KILL, a writer in this process",
       Holder::kWriterHere,
       true,
       kHead + kDeleting + kErrorDeleting,
       {{"1.msg", kMessage}},
       {}},
      {"KILL, a writer in another process",
       Holder::kWriterProcess,
       true,
       kHead + kDeleting + kErrorDeleting,
       {{"1.msg", kMessage + kTail}},
       {}},
  };
  for (const HolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Lay(c.kill, false);
    int held = -1;
    if (c.holder == Holder::kReaderHere) held = open("netmail/1.msg", O_RDONLY | O_CLOEXEC);
    if (c.holder == Holder::kWriterHere) held = open("netmail/1.msg", O_WRONLY | O_CLOEXEC);
    std::optional<Writer> writer;
    if (c.holder == Holder::kWriterProcess) {
      writer.emplace(Netmail("1.msg"), kTail);
      ASSERT_TRUE(writer->OpenNow().has_value());
    }
    if (c.holder == Holder::kReaderHere || c.holder == Holder::kWriterHere) {
      ASSERT_GE(held, 0);
    }

    Outcome outcome = RunHere();

    if (held >= 0) close(held);
    if (writer) writer->LetGo();
    EXPECT_EQ(Finished(outcome.console), c.console);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(ContentsOf("netmail"), Holding(c.netmail));
    EXPECT_EQ(ContentsOf("hold"), Holding(c.hold));
  }
}

// The moment another program acts at.
enum class Moment {
  kBeforeCommit,   // The copy is written; it is not yet put in place.
  kBeforeDelete,   // The copy is in place; the delete has not begun.
  kAtPlacing,      // Right before the system call that puts the copy in place.
  kAtNameRemoval,  // Right before the system call that takes the message's name away.
};

// What it does then.
enum class Act {
  kCreateHoldName,  // Makes the hold file the copy is about to be put in place as.
  kRenameOver,      // Renames a new version of the message over its name.
  kAppend,          // Appends to the message (this process: no lease is held).
  kWriterOpens,     // Another process opens the message for writing and appends.
  kCreateTwin,      // Makes 1.MSG beside 1.msg: the exact spelling of its DOS name.
};

enum class Lease { kGranted, kRefusedEacces, kRefusedEinval };

// How the run ends: the copy fails, the delete fails (its copy taken back),
// or the message is moved.
enum class Ending { kCopyFails, kDeleteFails, kMoved };

struct RaceCase {
  const char* name;
  Lease lease;
  Moment moment;
  Act act;
  Ending ending;
  // The file system refuses RENAME_NOREPLACE: the copy is put in place by
  // link and unlink.
  bool without_noreplace = false;
};

class RaceTest : public OtherProgramsTest {
 protected:
  // Does `act` as another program would; false when it could not.
  bool Do(Act act, Writer& writer) {
    switch (act) {
      case Act::kCreateHoldName:
        return WriteNew(Hold("2.msg"), kOthers);
      case Act::kRenameOver:
        return msgwrite::WriteFile(Netmail("new.tmp"), kNewVersion) &&
               rename(Netmail("new.tmp").c_str(), Netmail("1.msg").c_str()) == 0;
      case Act::kAppend:
        return Append(Netmail("1.msg"), kTail);
      case Act::kWriterOpens: {
        std::optional<double> seconds = writer.OpenNow();
        writer_seconds_ = seconds;
        return seconds.has_value();
      }
      case Act::kCreateTwin:
        return WriteNew(Netmail("1.MSG"), kNewVersion);
    }
    return false;
  }

  static Contents NetmailAfter(Act act) {
    switch (act) {
      case Act::kCreateHoldName:
        return Holding({{"1.msg", kMessage}});
      case Act::kRenameOver:
        return Holding({{"1.msg", kNewVersion}});
      case Act::kAppend:
      case Act::kWriterOpens:
        return Holding({{"1.msg", kMessage + kTail}});
      case Act::kCreateTwin:
        return Holding({{"1.MSG", kNewVersion}});
    }
    return {};
  }

  static Contents HoldAfter(Act act, Ending ending) {
    if (act == Act::kCreateHoldName) return Holding({{"1.msg", kEarlier}, {"2.msg", kOthers}});
    if (ending == Ending::kMoved) return Holding({{"1.msg", kEarlier}, {"2.msg", kMessage}});
    return Holding({{"1.msg", kEarlier}});
  }

  std::optional<double> writer_seconds_;
};

TEST_F(RaceTest, AnotherProgramActingMidTransferLosesOverwritesAndDuplicatesNothing) {
  const RaceCase cases[] = {
      // The hold name made by another program between the check and the commit.
      {"hold name made as the copy is put in place", Lease::kGranted, Moment::kAtPlacing,
       Act::kCreateHoldName, Ending::kCopyFails},
      {"hold name made as the copy is linked in place", Lease::kGranted, Moment::kAtPlacing,
       Act::kCreateHoldName, Ending::kCopyFails, true},
      {"hold name made as the copy is put in place, no lease", Lease::kRefusedEacces,
       Moment::kAtPlacing, Act::kCreateHoldName, Ending::kCopyFails},
      // A new version renamed over the message before its delete.
      {"new version renamed over before the delete", Lease::kGranted, Moment::kBeforeDelete,
       Act::kRenameOver, Ending::kDeleteFails},
      {"new version renamed over as the name is taken away", Lease::kGranted,
       Moment::kAtNameRemoval, Act::kRenameOver, Ending::kDeleteFails},
      {"new version renamed over as the name is taken away, no lease", Lease::kRefusedEinval,
       Moment::kAtNameRemoval, Act::kRenameOver, Ending::kDeleteFails},
      // An exact-case twin made before the delete: the delete works on the
      // message in hand, never on what its name may find anew, and the twin
      // stays.
      {"exact-case twin made before the delete", Lease::kGranted, Moment::kBeforeDelete,
       Act::kCreateTwin, Ending::kMoved},
      {"exact-case twin made as the name is taken away", Lease::kGranted, Moment::kAtNameRemoval,
       Act::kCreateTwin, Ending::kMoved},
      {"exact-case twin made before the delete, no lease", Lease::kRefusedEacces,
       Moment::kBeforeDelete, Act::kCreateTwin, Ending::kMoved},
      // The lease broken by a writer's open.
      {"writer opens between copy and commit", Lease::kGranted, Moment::kBeforeCommit,
       Act::kWriterOpens, Ending::kCopyFails},
      {"writer opens between commit and delete", Lease::kGranted, Moment::kBeforeDelete,
       Act::kWriterOpens, Ending::kDeleteFails},
      {"writer opens as the name is taken away", Lease::kGranted, Moment::kAtNameRemoval,
       Act::kWriterOpens, Ending::kDeleteFails},
      // No lease granted: the stability check.
      {"appended between copy and commit, no lease", Lease::kRefusedEacces, Moment::kBeforeCommit,
       Act::kAppend, Ending::kCopyFails},
      {"appended between copy and commit, no lease here", Lease::kRefusedEinval,
       Moment::kBeforeCommit, Act::kAppend, Ending::kCopyFails},
      {"appended between commit and delete, no lease", Lease::kRefusedEacces, Moment::kBeforeDelete,
       Act::kAppend, Ending::kDeleteFails},
      {"appended as the name is taken away, no lease", Lease::kRefusedEinval,
       Moment::kAtNameRemoval, Act::kAppend, Ending::kDeleteFails},
  };
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The first hold number is taken: the message goes to HOLD\2.MSG.
    Lay(false, true);
    Writer writer(Netmail("1.msg"), kTail);
    writer_seconds_.reset();
    bool acted = false;
    bool done = false;
    auto act = [&] {
      acted = true;
      done = Do(c.act, writer);
      return 0;
    };
    Seam seam;
    if (c.lease == Lease::kRefusedEacces) seam.FailEvery(sys::Call::kFcntl, EACCES);
    if (c.lease == Lease::kRefusedEinval) seam.FailEvery(sys::Call::kFcntl, EINVAL);
    if (c.without_noreplace) seam.FailEvery(sys::Call::kRenameat2, EINVAL);
    std::function<void(DosCall)> before_call;
    switch (c.moment) {
      case Moment::kBeforeCommit:
      case Moment::kBeforeDelete: {
        DosCall at =
            c.moment == Moment::kBeforeCommit ? DosCall::kCommitReplacement : DosCall::kDelete;
        before_call = [&, at](DosCall call) {
          if (call == at && !acted) act();
        };
        break;
      }
      case Moment::kAtPlacing:
        seam.ActBefore({c.without_noreplace ? sys::Call::kLinkat : sys::Call::kRenameat2}, act);
        break;
      case Moment::kAtNameRemoval:
        // The first unlink or rename after the copy was put in place.
        seam.ActBefore({sys::Call::kUnlinkat, sys::Call::kRenameat2}, act, sys::Call::kRenameat2);
        break;
    }

    Outcome outcome = RunHere(before_call, &seam);

    writer.LetGo();
    ASSERT_TRUE(acted) << "the moment never came";
    EXPECT_TRUE(done) << "the other program could not act";
    if (c.act == Act::kWriterOpens && writer_seconds_) {
      EXPECT_LT(*writer_seconds_, kWriterLimitSeconds) << "the writer's open waited";
    }
    const std::string endings[] = {ErrorCopying(2), kErrorDeleting, "<finished>"};
    EXPECT_EQ(Finished(outcome.console),
              kHead + Moving(2) + endings[static_cast<size_t>(c.ending)]);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(ContentsOf("netmail"), NetmailAfter(c.act));
    EXPECT_EQ(ContentsOf("hold"), HoldAfter(c.act, c.ending));
  }
}

// The checks that stand in for the lease pass when nobody acts: where no
// lease is granted, an undisturbed message is moved, or deleted in KILL
// mode, as it is with one.
TEST_F(RaceTest, AnUndisturbedMessageIsMovedWithOrWithoutALease) {
  const std::pair<const char*, int> refusals[] = {
      {"lease granted", 0}, {"no lease (EACCES)", EACCES}, {"no lease (EINVAL)", EINVAL}};
  for (bool kill : {false, true}) {
    for (const auto& [name, err] : refusals) {
      SCOPED_TRACE(std::string(name) + (kill ? ", KILL" : ""));
      Lay(kill, true);
      Seam seam;
      if (err != 0) seam.FailEvery(sys::Call::kFcntl, err);
      Outcome outcome = RunHere({}, &seam);
      EXPECT_EQ(Finished(outcome.console), kHead + (kill ? kDeleting : Moving(2)) + "<finished>");
      EXPECT_EQ(outcome.exit_code, 0);
      EXPECT_TRUE(ContentsOf("netmail").empty());
      EXPECT_EQ(ContentsOf("hold"), kill ? Holding({{"1.msg", kEarlier}})
                                         : Holding({{"1.msg", kEarlier}, {"2.msg", kMessage}}));
    }
  }
}

// The delete takes the message's name away before its last check: a call
// that fails after that puts the message back under its name before the
// failure is reported, and the copy is taken back.
TEST_F(RaceTest, ADeleteFailingOnceTheNameIsTakenAwayPutsTheMessageBack) {
  struct FailureCase {
    const char* name;
    sys::Call call;
    int after_renames;  // The commit's rename, and the delete's own.
    int err;
    std::string report;
  };
  const std::string critical = "\r\n\a Unexpected Error  57 at  1090\r\n\r\n";
  const FailureCase cases[] = {
      {"the check of what was taken fails", sys::Call::kFstatat, 2, EACCES, kErrorDeleting},
      {"the check of what was taken fails critically", sys::Call::kFstatat, 2, EIO, critical},
      {"the unlink fails", sys::Call::kUnlinkat, 2, EACCES, kErrorDeleting},
      {"the unlink fails critically", sys::Call::kUnlinkat, 2, EIO, critical},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Lay(false, true);
    Seam seam;
    bool failed = false;
    seam.ActBefore(
        {c.call},
        [&] {
          failed = true;
          return c.err;
        },
        sys::Call::kRenameat2, c.after_renames);
    Outcome outcome = RunHere({}, &seam);
    ASSERT_TRUE(failed) << "the moment never came";
    EXPECT_EQ(outcome.console, kHead + Moving(2) + c.report);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(ContentsOf("netmail"), Holding({{"1.msg", kMessage}}));
    EXPECT_EQ(ContentsOf("hold"), Holding({{"1.msg", kEarlier}}));
  }
}

// A run ended between taking a message's name away and removing it leaves
// the message under a hidden name in netmail, its copy complete in hold:
// the next run removes the hidden file once it holds the lock.
TEST_F(OtherProgramsTest, TheNextRunRemovesWhatADeleteCutShortLeftHidden) {
  ASSERT_TRUE(fs::remove("netmail/1.msg"));
  ASSERT_TRUE(msgwrite::WriteFile("netmail/.msgshift-99999-7.tmp", kMessage));
  ASSERT_TRUE(msgwrite::WriteFile("netmail/.hidden", kOthers));
  ASSERT_TRUE(msgwrite::WriteFile("hold/1.msg", kMessage));
  Outcome outcome = RunHere();
  EXPECT_EQ(outcome.console, kHead + "\r\n\a** No Files **\r\n\r\n");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(ContentsOf("netmail"), Holding({{".hidden", kOthers}}));
  EXPECT_EQ(ContentsOf("hold"), Holding({{"1.msg", kMessage}}));
}

// Two programs at once: a new version renamed over the message just before
// its name is taken away, and another file made under that name before the
// new version can be put back. The new version is kept under a hidden name
// that no later run removes, and the file made under the name stays.
TEST_F(RaceTest, ANewVersionThatCannotBePutBackIsKeptForGood) {
  Lay(false, true);
  Seam seam;
  bool renamed = false, made = false;
  seam.ActBefore(
      {sys::Call::kRenameat2, sys::Call::kUnlinkat},
      [&] {
        renamed = msgwrite::WriteFile(Netmail("new.tmp"), kNewVersion) &&
                  rename(Netmail("new.tmp").c_str(), Netmail("1.msg").c_str()) == 0;
        return 0;
      },
      sys::Call::kRenameat2, 1);
  seam.ActBefore(
      {sys::Call::kRenameat2},
      [&] {
        made = WriteNew(Netmail("1.msg"), kOthers);
        return 0;
      },
      sys::Call::kRenameat2, 2);
  Outcome outcome = RunHere({}, &seam);
  ASSERT_TRUE(renamed && made) << "the moments never came";
  EXPECT_EQ(outcome.console, kHead + Moving(2) + kErrorDeleting);
  EXPECT_EQ(ContentsOf("hold"), Holding({{"1.msg", kEarlier}}));
  Contents netmail = ContentsOf("netmail");
  EXPECT_EQ(netmail.size(), 2u);
  EXPECT_EQ(netmail["1.msg"], Known(kOthers));
  std::string kept;
  for (const auto& [name, bytes] : netmail) {
    if (name != "1.msg" && bytes == Known(kNewVersion)) kept = name;
  }
  ASSERT_FALSE(kept.empty()) << "the new version is gone";
  EXPECT_TRUE(kept.starts_with(".")) << kept;

  Outcome next = RunHere();
  EXPECT_EQ(Finished(next.console), kHead + "<finished>");
  EXPECT_EQ(ContentsOf("netmail"), netmail) << "the next run changed netmail";
}

// A copy has its message's permission bits exactly, whatever the umask of
// the run, and as root its owner and group.
TEST_F(OtherProgramsTest, ACopyHasItsMessagesPermissionBitsWhateverTheUmask) {
  const mode_t modes[] = {0640, 0600, 0604, 0664};
  const mode_t umasks[] = {0, 022, 077};
  for (mode_t mode : modes) {
    for (mode_t mask : umasks) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " umask " + std::to_string(mask));
      Lay(false, false);
      ASSERT_EQ(chmod("netmail/1.msg", mode), 0);
      mode_t saved = umask(mask);
      Outcome outcome = RunHere();
      umask(saved);
      EXPECT_EQ(Finished(outcome.console), kHead + Moving(1) + "<finished>");
      EXPECT_EQ(outcome.exit_code, 0);
      struct stat copy {};
      ASSERT_EQ(lstat("hold/1.msg", &copy), 0);
      EXPECT_EQ(copy.st_mode & 07777, mode);
      EXPECT_EQ(ContentsOf("hold"), Holding({{"1.msg", kMessage}}));
      EXPECT_TRUE(ContentsOf("netmail").empty());
    }
  }
}

TEST_F(OtherProgramsTest, AsRootACopyHasItsMessagesOwnerAndGroup) {
  constexpr uid_t kNobody = 65534;
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file another owner";
  ASSERT_EQ(chown("netmail/1.msg", kNobody, kNobody), 0);
  ASSERT_EQ(chmod("netmail/1.msg", 0640), 0);
  Outcome outcome = RunHere();
  EXPECT_EQ(Finished(outcome.console), kHead + Moving(1) + "<finished>");
  EXPECT_EQ(outcome.exit_code, 0);
  struct stat copy {};
  ASSERT_EQ(lstat("hold/1.msg", &copy), 0);
  EXPECT_EQ(copy.st_uid, kNobody);
  EXPECT_EQ(copy.st_gid, kNobody);
  EXPECT_EQ(copy.st_mode & 07777, 0640u);
  EXPECT_EQ(ContentsOf("hold"), Holding({{"1.msg", kMessage}}));
  EXPECT_TRUE(ContentsOf("netmail").empty());
}

}  // namespace
}  // namespace msgshift
