/*
 * Answers platform calls for tests. An operation with a Call kind goes through Enter, which counts
 * and records it, runs the hook and searches the failure script. AnswerFor turns a scripted errno
 * into a DOS code or throws; otherwise file and search calls go on to the inner platform, while
 * console, clock, version, command tail and Ctrl-Break checking are served from members. Script
 * entries hold absolute call counts, so the counts are never set back without dropping the script
 * too.
 */
#include "support/test_platform.h"

#include <algorithm>
#include <iterator>

#include "host/host_errors.h"

namespace msgshift {

namespace {

// The enumerators run from 0 and kCallKinds is taken from the last, so a kind added after
// kLockDirectories would index past counts_ unless kCallKinds moves with it.
size_t IndexOf(TestPlatform::Call call) {
  return static_cast<size_t>(call);
}

Answer Refused(uint16_t code) {
  return Answer{0, code};
}

}  // namespace

// Stores the count at which to fail: after 2 deletes, an nth of 2 is kept as 4, so the next delete
// passes and the one after it fails. Pass at least 1, since a stored 0 means every call.
void TestPlatform::FailCall(Call call, int nth, int err) {
  failures_.push_back({call, CallCount(call) + nth, err});
}

void TestPlatform::FailEvery(Call call, int err) {
  failures_.push_back({call, 0, err});
}

void TestPlatform::ClearFailures() {
  failures_.clear();
}

// Console text, diagnostics, queued clock readings, break settings and the exit code outlive a
// reset.
void TestPlatform::Reset() {
  calls_.clear();
  std::fill(std::begin(counts_), std::end(counts_), 0);
  failures_.clear();
  before_call = nullptr;
  stop_checks_ = 0;
  stop_at_.reset();
}

int TestPlatform::CallCount(Call call) const {
  return counts_[IndexOf(call)];
}

std::vector<TestPlatform::Record> TestPlatform::CallsOf(Call call) const {
  std::vector<Record> found;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(found),
               [call](const Record& record) { return record.call == call; });
  return found;
}

int TestPlatform::Enter(Call call, std::string name, uint32_t value) {
  // Taken before the hook runs, so the call keeps its own number even if the hook makes another of
  // the same kind.
  int count = ++counts_[IndexOf(call)];
  calls_.push_back({call, std::move(name), value, false});
  // An index and no reference, since calls made by the hook may grow calls_ and move its records.
  size_t record = calls_.size() - 1;
  if (before_call) before_call(call);
  // Searched after the hook, so a FailEvery made there already hits this call. The first match
  // wins and stays in the script.
  for (const ScriptedFailure& failure : failures_) {
    if (failure.call != call) continue;
    if (failure.at_count != 0 && failure.at_count != count) continue;
    calls_[record].failed = true;
    return failure.err;
  }
  return 0;
}

uint16_t TestPlatform::AnswerFor(int err) {
  return DosCodeForErrno(err);
}

// Console, clock and the process.

void TestPlatform::ConsoleWrite(const char* bytes, size_t count) {
  // A failing console is never reported to the program: the bytes are lost.
  if (Enter(Call::kConsole, {}, static_cast<uint32_t>(count)) != 0) return;
  console.append(bytes, count);
}

ClockTime TestPlatform::GetTime() {
  // AnswerFor is called for its throw alone, which comes before a queued reading is used up; its
  // DOS code is dropped.
  if (int err = Enter(Call::kGetTime)) AnswerFor(err);
  if (queued_clock_.empty()) return stopped_clock_;
  ClockTime reading = queued_clock_.front();
  queued_clock_.pop_front();
  return reading;
}

DosVersion TestPlatform::GetVersion() {
  if (int err = Enter(Call::kGetVersion)) AnswerFor(err);
  return version_;
}

bool TestPlatform::GetBreakCheck() {
  if (int err = Enter(Call::kGetBreakCheck)) AnswerFor(err);
  return break_check_;
}

void TestPlatform::SetBreakCheck(bool on) {
  if (int err = Enter(Call::kSetBreakCheck, {}, on)) AnswerFor(err);
  break_check_ = on;
  break_check_settings_.push_back(on);
}

std::string TestPlatform::CommandTail() {
  if (int err = Enter(Call::kCommandTail)) AnswerFor(err);
  return command_tail_;
}

// The exit code is stored before the throw, so a test can read it after catching. A scripted
// failure only marks the record: the run ends all the same.
void TestPlatform::Terminate(uint8_t exit_code) {
  Enter(Call::kTerminate, {}, exit_code);
  exit_code_ = exit_code;
  throw ProcessEnded{exit_code};
}

// File handle operations.

Answer TestPlatform::Create(const char* name, uint16_t attribute) {
  if (int err = Enter(Call::kCreate, name, attribute)) return Refused(AnswerFor(err));
  return inner_.Create(name, attribute);
}

Answer TestPlatform::Open(const char* name, uint8_t mode) {
  if (int err = Enter(Call::kOpen, name, mode)) return Refused(AnswerFor(err));
  return inner_.Open(name, mode);
}

uint16_t TestPlatform::Close(Handle handle) {
  // A scripted failure leaves the handle open in the inner platform.
  if (int err = Enter(Call::kClose, {}, handle)) return AnswerFor(err);
  return inner_.Close(handle);
}

Answer TestPlatform::Read(Handle handle, char* buffer, uint16_t count) {
  if (int err = Enter(Call::kRead, {}, count)) return Refused(AnswerFor(err));
  return inner_.Read(handle, buffer, count);
}

// A scripted full disk shows only in the count: 3 bytes failed with ENOSPC answer value 0 and
// error 0, while EBADF answers error 6.
Answer TestPlatform::Write(Handle handle, const char* buffer, uint16_t count) {
  if (int err = Enter(Call::kWrite, {}, count)) {
    // A full disk is no error to DOS: the write just takes nothing.
    if (IsFullDisk(err)) return Answer{0, 0};
    return Refused(AnswerFor(err));
  }
  return inner_.Write(handle, buffer, count);
}

uint16_t TestPlatform::Delete(const char* name) {
  if (int err = Enter(Call::kDelete, name)) return AnswerFor(err);
  return inner_.Delete(name);
}

// Directory search. The inner platform keeps the current DTA, since its
// search fills it.

char* TestPlatform::GetDta() {
  if (int err = Enter(Call::kGetDta)) AnswerFor(err);
  return inner_.GetDta();
}

void TestPlatform::SetDta(char* dta) {
  if (int err = Enter(Call::kSetDta)) AnswerFor(err);
  inner_.SetDta(dta);
}

uint16_t TestPlatform::FindFirst(const char* pattern, uint16_t attribute_mask) {
  if (int err = Enter(Call::kFindFirst, pattern, attribute_mask)) return AnswerFor(err);
  return inner_.FindFirst(pattern, attribute_mask);
}

uint16_t TestPlatform::FindNext() {
  if (int err = Enter(Call::kFindNext)) return AnswerFor(err);
  return inner_.FindNext();
}

// File times.

StampAnswer TestPlatform::GetFileTime(Handle handle) {
  if (int err = Enter(Call::kGetFileTime, {}, handle)) return StampAnswer{{}, AnswerFor(err)};
  return inner_.GetFileTime(handle);
}

uint16_t TestPlatform::SetFileTime(Handle handle, const FileStamp& stamp) {
  if (int err = Enter(Call::kSetFileTime, {}, handle)) return AnswerFor(err);
  return inner_.SetFileTime(handle, stamp);
}

// Host services.

bool TestPlatform::NameInUse(const char* name) {
  // A name that cannot be looked at is not known to be in use.
  if (int err = Enter(Call::kNameInUse, name)) {
    AnswerFor(err);
    return false;
  }
  return inner_.NameInUse(name);
}

Answer TestPlatform::CreateReplacement(const char* name) {
  if (int err = Enter(Call::kCreateReplacement, name)) return Refused(AnswerFor(err));
  return inner_.CreateReplacement(name);
}

// A scripted failure discards through inner_ directly, so the clean-up is neither counted as a
// kDiscardReplacement nor stopped by a failure scripted for one.
uint16_t TestPlatform::CommitReplacement(Handle handle) {
  if (int err = Enter(Call::kCommitReplacement, {}, handle)) {
    // The host removes the temporary file of a failed commit before it
    // answers, a critical errno included; so does the double.
    inner_.DiscardReplacement(handle);
    return AnswerFor(err);
  }
  return inner_.CommitReplacement(handle);
}

uint16_t TestPlatform::CopyRest(Handle source, Handle copy) {
  if (int err = Enter(Call::kCopyRest, {}, copy)) return AnswerFor(err);
  return inner_.CopyRest(source, copy);
}

void TestPlatform::DiscardReplacement(Handle handle) {
  if (int err = Enter(Call::kDiscardReplacement, {}, handle)) {
    AnswerFor(err);
    return;
  }
  inner_.DiscardReplacement(handle);
}

// Passed on as they are: neither is recorded nor scripted to fail.
std::string TestPlatform::WorkingDirectory() {
  return inner_.WorkingDirectory();
}

uint16_t TestPlatform::DirectoryAccess(const char* name, bool to_write) {
  return inner_.DirectoryAccess(name, to_write);
}

// The check is counted before it is compared: after 4 checks StopAfter(1) stores 5, so the fifth
// answers true, and so do later ones. The inner platform is asked only while the script does not
// stop the run.
bool TestPlatform::StopRequested() {
  ++stop_checks_;
  return (stop_at_ && stop_checks_ >= *stop_at_) || inner_.StopRequested();
}

void TestPlatform::Diagnose(std::string_view text) {
  diagnostics.emplace_back(text);
  if (pass_diagnostics) inner_.Diagnose(text);
}

std::string TestPlatform::TakeFailure() {
  return inner_.TakeFailure();
}

std::string TestPlatform::HostPathOf(const char* dos_name) {
  return inner_.HostPathOf(dos_name);
}

uint16_t TestPlatform::LockDirectories(const char* first, const char* second, int wait_seconds,
                                       int& busy) {
  // Set first, so that a scripted refusal leaves no old value in it.
  busy = 0;
  std::string names = std::string(first) + "|" + second;
  if (int err = Enter(Call::kLockDirectories, names, static_cast<uint32_t>(wait_seconds))) {
    return AnswerFor(err);
  }
  // The record keeps the seconds asked for, even when SetLockWait puts another wait in their place
  // here.
  return inner_.LockDirectories(first, second, lock_wait_.value_or(wait_seconds), busy);
}

}  // namespace msgshift
