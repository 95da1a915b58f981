// A scriptable platform for tests: it passes the file functions on to an
// inner platform (a real one working in a temporary directory), records every
// call, captures the console, stands in for the clock, the version, the
// command tail, Ctrl-Break checking and the end of the process, and makes
// chosen calls fail as the host would for a given errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace msgshift {

// Thrown by TestPlatform::Terminate in place of ending the process. Not a
// std::exception, so that nothing but a test catches it by accident.
struct ProcessEnded {
  uint8_t exit_code;
};

class TestPlatform : public Platform {
 public:
  enum class Call {
    kConsole,
    kGetTime,
    kGetVersion,
    kGetBreakCheck,
    kSetBreakCheck,
    kCommandTail,
    kTerminate,
    kCreate,
    kOpen,
    kClose,
    kRead,
    kWrite,
    kDelete,
    kGetDta,
    kSetDta,
    kFindFirst,
    kFindNext,
    kGetFileTime,
    kSetFileTime,
    kNameInUse,
    kCreateReplacement,
    kCommitReplacement,
    kDiscardReplacement,
    kCopyRest,
    kLockDirectories,
  };
  static constexpr size_t kCallKinds = static_cast<size_t>(Call::kLockDirectories) + 1;

  // One call as it was made. `name` is the DOS name or pattern of the calls
  // that take one, and the two names of a lock joined by "|"; `value` is the
  // open mode, the create attribute, the byte count asked of a read or write,
  // the search mask, the seconds a lock may be waited for, or the handle of
  // the calls that take only a handle.
  struct Record {
    Call call;
    std::string name;
    uint32_t value = 0;
    bool failed = false;  // Answered from the failure script.
  };

  explicit TestPlatform(Platform& inner) : inner_(inner) {}

  // Failure script. `nth` counts calls of that kind from now on, from 1. A
  // failed call does not reach the inner platform: it answers as the host
  // does for `err` (a critical errno throws RunError; a full disk makes a
  // write of 0 bytes). Calls that have no error to answer (console, clock,
  // version, Ctrl-Break, command tail, DTA) only throw for a critical errno,
  // and the console drops the bytes.
  void FailCall(Call call, int nth, int err);
  void FailEvery(Call call, int err);
  void ClearFailures();
  // Forgets the calls made so far, the failure script and the stop, and
  // drops the hook.
  void Reset();

  // Calls of that kind made so far, failed ones included.
  int CallCount(Call call) const;
  // The records of the calls of that kind, in order.
  std::vector<Record> CallsOf(Call call) const;
  const std::vector<Record>& calls() const { return calls_; }

  // Run before each call is answered, for tests that act at an exact moment.
  std::function<void(Call)> before_call;

  // The current DTA, read without counting a call.
  char* current_dta() { return inner_.GetDta(); }

  // Everything written to the console.
  std::string console;

  // The clock stands at one reading; queued readings come first, in order.
  void SetClock(ClockTime reading) { stopped_clock_ = reading; }
  void QueueClock(ClockTime reading) { queued_clock_.push_back(reading); }

  // The wait passed on to the inner platform in place of the one a lock
  // asks for, so that a test need not wait as long as a run would.
  void SetLockWait(int seconds) { lock_wait_ = seconds; }

  void SetVersion(DosVersion version) { version_ = version; }
  void SetCommandTail(std::string tail) { command_tail_ = std::move(tail); }

  // Ctrl-Break checking: the current state, and every setting made.
  bool break_check() const { return break_check_; }
  void SetInitialBreakCheck(bool on) { break_check_ = on; }
  const std::vector<bool>& break_check_settings() const { return break_check_settings_; }

  // StopRequested answers true from its `nth` call on, counting from now
  // (1: the next call); RequestStop makes it answer true at once. Its calls
  // are counted apart, not recorded among the others.
  void StopAfter(int nth) { stop_at_ = stop_checks_ + nth; }
  void RequestStop() { stop_at_ = stop_checks_; }
  int stop_checks() const { return stop_checks_; }

  // The exit code of Terminate, once it was called.
  std::optional<uint8_t> exit_code() const { return exit_code_; }

  // Platform.
  void ConsoleWrite(const char* bytes, size_t count) override;
  ClockTime GetTime() override;
  DosVersion GetVersion() override;
  bool GetBreakCheck() override;
  void SetBreakCheck(bool on) override;
  std::string CommandTail() override;
  [[noreturn]] void Terminate(uint8_t exit_code) override;

  Answer Create(const char* name, uint16_t attribute) override;
  Answer Open(const char* name, uint8_t mode) override;
  uint16_t Close(Handle handle) override;
  Answer Read(Handle handle, char* buffer, uint16_t count) override;
  Answer Write(Handle handle, const char* buffer, uint16_t count) override;
  uint16_t Delete(const char* name) override;

  char* GetDta() override;
  void SetDta(char* dta) override;
  uint16_t FindFirst(const char* pattern, uint16_t attribute_mask) override;
  uint16_t FindNext() override;

  StampAnswer GetFileTime(Handle handle) override;
  uint16_t SetFileTime(Handle handle, const FileStamp& stamp) override;

  bool NameInUse(const char* name) override;
  Answer CreateReplacement(const char* name) override;
  uint16_t CommitReplacement(Handle handle) override;
  void DiscardReplacement(Handle handle) override;
  uint16_t CopyRest(Handle source, Handle copy) override;
  using Platform::LockDirectories;
  uint16_t LockDirectories(const char* first, const char* second, int wait_seconds,
                           int& busy) override;
  std::string WorkingDirectory() override;
  uint16_t DirectoryAccess(const char* name, bool to_write) override;
  void Diagnose(std::string_view text) override;
  std::string TakeFailure() override;
  bool BatchDue() override { return inner_.BatchDue(); }
  uint16_t EndBatch(BatchFailure& failure) override { return inner_.EndBatch(failure); }
  bool StopRequested() override;
  // Passed through, not counted: it changes nothing and fails in nothing.
  std::string HostPathOf(const char* dos_name) override;

  // Every line given to Diagnose, in order (also passed on to the host's
  // standard error only when `pass_diagnostics` is set).
  std::vector<std::string> diagnostics;
  bool pass_diagnostics = false;

 private:
  struct ScriptedFailure {
    Call call;
    int at_count;  // Fails the call that brings the count to this; 0: every call.
    int err;
  };

  // Counts and records the call, runs the hook, and gives the errno the call
  // is scripted to fail with, 0 when it is not.
  int Enter(Call call, std::string name = {}, uint32_t value = 0);
  // The DOS code for a scripted errno; throws for a critical one.
  static uint16_t AnswerFor(int err);

  Platform& inner_;
  std::vector<Record> calls_;
  int counts_[kCallKinds] = {};
  std::vector<ScriptedFailure> failures_;

  ClockTime stopped_clock_;
  std::deque<ClockTime> queued_clock_;
  DosVersion version_;
  std::string command_tail_;
  bool break_check_ = true;
  std::vector<bool> break_check_settings_;
  std::optional<uint8_t> exit_code_;
  std::optional<int> lock_wait_;
  int stop_checks_ = 0;
  std::optional<int> stop_at_;
};

}  // namespace msgshift
