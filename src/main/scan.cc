#include "elapsed/elapsed.h"
#include "main/console.h"
#include "main/run_state.h"
#include "main/selection.h"

namespace msgshift {

namespace {

constexpr size_t kNameBufferLength = 12;
constexpr int16_t kOrdinaryFiles = 0;
constexpr int kLockWaitSeconds = 60;

String BusyReport(const String& netmail_path) {
  return "Another msgshift run is using " + netmail_path + " - nothing done";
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
  dos_.DosFindFirst(SearchPattern, kOrdinaryFiles, SearchStatus);
  if (SearchStatus != 0) NoFilesReport();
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
  // length: flock on each directory itself, which leaves nothing in it and
  // goes with the process however it ends. A second run waits for the first
  // up to a minute, and then ends without touching a message.
  char hold_name[kDosNameBuffer];
  char netmail_name[kDosNameBuffer];
  DosFile::MakeDosName(HoldPath, hold_name);
  DosFile::MakeDosName(NetmailPath, netmail_name);
  // A directory that cannot be locked is not guarded; only a lock that
  // another run holds stops this one.
  if (platform_.LockDirectories(hold_name, netmail_name, kLockWaitSeconds) == dos::kLockViolation) {
    ReportAndEnd(BusyReport(NetmailPath));
  }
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
