// The run's record beside the console log: the lines of the log file, and
// the notes on standard error that say how the run ended.
#include "elapsed/elapsed.h"
#include "main/console.h"
#include "main/run_state.h"
#include "main/usage.h"

namespace msgshift {

namespace {

const char kConfigName[] = "MSGSHIFT.CFG";

// "1 message", "2 messages".
std::string Messages(int32_t count) {
  return std::to_string(count) + (count == 1 ? " message" : " messages");
}

}  // namespace

void RunState::Log(RunLog::Mark mark, const std::string& text) {
  // Append comes before log_failed_ in the test, so later lines are still tried after a failure;
  // the flag only silences further complaints.
  if (log_ == nullptr || log_->Append(mark, text) || log_failed_) return;
  // A log that cannot be written never stops or changes the run: told once.
  log_failed_ = true;
  // Calls Diagnose directly, since Warn would come back into Log.
  platform_.Diagnose("the log file cannot be written (" + log_->Failure() +
                     "); the run goes on without it");
}

void RunState::Warn(const std::string& text) {
  platform_.Diagnose(text);
  Log(RunLog::Mark::kWarning, text);
}

void RunState::LogStart() {
  if (log_ == nullptr) return;
  std::string here = platform_.WorkingDirectory();
  // A working directory of "/" already ends in a slash and gets no second one; when the directory
  // is empty the bare file name is logged.
  std::string config = here.empty() ? std::string(kConfigName)
                                    : here + (here.ends_with('/') ? "" : "/") + kConfigName;
  Log(RunLog::Mark::kEvent, std::string(VersionLine()) + " started, configuration " + config +
                                (options_.dry_run ? ", dry run" : ""));
}

std::string RunState::ElapsedSoFar() {
  // A finished run reuses the elapsed text it already has; any other ending measures from
  // StartTime to now.
  if (ending_ == RunEnding::kFinished && !ElapsedText.empty()) return ElapsedText.str();
  String now = TimeOfDayText(platform_.GetTime());
  String elapsed;
  Elapsed(StartTime, now, elapsed);
  return elapsed.str();
}

std::string RunState::EndingWords() const {
  std::string words;
  switch (ending_) {
    case RunEnding::kFinished:
      words = "finished";
      break;
    case RunEnding::kNoFiles:
      words = "no files";
      break;
    case RunEnding::kNetmailUnreadable:
      words = "no files: the netmail directory cannot be read";
      break;
    case RunEnding::kReport:
      words = "ended by a report";
      break;
    case RunEnding::kStopped:
      words = "stopped by a signal";
      break;
  }
  // A missing configuration does not end the run, so it is added to whichever ending was reached.
  return configuration_missing_ ? words + ", without " + kConfigName : words;
}

void RunState::RecordEnd() {
  // The flag is set before anything is written, so a second call adds nothing.
  if (end_recorded_) return;
  end_recorded_ = true;
  if (ending_ == RunEnding::kReport) {
    // A report of ReportAndEnd is the console's last line, still in LogLine.
    Log(RunLog::Mark::kError, trapped_report_.empty() ? LogLine.str() : trapped_report_);
  }
  if (options_.dry_run) {
    const std::string note =
        "dry run: nothing was changed (no file made, copied, deleted or "
        "renamed, no lock taken)";
    // Not sent through Warn, which would mark the log line as a warning instead of a note.
    platform_.Diagnose(note);
    Log(RunLog::Mark::kNote, note);
  }
  // Without a log file the dry-run note above has still reached the diagnostics; only the closing
  // line and the sync are skipped.
  if (log_ == nullptr) return;
  std::string done = KillMode != 0 ? " deleted" : " moved";
  if (options_.dry_run) done = KillMode != 0 ? " to be deleted" : " to be moved";
  Log(RunLog::Mark::kEvent, "msgshift ended (" + EndingWords() + "): " + Messages(transfers_) +
                                done + ", elapsed time " + ElapsedSoFar() + ", exit status " +
                                std::to_string(ExitCode()));
  // Sync comes last so that it covers the closing line too. It shares log_failed_ with Log, so a
  // log that has already been reported as failing is not reported again.
  if (!log_->Sync() && !log_failed_) {
    log_failed_ = true;
    platform_.Diagnose("the log file cannot be made durable (" + log_->Failure() + ")");
  }
}

}  // namespace msgshift
