#include "elapsed/elapsed.h"
#include "main/console.h"
#include "main/diagnostics.h"
#include "main/run_state.h"
#include "main/selection.h"

namespace msgshift {

namespace {

constexpr size_t kNameBufferLength = 12;
constexpr int16_t kOrdinaryFiles = 0;
constexpr int kLockWaitSeconds = 60;
// The lock's answer when the first directory it was given, the hold
// directory, was the busy one.
constexpr int kHoldWasBusy = 1;

// A directory as the sysop wrote it; the current one has no path.
std::string ShownDirectory(const String& path) {
  return path.empty() ? std::string("(the current directory)") : path.str();
}

String BusyReport(const String& busy_path) {
  return "Another msgshift run is using " + busy_path + " - nothing done";
}

}  // namespace

void RunState::Scan() {
  InSection(section::kMain, [&] {
    Bell = "\a";
    NameBuffer = String::Repeat(' ', kNameBufferLength);
    HeaderBuffer = String::Repeat(' ', kHeaderLength);
    PathLength = static_cast<int16_t>(NetmailPath.size());
    SearchPattern = NetmailPath + "*.MSG";

    TakeDirectoryLocks();
    DiagnoseHoldDirectory();
    HostFailure();
    dos_.DosFindFirst(SearchPattern, kOrdinaryFiles, SearchStatus);
    if (SearchStatus != 0) {
      DiagnoseNetmailSearch();
      NoteNetmailAccess();
      NoFilesReport();
    }
    // A signal that asks the run to end is seen before each message and
    // after the last: the message in hand is always completed first.
    StopIfRequested();
    ProcessAndLog();
    for (;;) {
      if (platform_.BatchDue()) SettleTransfers();
      StopIfRequested();
      dos_.DosFindNext(SearchStatus);
      if (SearchStatus != 0) ClosingReport();
      ProcessAndLog();
    }
  });
}

void RunState::ProcessAndLog() {
  // A message was moved or deleted when the next hold number moved on.
  int32_t next_before = NextHoldNumber;
  ProcessFile();
  if (NextHoldNumber == next_before) return;
  ++transfers_;
  if (log_ != nullptr) LogTransfer();
}

void RunState::LogTransfer() {
  std::string what = KillMode != 0
                         ? (options_.dry_run ? "would delete " : "deleted ") + FullName.str()
                         : (options_.dry_run ? "would move " : "moved ") + FullName.str() + " to " +
                               HoldName.str();
  Log(RunLog::Mark::kEvent, what);
}

void RunState::StopIfRequested() {
  if (platform_.StopRequested()) StopForSignal();
}

void RunState::StopForSignal() {
  // The batch under way ends with the run: its messages are moved first.
  SettleTransfers();
  Warn(
      "stopped by a signal (SIGTERM or SIGHUP) before the next message; the messages not yet "
      "looked at stay where they are");
  ending_ = RunEnding::kStopped;
  EndRun();
}

void RunState::NoteNetmailAccess() {
  // The search's failure was told already; this asks only whether there was
  // a directory to look into, which the exit status tells.
  char netmail_name[kDosNameBuffer];
  DosFile::MakeDosName(NetmailPath, netmail_name);
  HostFailure();
  netmail_unreadable_ = platform_.DirectoryAccess(netmail_name, false) != 0;
  HostFailure();
  if (netmail_unreadable_) {
    Log(RunLog::Mark::kWarning, "the netmail directory " + ShownDirectory(NetmailPath) +
                                    " does not exist or cannot be read");
  }
}

void RunState::TakeDirectoryLocks() {
  // Two runs at once over the same directories (one from cron, one from a
  // mailer's hook) would both find the same hold number free, and the later
  // copy would take the place of the earlier one, a message lost. So a run
  // holds an advisory lock on its hold and netmail directories for its whole
  // length: flock on a lock file of the run's own in each directory, which
  // goes with the process however it ends. A second run waits for the first
  // up to a minute, and then ends without touching a message.
  char hold_name[kDosNameBuffer];
  char netmail_name[kDosNameBuffer];
  DosFile::MakeDosName(HoldPath, hold_name);
  DosFile::MakeDosName(NetmailPath, netmail_name);
  // A directory that cannot be locked is not guarded; only a lock that
  // another run holds stops this one.
  int busy = 0;
  HostFailure();
  if (platform_.LockDirectories(hold_name, netmail_name, kLockWaitSeconds, busy) ==
      dos::kLockViolation) {
    const String& busy_path = busy == kHoldWasBusy ? HoldPath : NetmailPath;
    // The wait ran out, or a signal ended it: either way the lock was never
    // had. The host says who held it, where it can tell.
    std::string holder = HostFailure();
    Diagnose("the lock on " + ShownDirectory(busy_path) +
             (holder.empty() ? "" : " (" + holder + ")") + " was not had within " +
             std::to_string(kLockWaitSeconds) +
             " seconds or the wait was interrupted; nothing done");
    ReportAndEnd(BusyReport(busy_path));
  }
}

void RunState::DiagnoseHoldDirectory() {
  char hold_name[kDosNameBuffer];
  DosFile::MakeDosName(HoldPath, hold_name);
  HostFailure();
  uint16_t access = platform_.DirectoryAccess(hold_name, false);
  if (access == 0) return;
  Diagnose("the hold directory " + ShownPath(platform_, HoldPath) + " " +
           DirectoryTrouble(access, HostFailure()));
}

void RunState::DiagnoseNetmailSearch() {
  // An empty directory is no fault: only a search that could not be made.
  if (SearchStatus == static_cast<int16_t>(dos::kFileNotFound)) return;
  std::string failure = HostFailure();
  char netmail_name[kDosNameBuffer];
  DosFile::MakeDosName(NetmailPath, netmail_name);
  uint16_t access = platform_.DirectoryAccess(netmail_name, false);
  if (access != 0) failure = HostFailure();
  Diagnose("the netmail directory " + ShownPath(platform_, NetmailPath) + " " +
           DirectoryTrouble(access != 0 ? access : SearchStatus, failure));
}

void RunState::NoFilesReport() {
  // The run ends in this step: its section is never left.
  current_section_ = section::kMessage;
  LogLine = "";
  PrintLine();
  LogLine = Bell + "** No Files **";
  PrintLine();
  LogLine = "";
  PrintLine();
  ending_ = netmail_unreadable_ ? RunEnding::kNetmailUnreadable : RunEnding::kNoFiles;
  EndRun();
}

void RunState::ClosingReport() {
  // The run ends in this step: its section is never left.
  current_section_ = section::kMessage;
  SettleTransfers();
  LogLine = "";
  PrintLine();
  EndTime = TimeOfDayText(platform_.GetTime());
  Elapsed(StartTime, EndTime, ElapsedText);
  LogLine = "Finished  - elapsed time " + ElapsedText;
  PrintLine();
  ending_ = RunEnding::kFinished;
  EndRun();
}

}  // namespace msgshift
