#include "main/diagnostics.h"
#include "main/run_state.h"

namespace msgshift {

void RunState::ErrorTrap() {
  ErrorSection = current_section_;
  SectionScope scope(*this, section::kMessage);

  if (ErrorNumber == error::kTypeMismatch) throw Resume{ResumePoint::kParseNumberReturn};

  if (ErrorNumber == error::kFileNotFound) {
    NetmailPath = String();
    if (config_open_) {
      config_open_ = false;
      platform_.Close(config_handle_);
    }
    throw Resume{ResumePoint::kMainRun};
  }

  ending_ = RunEnding::kReport;
  // An error while the report is being made is not trapped again: the run
  // simply ends.
  try {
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
