#include "main/diagnostics.h"
#include "main/run_state.h"

namespace msgshift {

void RunState::ErrorTrap() {
  ErrorSection = current_section_;
  // The run ends in this step: its section is never left.
  current_section_ = section::kMessage;

  if (ErrorNumber == error::kTypeMismatch) throw Resume{ResumePoint::kParseNumberReturn};

  if (ErrorNumber == error::kFileNotFound) {
    // No MSGSHIFT.CFG: the run goes on in the current directory, which the
    // exit status and the log tell.
    if (!configuration_missing_ && log_ != nullptr) {
      Log(RunLog::Mark::kWarning, "no MSGSHIFT.CFG could be opened in " +
                                      platform_.WorkingDirectory() +
                                      ": the run works in that directory");
    }
    configuration_missing_ = true;
    NetmailPath = String();
    if (config_open_) {
      config_open_ = false;
      platform_.Close(config_handle_);
    }
    throw Resume{ResumePoint::kMainRun};
  }

  ending_ = RunEnding::kReport;
  // The transfers under way are completed before the report; one that
  // cannot be is put back where it was, and the report stands.
  try {
    BatchFailure unsettled;
    if (platform_.EndBatch(unsettled) != 0) {
      Diagnose("cannot complete the move of " + unsettled.source + ": " + HostFailure() +
               "; it stays where it is");
    }
  } catch (const RunError&) {
  }
  // An error while the report is being made is not trapped again: the run
  // simply ends.
  try {
    trapped_report_ = "Unexpected Error " + SignedNumberText(ErrorNumber).str() + " at " +
                      SignedNumberText(ErrorSection).str();
    LogLine = "";
    PrintLine();
    LogLine = Bell + " Unexpected Error " + SignedNumberText(ErrorNumber);
    PrintText();
    LogLine = " at " + SignedNumberText(ErrorSection);
    PrintLine();
    LogLine = "";
    PrintLine();
  } catch (const RunError&) {
  } catch (const std::bad_alloc&) {
  }
  std::string failure = HostFailure();
  Diagnose(UnexpectedErrorLine(ErrorNumber, ErrorSection, failure));
  throw Resume{ResumePoint::kEndRun};
}

}  // namespace msgshift
