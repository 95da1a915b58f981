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
  SectionScope scope(*this, section::kMain);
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
    NoFilesReport();
  }
  ProcessFile();
  for (;;) {
    dos_.DosFindNext(SearchStatus);
    if (SearchStatus != 0) ClosingReport();
    ProcessFile();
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
  Diagnose("the hold directory " + ShownDirectory(HoldPath) +
           (access == dos::kPathNotFound
                ? " does not exist"
                : " cannot be read: " + Reason(HostFailure(), static_cast<int16_t>(access))));
}

void RunState::DiagnoseNetmailSearch() {
  // An empty directory is no fault: only a search that could not be made.
  if (SearchStatus == static_cast<int16_t>(dos::kFileNotFound)) return;
  std::string failure = HostFailure();
  char netmail_name[kDosNameBuffer];
  DosFile::MakeDosName(NetmailPath, netmail_name);
  uint16_t access = platform_.DirectoryAccess(netmail_name, false);
  if (access == dos::kPathNotFound) {
    Diagnose("the netmail directory " + ShownDirectory(NetmailPath) + " does not exist");
    return;
  }
  if (access != 0) failure = HostFailure();
  Diagnose("the netmail directory " + ShownDirectory(NetmailPath) +
           " cannot be read: " + Reason(failure, access != 0 ? access : SearchStatus));
}

void RunState::NoFilesReport() {
  SectionScope scope(*this, section::kMessage);
  LogLine = "";
  PrintLine();
  LogLine = Bell + "** No Files **";
  PrintLine();
  LogLine = "";
  PrintLine();
  ending_ = RunEnding::kFinished;
  EndRun();
}

void RunState::ClosingReport() {
  SectionScope scope(*this, section::kMessage);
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
