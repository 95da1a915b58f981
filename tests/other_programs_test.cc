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
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/hidden_names.h"
#include "host/posix_platform.h"
#include "host/system_calls.h"
#include "main/run_state.h"
#include "message_writer.h"
#include "support/child.h"
#include "support/exactly_once.h"
#include "support/files.h"
#include "support/run_here.h"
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
// by name; but the run's lock file, which stays there.
Contents ContentsOf(const std::string& dir) {
  Contents contents;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (testing::IsRunLockFile(entry.path())) continue;
    std::string path = entry.path().string();
    if (entry.path().filename() == ".msgshift.lock") continue;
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
  // Refuses every lease (F_SETLEASE) with `err`, as a host that grants none.
  void RefuseLeases(int err) { lease_refusal_ = err; }
  // Refuses every rename that must not replace (EINVAL), as a file system
  // without RENAME_NOREPLACE.
  void RefuseNoReplace() { refuse_noreplace_ = true; }
  // Each action set is in force alongside those set before.
  void ActBefore(std::set<sys::Call> calls, std::function<int()> act,
                 std::optional<sys::Call> after = std::nullopt, int after_count = 1) {
    actions_.push_back({std::move(calls), std::move(act), after, after ? after_count : 0});
  }

  int Before(const sys::Event& event) override {
    sys::Call call = event.call;
    if (auto failing = failing_.find(call); failing != failing_.end()) return failing->second;
    if (lease_refusal_ != 0 && call == sys::Call::kFcntl && event.flags == F_SETLEASE) {
      return lease_refusal_;
    }
    if (refuse_noreplace_ && call == sys::Call::kRenameat2 &&
        (event.flags & RENAME_NOREPLACE) != 0) {
      return EINVAL;
    }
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
  int lease_refusal_ = 0;
  bool refuse_noreplace_ = false;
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
                         sys::Interceptor* seam = nullptr) {
    PosixPlatform host(0, nullptr);
    testing::HereRun run = testing::RunHere(host, seam, before_call);
    return {run.console, run.exit_code};
  }

  // The host paths of files in the tree of the working directory.
  static std::string Netmail(const std::string& name) {
    return (fs::current_path() / "netmail" / name).string();
  }
  static std::string Hold(const std::string& name) {
    return (fs::current_path() / "hold" / name).string();
  }

  // One tree for each of `count` cases, laid by `lay` with the tree as the
  // working directory, then left to age: a run without a lease leaves a
  // message changed in the last two seconds for a later run, so no case is
  // run before its files are older than that.
  std::vector<fs::path> LayAged(size_t count, const std::function<void(size_t)>& lay) {
    std::vector<fs::path> trees;
    for (size_t i = 0; i < count; ++i) {
      fs::path tree = fs::path(dir_.path()) / "cases" / std::to_string(i);
      fs::create_directories(tree);
      fs::current_path(tree);
      lay(i);
      trees.push_back(tree);
    }
    fs::current_path(dir_.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    return trees;
  }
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

// The checks that stand in for the lease pass when nobody acts: where no
// lease is granted, an undisturbed message is moved, or deleted in KILL
// mode, as it is with one.
TEST_F(RaceTest, AnUndisturbedMessageIsMovedWithOrWithoutALease) {
  const std::pair<const char*, int> refusals[] = {
      {"lease granted", 0}, {"no lease (EACCES)", EACCES}, {"no lease (EINVAL)", EINVAL}};
  std::vector<fs::path> trees = LayAged(6, [](size_t i) { Lay(i >= 3, true); });
  for (bool kill : {false, true}) {
    for (size_t r = 0; r < std::size(refusals); ++r) {
      const auto& [name, err] = refusals[r];
      SCOPED_TRACE(std::string(name) + (kill ? ", KILL" : ""));
      fs::current_path(trees[(kill ? 3 : 0) + r]);
      Seam seam;
      if (err != 0) seam.RefuseLeases(err);
      Outcome outcome = RunHere({}, &seam);
      EXPECT_EQ(Finished(outcome.console), kHead + (kill ? kDeleting : Moving(2)) + "<finished>");
      EXPECT_EQ(outcome.exit_code, 0);
      EXPECT_TRUE(ContentsOf("netmail").empty());
      EXPECT_EQ(ContentsOf("hold"), kill ? Holding({{"1.msg", kEarlier}})
                                         : Holding({{"1.msg", kEarlier}, {"2.msg", kMessage}}));
    }
  }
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

// The steps of a message's transaction, as the seam shows them.
enum class Step {
  kAfterJudge,    // The message is open; nothing is changed yet.
  kAfterClaim,    // The message's name has just been taken to a hidden one.
  kDuringCopy,    // The temporary copy is made; its data not yet written.
  kBeforeCommit,  // The copy is about to be put in place.
};

// Finds the steps of the transaction of netmail/1.msg in the calls the
// seam sees, and runs an action once, at the step chosen. It can also
// refuse every rename that must not replace, as a file system without
// RENAME_NOREPLACE does, and every lease.
class StepSeam : public sys::Interceptor {
 public:
  StepSeam(Step step, std::function<void()> act) : step_(step), act_(std::move(act)) {}
  bool refuse_noreplace = false;
  bool refuse_lease = false;
  bool acted() const { return acted_; }

  int Before(const sys::Event& e) override {
    if (refuse_noreplace && e.call == sys::Call::kRenameat2 && (e.flags & RENAME_NOREPLACE) != 0) {
      return EINVAL;
    }
    if (refuse_lease && e.call == sys::Call::kFcntl && e.flags == F_SETLEASE) return EACCES;
    if (!judged_ || acted_) return 0;
    bool changes = e.call == sys::Call::kRenameat2 || e.call == sys::Call::kLinkat ||
                   e.call == sys::Call::kUnlinkat ||
                   (e.call == sys::Call::kOpenat && (e.flags & O_CREAT) != 0 && !IsLock(e.name));
    bool copies = e.call == sys::Call::kCopyFileRange || e.call == sys::Call::kPwrite ||
                  e.call == sys::Call::kWrite;
    bool commits = (e.call == sys::Call::kRenameat2 || e.call == sys::Call::kLinkat) &&
                   !temporary_.empty() && temporary_ == e.name;
    if ((step_ == Step::kAfterJudge && changes) ||
        (step_ == Step::kDuringCopy && copies && e.fd == temporary_fd_) ||
        (step_ == Step::kBeforeCommit && commits)) {
      Act();
    }
    return 0;
  }

  void After(const sys::Event& e) override {
    if (e.err != 0 || e.injected) return;
    if (e.call == sys::Call::kOpenat && e.name != nullptr) {
      std::string name = e.name;
      if (name == "1.msg" || name == "netmail/1.msg") judged_ = true;
      if ((e.flags & O_CREAT) != 0 && name.starts_with(".msgshift-") && !IsLock(e.name)) {
        temporary_ = name;
        temporary_fd_ = static_cast<int>(e.result);
      }
    }
    bool claims = (e.call == sys::Call::kRenameat2 || e.call == sys::Call::kLinkat) &&
                  std::string(e.name) == "1.msg" && e.new_name[0] == '.';
    if (step_ == Step::kAfterClaim && claims && !acted_) Act();
  }

 private:
  static bool IsLock(const char* name) {
    return name != nullptr && std::string(name).ends_with(".msgshift.lock");
  }
  void Act() {
    acted_ = true;
    act_();
  }

  Step step_;
  std::function<void()> act_;
  bool judged_ = false;
  bool acted_ = false;
  std::string temporary_;
  int temporary_fd_ = -1;
};

// Another program's action on netmail/1.msg.
enum class Deed {
  kReplace,  // Renames a new version over the name.
  kDelete,   // Deletes the name.
  kWrite,    // Writes on through a descriptor it held open from before the run (no lease).
};

// How often each of `wanted` lies in the two directories, under any name
// but a hidden one; the hidden names but the lock files.
struct Whereabouts {
  std::map<std::string, int> copies;
  std::vector<std::string> hidden;
};

Whereabouts Locate(const std::vector<std::string>& wanted) {
  Whereabouts found;
  for (const std::string& bytes : wanted) found.copies[bytes] = 0;
  for (const char* dir : {"netmail", "hold"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".")) {
        if (name != ".msgshift.lock") found.hidden.push_back(std::string(dir) + "/" + name);
        continue;
      }
      auto it = found.copies.find(ReadWhole(entry.path().string()));
      if (it != found.copies.end()) ++it->second;
    }
  }
  return found;
}

// Another program replacing, deleting or writing on the message at each
// step of its transaction, on a file system with and without
// RENAME_NOREPLACE; then a normal run. What the other program made is in
// exactly one place; the message, once its name was claimed, in exactly one
// place too (before, another program's replace or delete may take it away:
// at most once); a writer's text is never cut off (the message without it
// is filed nowhere); and no hidden file is left but the lock files.
struct StepCase {
  Step step;
  Deed deed;
  bool noreplace;
  std::string name;
};

// Every step with every deed, on a file system with and without
// RENAME_NOREPLACE.
std::vector<StepCase> StepCases() {
  const std::pair<Step, const char*> steps[] = {{Step::kAfterJudge, "after the judge"},
                                                {Step::kAfterClaim, "after the claim"},
                                                {Step::kDuringCopy, "during the copy"},
                                                {Step::kBeforeCommit, "before the commit"}};
  const std::pair<Deed, const char*> deeds[] = {
      {Deed::kReplace, "replaced"}, {Deed::kDelete, "deleted"}, {Deed::kWrite, "written on"}};
  std::vector<StepCase> cases;
  for (bool noreplace : {true, false}) {
    for (const auto& [step, step_name] : steps) {
      for (const auto& [deed, deed_name] : deeds) {
        cases.push_back({step, deed, noreplace,
                         std::string(deed_name) + " " + step_name +
                             (noreplace ? ", RENAME_NOREPLACE refused" : "")});
      }
    }
  }
  return cases;
}

// What another program does to netmail/1.msg; `writer` is its descriptor
// for a write. True when it could.
bool DoDeed(Deed deed, int writer) {
  switch (deed) {
    case Deed::kReplace:
      return msgwrite::WriteFile("netmail/new.tmp", kNewVersion) &&
             rename("netmail/new.tmp", "netmail/1.msg") == 0;
    case Deed::kDelete:
      return unlink("netmail/1.msg") == 0;
    case Deed::kWrite:
      return write(writer, kTail.data(), kTail.size()) == static_cast<ssize_t>(kTail.size());
  }
  return false;
}

// Another program replacing, deleting or writing on the message at each
// step of its transaction, on a file system with and without
// RENAME_NOREPLACE; then a normal run. What the other program made is in
// exactly one place; the message, once its name was claimed, in exactly one
// place too (before, another program's replace or delete may take it away:
// at most once); a writer's text is never cut off (the message without it
// is filed nowhere); and no hidden file is left but the lock files.
TEST_F(RaceTest, AnotherProgramAtEachStepOfTheTransactionLosesNothingAndCutsNothingOff) {
  const std::string kBig = MessageBytes(7) + std::string(40000, 'x');
  const std::vector<StepCase> cases = StepCases();
  std::vector<fs::path> trees = LayAged(cases.size(), [&](size_t) {
    Lay(false, true);
    ASSERT_TRUE(msgwrite::WriteFile("netmail/1.msg", kBig));
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const StepCase& c = cases[i];
    SCOPED_TRACE(c.name);
    fs::current_path(trees[i]);
    int writer =
        c.deed == Deed::kWrite ? open("netmail/1.msg", O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    bool done = false;
    StepSeam seam(c.step, [&] { done = DoDeed(c.deed, writer); });
    seam.refuse_noreplace = c.noreplace;
    seam.refuse_lease = c.deed == Deed::kWrite;
    Outcome outcome = RunHere({}, &seam);
    if (writer >= 0) close(writer);
    EXPECT_TRUE(seam.acted()) << "the step never came";
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(outcome.console.starts_with(kHead)) << outcome.console;
    EXPECT_TRUE(Locate({}).hidden.empty()) << "the run left " << Locate({}).hidden[0];

    StepSeam next_seam(c.step, [] {});
    next_seam.refuse_noreplace = c.noreplace;
    Outcome next = RunHere({}, &next_seam);
    EXPECT_EQ(next.exit_code, 0);
    Whereabouts found = Locate({kBig, kBig + kTail, kNewVersion});
    EXPECT_TRUE(found.hidden.empty()) << "the next run left " << found.hidden[0];
    if (c.deed == Deed::kReplace && done) {
      EXPECT_EQ(found.copies[kNewVersion], 1) << "the new version";
    }
    if (c.deed == Deed::kWrite && done) {
      EXPECT_EQ(found.copies[kBig + kTail], 1) << "the message as written";
      EXPECT_EQ(found.copies[kBig], 0) << "the message filed without the writer's text";
    } else if (c.step == Step::kAfterJudge || !done) {
      EXPECT_LE(found.copies[kBig], 1) << "the message";
    } else {
      EXPECT_EQ(found.copies[kBig], 1) << "the message";
    }
  }
}

// A file system that refuses RENAME_NOREPLACE alone (EINVAL), as some
// network and FUSE file systems do: every message is moved, or deleted in
// KILL mode, and nothing is left under a hidden name.
TEST_F(RaceTest, AFileSystemThatRefusesOnlyTheNoReplaceRenameLosesNothing) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "KILL" : "move");
    Lay(kill, true);
    ASSERT_TRUE(msgwrite::WriteFile("netmail/2.msg", kNewVersion));
    ASSERT_TRUE(msgwrite::WriteFile("netmail/3.msg", kOthers));
    StepSeam seam(Step::kAfterJudge, [] {});
    seam.refuse_noreplace = true;
    Outcome outcome = RunHere({}, &seam);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(testing::Occurrences(outcome.console, kill ? "Deleting Message #" : "\r\nMoving #"),
              2u)
        << outcome.console;
    EXPECT_EQ(outcome.console.find("Error"), std::string::npos) << outcome.console;
    Whereabouts found = Locate({kMessage, kNewVersion, kOthers, kEarlier});
    EXPECT_TRUE(found.hidden.empty()) << "the run left " << found.hidden[0];
    EXPECT_EQ(found.copies[kMessage], kill ? 0 : 1);
    EXPECT_EQ(found.copies[kNewVersion], kill ? 0 : 1);
    EXPECT_EQ(found.copies[kOthers], 1);
    EXPECT_EQ(found.copies[kEarlier], 1);
    EXPECT_EQ(ReadWhole("netmail/3.msg"), kOthers) << "the message not received";
  }
}

// A writer that has written the first 400 bytes of a message and pauses,
// where the run is granted no lease: the message is left for a later run
// (it changed less than two seconds ago), never filed half-written; once
// the writer has finished and two seconds have passed, it is moved whole.
TEST_F(RaceTest, APausedWriterWithoutALeaseIsNeverFiledHalfWritten) {
  Lay(false, true);
  const std::string whole = MessageBytes(9);
  ASSERT_GT(whole.size(), 400u);
  int writer = open("netmail/1.msg", O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, whole.data(), 400), 400);
  StepSeam seam(Step::kAfterJudge, [] {});
  seam.refuse_lease = true;
  Outcome paused = RunHere({}, &seam);
  EXPECT_EQ(paused.exit_code, 0);
  EXPECT_EQ(paused.console.find("Moving #"), std::string::npos) << paused.console;
  EXPECT_EQ(ContentsOf("hold"), Holding({{"1.msg", kEarlier}}));
  EXPECT_EQ(ReadWhole("netmail/1.msg"), whole.substr(0, 400));

  ASSERT_EQ(write(writer, whole.data() + 400, whole.size() - 400),
            static_cast<ssize_t>(whole.size() - 400));
  ASSERT_EQ(close(writer), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  StepSeam later_seam(Step::kAfterJudge, [] {});
  later_seam.refuse_lease = true;
  Outcome later = RunHere({}, &later_seam);
  EXPECT_EQ(Finished(later.console), kHead + Moving(2) + "<finished>");
  Whereabouts found = Locate({whole, whole.substr(0, 400)});
  EXPECT_EQ(found.copies[whole], 1);
  EXPECT_EQ(found.copies[whole.substr(0, 400)], 0);
  EXPECT_EQ(ReadWhole("hold/2.msg"), whole);
  EXPECT_TRUE(found.hidden.empty());
}

// What an ended run may leave under a hidden name, and what the next run
// does with it once it holds the lock, before its scan: a copy's temporary
// file is removed; a claimed message whose copy stands complete in hold is
// removed; one without goes back under its name (or, when another file has
// that name, under the first free number above the highest in netmail) and
// is moved by the scan; a message claimed for a KILL delete is deleted; a
// hidden name the host did not make is left as it is.
TEST_F(RaceTest, TheNextRunSettlesEachHiddenNameAnEndedRunLeft) {
  struct RecoveryCase {
    const char* name;
    Contents netmail;                // Laid besides nothing else.
    Contents hold;                   // Laid besides the earlier file at 1.msg.
    std::vector<std::string> moved;  // Bytes the run must have moved to hold, once each.
    Contents netmail_after;          // The visible and hidden files left in netmail.
    Contents hold_after;             // In hold, besides the earlier file and `moved`.
  };
  const std::string kPartial = kMessage.substr(0, 1000);
  const RecoveryCase cases[] = {
      {"a copy's temporary file",
       {{"1.msg", kMessage}},
       {{TemporaryName(99999, 1), kPartial}},
       {kMessage},
       {},
       {}},
      {"a claimed message whose copy is in place",
       {{MoveClaimName(2, "1.msg"), kMessage}},
       {{"2.msg", kMessage}},
       {},
       {},
       {{"2.msg", kMessage}}},
      {"a claimed message without its copy",
       {{MoveClaimName(2, "1.msg"), kMessage}},
       {},
       {kMessage},
       {},
       {}},
      {"a claimed message whose hold number another file took",
       {{MoveClaimName(2, "1.msg"), kMessage}},
       {{"2.msg", kNewVersion}},
       {kMessage},
       {},
       {{"2.msg", kNewVersion}}},
      {"a claimed message whose name another file took",
       {{MoveClaimName(2, "1.msg"), kMessage}, {"1.msg", kOthers}},
       {},
       {kMessage},
       {{"1.msg", kOthers}},
       {}},
      {"a message claimed for a KILL delete", {{KillClaimName("1.msg"), kMessage}}, {}, {}, {}, {}},
      {"hidden names the host did not make",
       {{".msgshift-99999-7.tmp", kMessage},
        {".hidden", kOthers},
        {".msgshift-move-x-1.msg", kMessage}},
       {{".msgshift-99999-8.tmp", kNewVersion}},
       {},
       {{".msgshift-99999-7.tmp", kMessage},
        {".hidden", kOthers},
        {".msgshift-move-x-1.msg", kMessage}},
       {{".msgshift-99999-8.tmp", kNewVersion}}},
  };
  const timespec kTimes[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Lay(false, true);
    ASSERT_TRUE(fs::remove("netmail/1.msg"));
    for (const auto& [dir, files] :
         {std::pair{"netmail/", &c.netmail}, std::pair{"hold/", &c.hold}}) {
      for (const auto& [name, bytes] : *files) {
        std::string path = std::string(dir) + name;
        ASSERT_TRUE(msgwrite::WriteFile(path, bytes));
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), kTimes, 0), 0);
      }
    }
    Outcome outcome = RunHere();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(testing::Occurrences(outcome.console, "\r\nMoving #"), c.moved.size())
        << outcome.console;
    Contents netmail = ContentsOf("netmail");
    EXPECT_EQ(netmail, Holding(c.netmail_after));
    Contents hold = ContentsOf("hold");
    EXPECT_EQ(hold.count("1.msg") ? hold["1.msg"] : "", Known(kEarlier));
    hold.erase("1.msg");
    std::multiset<std::string> moved;
    for (const std::string& bytes : c.moved) moved.insert(Known(bytes));
    for (const auto& [name, bytes] : Holding(c.hold_after)) {
      EXPECT_EQ(hold[name], bytes) << name;
      hold.erase(name);
    }
    std::multiset<std::string> filed;
    for (const auto& [name, bytes] : hold) filed.insert(bytes);
    EXPECT_EQ(filed, moved);
  }
}

// Two programs at once: a new version renamed over the message just before
// it is claimed, and another file made under that name before the new
// version can be put back. Neither is lost, neither is left under a hidden
// name that no run looks at again, and the next run settles everything.
TEST_F(RaceTest, ANewVersionThatCannotBePutBackUnderItsNameIsNeverHiddenForGood) {
  Lay(false, true);
  bool renamed = false, made = false;
  class PutBackSeam : public StepSeam {
   public:
    using StepSeam::StepSeam;
    std::function<void()> at_put_back;
    int Before(const sys::Event& e) override {
      bool puts_back = (e.call == sys::Call::kRenameat2 || e.call == sys::Call::kLinkat) &&
                       e.name != nullptr && e.name[0] == '.' && e.new_name != nullptr &&
                       std::string(e.new_name) == "1.msg";
      if (acted() && puts_back && at_put_back) {
        at_put_back();
        at_put_back = nullptr;
      }
      return StepSeam::Before(e);
    }
  };
  PutBackSeam seam(Step::kAfterJudge, [&] {
    renamed = msgwrite::WriteFile(Netmail("new.tmp"), kNewVersion) &&
              rename(Netmail("new.tmp").c_str(), Netmail("1.msg").c_str()) == 0;
  });
  seam.at_put_back = [&] { made = WriteNew(Netmail("1.msg"), kOthers); };
  Outcome outcome = RunHere({}, &seam);
  ASSERT_TRUE(renamed) << "the first moment never came";
  EXPECT_EQ(outcome.exit_code, 0);
  Outcome next = RunHere();
  EXPECT_EQ(next.exit_code, 0);
  Whereabouts found = Locate({kNewVersion, kOthers, kEarlier});
  EXPECT_TRUE(found.hidden.empty()) << "left hidden: " << found.hidden[0];
  EXPECT_EQ(found.copies[kNewVersion], 1) << "the new version";
  EXPECT_EQ(found.copies[kOthers], made ? 1 : 0) << "the other program's file";
  EXPECT_EQ(found.copies[kEarlier], 1);
}

}  // namespace
}  // namespace msgshift
