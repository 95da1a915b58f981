// Every call that a run makes is failed in turn, with each class of host
// error, on real directories: first at the DOS services, where the
// scriptable platform answers in place of the host, then one level down, at
// each system call beneath the host layer. After every case no message is
// lost or half-written, no temporary file is left, and the console ends
// with the report for that failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/run_error.h"
#include "host/hidden_names.h"
#include "host/posix_platform.h"
#include "host/system_calls.h"
#include "main/run_state.h"
#include "message_writer.h"
#include "support/files.h"
#include "support/test_platform.h"
#include "support/working_dir.h"

namespace msgshift {
namespace {

using Call = TestPlatform::Call;
using Record = TestPlatform::Record;
using testing::ReadWhole;

const int kErrnos[] = {ENOSPC, EIO, EACCES, EROFS};

const char* ErrnoName(int err) {
  switch (err) {
    case ENOSPC:
      return "ENOSPC";
    case EIO:
      return "EIO";
    case EACCES:
      return "EACCES";
    case EROFS:
      return "EROFS";
  }
  return "?";
}

// The run-time error that a critical condition is reported as.
std::optional<int> CriticalNumber(int err) {
  if (err == EIO) return 57;
  if (err == EROFS) return 70;
  return std::nullopt;
}

struct Message {
  std::string number;  // The name before its dot, as the console shows it.
  bool received;
  std::string bytes;
};

// Five messages, three of them received: one takes three copy blocks, one
// exactly one block.
const std::vector<Message>& Messages() {
  static const std::vector<Message> messages = [] {
    struct Layout {
      const char* number;
      bool received;
      long body_size;
    };
    const Layout layouts[] = {{"12", true, 9000},
                              {"0002", false, 300},
                              {"7", true, 100},
                              {"30", false, 50},
                              {"444", true, 4096 - msgwrite::kHeaderSize - 1}};
    std::vector<Message> made;
    unsigned long seed = 1;
    for (const Layout& s : layouts) {
      msgwrite::MessageFields fields;
      fields.attribute = s.received ? msgwrite::kReceived : 0;
      fields.body_size = s.body_size;
      fields.seed = seed++;
      made.push_back({s.number, s.received, msgwrite::StoredMessage(fields)});
    }
    return made;
  }();
  return messages;
}

const Message* MessageNumbered(const std::string& number) {
  for (const Message& m : Messages()) {
    if (m.number == number) return &m;
  }
  return nullptr;
}

std::string Report(int number, int section, bool bell) {
  return std::string("\r\n") + (bell ? "\a" : "") + " Unexpected Error  " + std::to_string(number) +
         " at  " + std::to_string(section) + "\r\n\r\n";
}

// Notes each system call beneath the host layer with the DOS call in
// progress, and fails the one it is set to fail. Calls are told apart by the
// DOS call that makes them and their place among its calls of that kind:
// how often the layer reads a directory again depends on the clock, so a
// count over the whole run would not name the same call in every run.
class SystemCallScript : public sys::Interceptor {
 public:
  struct Entry {
    sys::Call call;
    size_t dos_call;  // Index of the DOS call in progress.
    int nth;          // Among the calls of this kind in that DOS call, from 1.
  };

  // Fails the call `entry` with `err`; with `persistently`, every later call
  // of its kind too, as a disk that has turned bad stays bad.
  void Fail(const Entry& entry, int err, bool persistently = false) {
    target_ = entry;
    err_ = err;
    persistently_ = persistently;
  }

  int Before(const sys::Event& event) override {
    sys::Call call = event.call;
    size_t dos_call = platform_ == nullptr ? 0 : platform_->calls().size() - 1;
    if (log_.empty() || log_.back().dos_call != dos_call) {
      std::fill(std::begin(counts_), std::end(counts_), 0);
    }
    int nth = ++counts_[static_cast<size_t>(call)];
    log_.push_back({call, dos_call, nth});
    if (hit_ && persistently_ && call == target_->call) return err_;
    if (!target_ || call != target_->call || dos_call != target_->dos_call || nth != target_->nth) {
      return 0;
    }
    hit_ = true;
    return err_;
  }

  void Watch(const TestPlatform* platform) { platform_ = platform; }
  const std::vector<Entry>& log() const { return log_; }
  bool hit() const { return hit_; }

 private:
  const TestPlatform* platform_ = nullptr;
  int counts_[sys::kCallKinds] = {};
  std::vector<Entry> log_;
  std::optional<Entry> target_;
  int err_ = 0;
  bool persistently_ = false;
  bool hit_ = false;
};

// A run from start to end, as the double saw it.
struct Trace {
  std::string console;
  std::vector<Record> calls;
  std::vector<size_t> console_at;  // The console's length when each call was made.
  std::optional<uint8_t> exit_code;
  std::optional<int16_t> escaped;  // A run-time error that no trap caught.
};

Trace RunOnce(const std::function<void(TestPlatform&)>& arm, SystemCallScript* script) {
  PosixPlatform host(0, nullptr);
  TestPlatform platform(host);
  Trace trace;
  platform.before_call = [&](Call) { trace.console_at.push_back(platform.console.size()); };
  if (arm) arm(platform);
  if (script != nullptr) {
    script->Watch(&platform);
    sys::SetInterceptor(script);
  }
  RunState run(platform);
  try {
    run.Run();
  } catch (const ProcessEnded&) {
  } catch (const RunError& error) {
    trace.escaped = error.number;
  }
  sys::SetInterceptor(nullptr);
  if (script != nullptr) script->Watch(nullptr);
  trace.console = platform.console;
  trace.calls = platform.calls();
  trace.exit_code = platform.exit_code();
  return trace;
}

// What a failure of one DOS call does to the run, beyond a critical
// condition, which ends it with the report of its number and section.
enum class Role {
  kNothing,      // The failure changes nothing.
  kConsole,      // Its bytes are lost; the run goes on.
  kConfigOpen,   // A refused open of MSGSHIFT.CFG: error 75.
  kConfigRead,   // A failed read of MSGSHIFT.CFG: error 57.
  kFindFirst,    // "** No Files **".
  kFindNext,     // The scan ends: the closing report.
  kMessageOpen,  // The message is left in place without a line.
  kHeaderRead,   // The same.
  kCopy,         // "Error copying".
  kDelete,       // "Error deleting".
  kProcessEnds,  // Not failed at all.
};

// Where one call of a clean run stands.
struct Place {
  Role role = Role::kNothing;
  int section = 0;
  bool bell = false;
  std::string message;    // Full name of the message in hand.
  std::string number;     // Its number text.
  std::string hold_name;  // The hold name tried last.
  std::string delivers;   // Of a search call: the number of the entry it delivers.
};

// The number text of a message's full name.
std::string NumberOf(const std::string& full_name) {
  std::string name = full_name.substr(full_name.find('\\') + 1);
  return name.substr(0, name.find('.'));
}

std::vector<Place> PlacesOf(const std::vector<Record>& calls) {
  constexpr uint32_t kMessageOpenMode = 0x02;
  constexpr uint32_t kCopySourceMode = 0x20;
  enum class Stage { kStartUp, kConfig, kScan, kHeader, kJudged, kTransfer, kCopy, kDeleted };
  Stage stage = Stage::kStartUp;
  bool bell = false;
  std::string message, number, hold_name;
  std::vector<Place> places;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Record& r = calls[i];
    Place p;
    p.section = 1090;
    switch (r.call) {
      case Call::kConsole:
        p.role = Role::kConsole;
        break;
      case Call::kTerminate:
        p.role = Role::kProcessEnds;
        break;
      case Call::kGetVersion: {
        // Asked by the routine whose open follows it.
        bool for_message = i + 1 < calls.size() && calls[i + 1].call == Call::kOpen &&
                           calls[i + 1].value == kMessageOpenMode;
        p.section = stage == Stage::kStartUp ? 0 : for_message ? 2 : 1090;
        break;
      }
      case Call::kOpen:
        if (r.name == "MSGSHIFT.CFG") {
          stage = Stage::kConfig;
          p.role = Role::kConfigOpen;
          p.section = 2;
        } else if (r.value == kMessageOpenMode) {
          stage = Stage::kHeader;
          message = r.name;
          number = NumberOf(r.name);
          p.role = Role::kMessageOpen;
          p.section = 2;
        } else if (r.value == kCopySourceMode) {
          stage = Stage::kCopy;
          p.role = Role::kCopy;
        } else {
          stage = Stage::kTransfer;
          hold_name = r.name;
        }
        break;
      case Call::kRead:
        if (stage == Stage::kConfig) {
          p.role = Role::kConfigRead;
          p.section = 2;
        } else if (stage == Stage::kHeader) {
          p.role = Role::kHeaderRead;
          stage = Stage::kJudged;
        } else {
          p.role = Role::kCopy;
        }
        break;
      case Call::kClose:
        if (stage == Stage::kConfig) {
          p.section = 2;
          stage = Stage::kScan;
        } else if (stage == Stage::kJudged || stage == Stage::kDeleted) {
          p.section = 2;  // The close in the scan's own step, after the message's.
          stage = Stage::kScan;
        }
        break;
      case Call::kNameInUse:
        // The search for a free hold number: the message is in its transfer,
        // so the close that follows is the transfer's own.
        stage = Stage::kTransfer;
        hold_name = r.name;
        break;
      case Call::kWrite:
      case Call::kCreateReplacement:
      case Call::kCopyRest:
      case Call::kCommitReplacement:
        p.role = Role::kCopy;
        break;
      case Call::kDelete:
        p.role = Role::kDelete;
        stage = Stage::kDeleted;
        break;
      case Call::kLockDirectories:
      case Call::kGetDta:
      case Call::kSetDta:
        bell = true;
        p.section = 2;
        break;
      case Call::kFindFirst:
      case Call::kFindNext:
        p.role = r.call == Call::kFindFirst ? Role::kFindFirst : Role::kFindNext;
        p.section = 2;
        for (size_t j = i + 1; j < calls.size() && p.delivers.empty(); ++j) {
          if (calls[j].call == Call::kFindNext) break;
          if (calls[j].call == Call::kOpen && calls[j].value == kMessageOpenMode) {
            p.delivers = NumberOf(calls[j].name);
          }
        }
        break;
      default:
        if (stage == Stage::kStartUp) p.section = 0;
        break;
    }
    p.bell = bell;
    p.message = message;
    p.number = number;
    p.hold_name = hold_name;
    places.push_back(p);
  }
  return places;
}

// Lays out the directories of the run, every time the same way.
void Lay(const std::string& taken_off = "") {
  std::filesystem::remove_all("netmail");
  std::filesystem::remove_all("hold");
  std::filesystem::create_directory("netmail");
  std::filesystem::create_directory("hold");
  ASSERT_TRUE(msgwrite::WriteFile("MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
  long second = 1700000000;
  for (const Message& m : Messages()) {
    std::string bytes = m.bytes;
    // The received flag taken off one message: a run that leaves it alone.
    if (m.number == taken_off) bytes[msgwrite::kAttributeOffset] = 0;
    timespec mtime{second += 60, 250000000};
    ASSERT_TRUE(msgwrite::WriteFile("netmail/" + m.number + ".msg", bytes, &mtime));
  }
}

// The names in a directory but the run's lock file, which stays there.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const std::string& name : testing::HostOrder(dir)) {
    if (name != ".msgshift.lock") names.insert(name);
  }
  return names;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Where the copy of a message whose delete failed is afterwards. The host
// takes it back, so that the message is only where it was; a failure that
// the double answers in place of the host's delete leaves it; a failure
// that stays may fail the taking back too.
enum class CopyOfAFailedDelete { kTakenBack, kLeft, kEither };

// The directories must hold what the console says was done, each message
// complete in one place or both, and nothing else: no partial copy, no
// temporary file. Messages moved in full are gone from the netmail
// directory; the one in hand when an error ended the run is still there.
void ExpectDirectoriesAsTheConsoleSays(const std::string& console,
                                       CopyOfAFailedDelete copy = CopyOfAFailedDelete::kTakenBack) {
  std::map<std::string, std::string> moved;  // Number text -> hold file.
  std::string last;
  for (size_t at = console.find("Moving #"); at != std::string::npos;
       at = console.find("Moving #", at + 1)) {
    size_t to = console.find(" to HOLD\\", at);
    size_t end = console.find("\r\n", at);
    last = console.substr(at + 8, to - at - 8);
    moved[last] = Lower(console.substr(to + 9, end - to - 9));
  }
  bool copy_failed = console.find("Error copying") != std::string::npos;
  bool delete_failed = console.find("Error deleting") != std::string::npos;
  bool unexpected = console.find("Unexpected Error") != std::string::npos;
  bool interrupted = copy_failed || delete_failed || unexpected;

  std::set<std::string> in_netmail, in_hold;
  for (const Message& m : Messages()) {
    SCOPED_TRACE("message " + m.number);
    std::string source = "netmail/" + m.number + ".msg";
    bool at_source = std::filesystem::exists(source);
    // A message whose claim could not be given back (every rename failing
    // from then on) is still in netmail, claimed: the next run puts it back.
    for (const std::string& name : Names("netmail")) {
      HiddenName hidden = ParseHiddenName(name);
      if (!at_source && hidden.kind == HiddenKind::kMoveClaim &&
          hidden.own_name == m.number + ".msg") {
        source = "netmail/" + name;
        at_source = true;
      }
    }
    if (at_source) {
      EXPECT_EQ(ReadWhole(source), m.bytes);
      in_netmail.insert(source.substr(8));
    }
    auto it = moved.find(m.number);
    if (it == moved.end()) {
      EXPECT_TRUE(at_source) << "a message that was not moved is gone";
      continue;
    }
    std::string target = "hold/" + it->second;
    bool at_target = std::filesystem::exists(target);
    if (at_target) {
      EXPECT_EQ(ReadWhole(target), m.bytes) << "a partial copy in the hold directory";
      in_hold.insert(it->second);
    }
    bool in_hand = interrupted && m.number == last;
    if (!in_hand) {
      EXPECT_TRUE(at_target && !at_source) << "a move said to be done is not";
    } else if (copy_failed) {
      EXPECT_TRUE(at_source && !at_target) << "a failed copy left its target";
    } else if (delete_failed) {
      EXPECT_TRUE(at_source);
      if (copy != CopyOfAFailedDelete::kEither) {
        EXPECT_EQ(at_target, copy == CopyOfAFailedDelete::kLeft);
      }
    } else {
      EXPECT_TRUE(at_source || at_target) << "the message in hand is lost";
    }
  }
  EXPECT_EQ(Names("netmail"), in_netmail) << "something else in the netmail directory";
  EXPECT_EQ(Names("hold"), in_hold) << "something else in the hold directory";
}

class FaultInjectionTest : public testing::WorkingDirTest {
 protected:
  void SetUp() override {
    WorkingDirTest::SetUp();
    Lay();
    clean_ = RunOnce(nullptr, nullptr);
    places_ = PlacesOf(clean_.calls);
  }
  void TearDown() override {
    sys::SetInterceptor(nullptr);
    WorkingDirTest::TearDown();
  }

  // The console of a run in which the message `number` is left where it is.
  const std::string& ConsoleLeaving(const std::string& number) {
    auto it = leaving_.find(number);
    if (it != leaving_.end()) return it->second;
    Lay(number);
    return leaving_[number] = RunOnce(nullptr, nullptr).console;
  }

  // The console that a failure of clean call `i` with `err` must give.
  std::string ExpectedConsole(size_t i, int err) {
    const Place& p = places_[i];
    const std::string& full = clean_.console;
    std::string before = full.substr(0, clean_.console_at[i]);
    if (p.role == Role::kConsole)
      return before + full.substr(before.size() + clean_.calls[i].value);
    if (p.role == Role::kProcessEnds) return full;
    if (std::optional<int> number = CriticalNumber(err)) {
      return before + Report(*number, p.section, p.bell);
    }
    switch (p.role) {
      case Role::kConfigOpen:
        return before + Report(75, 2, false);
      case Role::kConfigRead:
        return before + Report(57, 2, false);
      case Role::kFindFirst:
        return before + "\r\n\a** No Files **\r\n\r\n";
      case Role::kFindNext:
        return before + "\r\nFinished  - elapsed time 00:00:00\r\n";
      case Role::kMessageOpen:
      case Role::kHeaderRead:
        return MessageNumbered(p.number)->received ? ConsoleLeaving(p.number) : full;
      case Role::kCopy:
        return before + "\r\nError copying " + p.message + " to " + p.hold_name + "\r\n";
      case Role::kDelete:
        return before + "\r\nError deleting " + p.message + "\r\n";
      default:
        return full;
    }
  }

  Trace clean_;
  std::vector<Place> places_;
  std::map<std::string, std::string> leaving_;
};

TEST_F(FaultInjectionTest, TheCleanRunMovesTheThreeReceivedMessagesInHostOrder) {
  Lay();
  std::string expected =
      "MSGSHIFT 1.1 - moves received netmail to the hold directory\r\n\r\n"
      "Reading NETMAIL\\ ...\r\n\r\n";
  int hold_number = 0;
  for (const std::string& name : testing::HostOrder("netmail")) {
    const Message* m = MessageNumbered(name.substr(0, name.find('.')));
    if (m->received) {
      expected +=
          "\r\nMoving #" + m->number + " to HOLD\\" + std::to_string(++hold_number) + ".MSG\r\n";
    }
  }
  expected += "\r\nFinished  - elapsed time 00:00:00\r\n";
  EXPECT_EQ(hold_number, 3);
  EXPECT_EQ(clean_.console, expected);
}

// Each DOS call of the clean run, every occurrence, with each errno.
TEST_F(FaultInjectionTest, EveryDosCallFailsInTurn) {
  std::map<Call, int> occurrences;
  int cases = 0;
  for (size_t i = 0; i < clean_.calls.size(); ++i) {
    Call call = clean_.calls[i].call;
    int nth = ++occurrences[call];
    for (int err : kErrnos) {
      SCOPED_TRACE("DOS call " + std::to_string(i) + " (kind " +
                   std::to_string(static_cast<int>(call)) + " #" + std::to_string(nth) + " " +
                   clean_.calls[i].name + ") failing with " + ErrnoName(err));
      std::string expected = ExpectedConsole(i, err);
      Lay();
      Trace trace =
          RunOnce([&](TestPlatform& platform) { platform.FailCall(call, nth, err); }, nullptr);
      ++cases;
      ASSERT_FALSE(trace.escaped) << "error " << *trace.escaped << " escaped the trap";
      ASSERT_GT(trace.calls.size(), i);
      EXPECT_TRUE(trace.calls[i].failed && trace.calls[i].name == clean_.calls[i].name)
          << "the run went another way before the failing call";
      EXPECT_EQ(trace.console, expected);
      EXPECT_EQ(trace.exit_code, std::optional<uint8_t>(0));
      // A lost console line changes nothing else: the files are as the full
      // console tells.
      bool console_lost = places_[i].role == Role::kConsole;
      ExpectDirectoriesAsTheConsoleSays(console_lost ? clean_.console : trace.console,
                                        CopyOfAFailedDelete::kLeft);
      if (HasFailure()) return;
    }
  }
  std::printf("[ cases    ] %d DOS-level faults (%zu calls x %zu errnos)\n", cases,
              clean_.calls.size(), std::size(kErrnos));
}

// Whether the host layer may get over a failure of `call` with `err` by
// itself, so that the run goes on as if nothing had failed: a look at a name
// that it makes again another way, or bookkeeping of its own; a close, which
// frees the descriptor all the same, once the work on it is done; a lease
// refused with EACCES, which is a host that grants none to this process, so
// the stability check stands in. A failing open, read, write, fsync, rename
// or unlink is never passed over.
bool MayBeGotOver(sys::Call call, int err, bool locking) {
  // Where its lock file cannot be made, the directory itself is locked.
  if (locking && call == sys::Call::kOpenat && err == EROFS) return true;
  // A lease that cannot be had at the open that judges a message is asked
  // for again by the copy.
  if (call == sys::Call::kFcntl) return err == EACCES || !CriticalNumber(err);
  // What the host only asks to choose how it works: a failure that is not
  // critical leaves it the plain way.
  if (call == sys::Call::kFstatvfs || call == sys::Call::kFstatfs) return true;
  // Asked only to tell the sysop why a directory cannot be used.
  if (call == sys::Call::kFaccessat || call == sys::Call::kGetcwd) return true;
  // The netmail directory made durable after the messages left it: a power
  // cut can bring back only claims whose copies are complete, which the next
  // run removes; standard error says so.
  if (call == sys::Call::kFsync) return true;
  // A claim the netmail directory refuses: the move goes on unclaimed.
  if (call == sys::Call::kRenameat2 && (err == EACCES || err == EPERM)) return true;
  return call == sys::Call::kStat || call == sys::Call::kLstat || call == sys::Call::kClose ||
         call == sys::Call::kClosedir;
}

// The reports a run can end with after its log so far.
bool EndsWithAReport(const std::string& console) {
  for (const char* ending :
       {"\r\nFinished  - elapsed time 00:00:00\r\n", "\r\n\a** No Files **\r\n\r\n"}) {
    if (console.ends_with(ending)) return true;
  }
  size_t last_line = console.rfind("\r\n", console.size() - 3);
  std::string tail = last_line == std::string::npos ? console : console.substr(last_line);
  return tail.starts_with("\r\nError copying ") || tail.starts_with("\r\nError deleting ") ||
         console.find("Unexpected Error") != std::string::npos;
}

// Each system call beneath the host layer in the clean run, every
// occurrence, with each errno. The run must end as it does when the DOS
// call that made the system call fails with that errno; or go on as if
// nothing had failed, where the layer may get over the failure; or, for an
// error that is not critical, leave the message in hand in place.
TEST_F(FaultInjectionTest, EverySystemCallFailsInTurn) {
  // A case whose call another timing of the clock passes by is run again.
  constexpr int kAttempts = 5;
  SystemCallScript counting;
  Lay();
  Trace clean = RunOnce(nullptr, &counting);
  ASSERT_EQ(clean.console, clean_.console);
  int cases = 0, as_dos = 0, got_over = 0, left = 0, missed = 0;
  for (const SystemCallScript::Entry& entry : counting.log()) {
    size_t i = entry.dos_call;
    const Place& p = places_[i];
    std::string in_hand = !p.delivers.empty() ? p.delivers : p.number;
    for (int err : kErrnos) {
      SCOPED_TRACE(std::string(sys::NameOf(entry.call)) + " #" + std::to_string(entry.nth) +
                   " in DOS call " + std::to_string(i) + " (kind " +
                   std::to_string(static_cast<int>(clean_.calls[i].call)) + " " +
                   clean_.calls[i].name + ") failing with " + ErrnoName(err));
      std::string expected = ExpectedConsole(i, err);
      std::string leaving = in_hand.empty() ? expected : ConsoleLeaving(in_hand);
      Trace trace;
      bool hit = false;
      for (int attempt = 0; attempt < kAttempts && !hit; ++attempt) {
        Lay();
        SystemCallScript script;
        script.Fail(entry, err);
        trace = RunOnce(nullptr, &script);
        hit = script.hit();
      }
      ++cases;
      ASSERT_FALSE(trace.escaped) << "error " << *trace.escaped << " escaped the trap";
      if (!hit) {
        ++missed;
        EXPECT_EQ(trace.console, clean_.console);
      } else if (trace.console == expected) {
        ++as_dos;
      } else if (trace.console == clean_.console &&
                 MayBeGotOver(entry.call, err, clean_.calls[i].call == Call::kLockDirectories)) {
        ++got_over;
      } else if (trace.console == leaving && !CriticalNumber(err)) {
        ++left;
      } else {
        ADD_FAILURE() << "console:\n" << trace.console << "\nexpected:\n" << expected;
      }
      EXPECT_EQ(trace.exit_code, std::optional<uint8_t>(0));
      ExpectDirectoriesAsTheConsoleSays(trace.console);
      if (HasFailure()) return;
    }
  }
  std::printf(
      "[ cases    ] %d host-level faults (%zu system calls x %zu errnos): %d as the DOS call "
      "failing, %d got over, %d leaving the message in place, %d not met in %d runs\n",
      cases, counting.log().size(), std::size(kErrnos), as_dos, got_over, left, missed, kAttempts);
  // Only a re-reading of a directory, which a slow run may not need, can be
  // passed by.
  EXPECT_LE(missed * 50, cases);
}

// Each system call of the clean run failed in turn, and from then on every
// call of its kind, with each errno: the log goes as the clean run's up to
// the DOS call that made it, then ends with one of the run's reports, and
// the files are as that log tells: nothing lost, half-written or left over.
TEST_F(FaultInjectionTest, EverySystemCallFailsInTurnAndFromThenOnPersistently) {
  SystemCallScript counting;
  Lay();
  Trace clean = RunOnce(nullptr, &counting);
  ASSERT_EQ(clean.console, clean_.console);
  int cases = 0, hits = 0;
  for (const SystemCallScript::Entry& entry : counting.log()) {
    size_t i = entry.dos_call;
    for (int err : kErrnos) {
      SCOPED_TRACE(std::string(sys::NameOf(entry.call)) + " #" + std::to_string(entry.nth) +
                   " in DOS call " + std::to_string(i) + " (kind " +
                   std::to_string(static_cast<int>(clean_.calls[i].call)) + " " +
                   clean_.calls[i].name + ") failing with " + ErrnoName(err) + " persistently");
      Lay();
      SystemCallScript script;
      script.Fail(entry, err, true);
      Trace trace = RunOnce(nullptr, &script);
      ++cases;
      hits += script.hit() ? 1 : 0;
      ASSERT_FALSE(trace.escaped) << "error " << *trace.escaped << " escaped the trap";
      EXPECT_EQ(trace.exit_code, std::optional<uint8_t>(0));
      // A lost console line changes nothing else; every other failure
      // leaves the log as the clean run's up to the failing DOS call.
      if (entry.call == sys::Call::kWrite && places_[i].role == Role::kConsole) continue;
      std::string before = clean_.console.substr(0, clean_.console_at[i]);
      EXPECT_TRUE(trace.console.starts_with(before)) << trace.console;
      EXPECT_TRUE(EndsWithAReport(trace.console)) << trace.console;
      ExpectDirectoriesAsTheConsoleSays(trace.console, CopyOfAFailedDelete::kEither);
      if (HasFailure()) return;
    }
  }
  std::printf("[ cases    ] %d persistent host-level faults, %d met\n", cases, hits);
  EXPECT_GE(hits * 50, cases * 49) << "nearly every call is met again in a run of its own";
}

}  // namespace
}  // namespace msgshift
