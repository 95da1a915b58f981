#include "main/config_reader.h"
#include "main/run_state.h"

namespace msgshift {

namespace {

const char kConfigName[] = "MSGSHIFT.CFG";

// The run-time error for a configuration file that cannot be opened.
int16_t OpenFailure(uint16_t dos_code) {
  switch (dos_code) {
    case dos::kAccessDenied:
      return error::kPathFileAccessError;
    case dos::kSharingViolation:
    case dos::kLockViolation:
      return error::kPermissionDenied;
    case dos::kPathNotFound:
      return error::kPathNotFound;
    default:
      return error::kFileNotFound;
  }
}

}  // namespace

void RunState::TestArgument() {
  SkipArcmail = ArgumentIsA(platform_.CommandTail());
}

void RunState::Configure() {
  SectionScope scope(*this, section::kMain);
  Answer opened = platform_.Open(kConfigName, dos::kCompatibility | dos::kReadAccess);
  if (!opened.ok()) Raise(OpenFailure(opened.error));
  config_handle_ = opened.value;
  config_open_ = true;

  FieldReader reader([this](char* buffer, size_t capacity) -> size_t {
    Answer read = platform_.Read(config_handle_, buffer, static_cast<uint16_t>(capacity));
    if (!read.ok()) Raise(error::kDeviceIoError);
    return read.value;
  });
  ConfigFields fields;
  NetmailPath = fields.netmail = reader.ReadField();
  HoldPath = fields.hold = reader.ReadField();
  if (!reader.DataEnded()) {
    OptionText = fields.option = reader.ReadField();
    fields.has_option = true;
  }
  config_open_ = false;
  platform_.Close(config_handle_);

  Configuration config = ApplyConfigurationSteps(fields);
  NetmailPath = config.netmail_path;
  HoldPath = config.hold_path;
  OptionText = config.option_text;
  KillMode = config.kill_mode;
  if (config.verdict == PathVerdict::kBadNetmail) ReportAndEnd("Bad netmail path: " + NetmailPath);
  if (config.verdict == PathVerdict::kBadHold) ReportAndEnd("Bad hold path: " + HoldPath);
}

void RunState::ReportAndEnd(const String& line) {
  LogLine = "";
  PrintLine();
  LogLine = line;
  PrintLine();
  ending_ = RunEnding::kReport;
  EndRun();
}

}  // namespace msgshift
