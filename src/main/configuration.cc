#include "main/config_reader.h"
#include "main/diagnostics.h"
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

bool BeginsWith(const String& text, char byte) {
  return !text.empty() && text[0] == byte;
}

}  // namespace

void RunState::TestArgument() {
  SkipArcmail = ArgumentIsA(platform_.CommandTail());
}

void RunState::Configure() {
  SectionScope scope(*this, section::kMain);
  HostFailure();
  Answer opened = platform_.Open(kConfigName, dos::kCompatibility | dos::kReadAccess);
  if (!opened.ok()) {
    DiagnoseConfigOpen(opened.error);
    Raise(OpenFailure(opened.error));
  }
  config_handle_ = opened.value;
  config_open_ = true;

  LineEndWatch line_ends;
  FieldReader reader([this, &line_ends](char* buffer, size_t capacity) -> size_t {
    Answer read = platform_.Read(config_handle_, buffer, static_cast<uint16_t>(capacity));
    if (!read.ok()) Raise(error::kDeviceIoError);
    line_ends.See(buffer, read.value);
    return read.value;
  });
  ConfigFields fields;
  try {
    NetmailPath = fields.netmail = reader.ReadField();
    HoldPath = fields.hold = reader.ReadField();
    if (!reader.DataEnded()) {
      OptionText = fields.option = reader.ReadField();
      fields.has_option = true;
    }
  } catch (const RunError&) {
    DiagnoseConfigText(fields, line_ends.saw_lone_line_feed());
    throw;
  }
  DiagnoseConfigText(fields, line_ends.saw_lone_line_feed());
  config_open_ = false;
  platform_.Close(config_handle_);

  Configuration config = ApplyConfigurationSteps(fields);
  NetmailPath = config.netmail_path;
  HoldPath = config.hold_path;
  OptionText = config.option_text;
  KillMode = config.kill_mode;
  DiagnoseBadPath(config.verdict);
  switch (config.verdict) {
    case PathVerdict::kBadNetmail:
    case PathVerdict::kNetmailTooLong:
      ReportAndEnd("Bad netmail path: " + NetmailPath);
    case PathVerdict::kBadHold:
    case PathVerdict::kHoldTooLong:
      ReportAndEnd("Bad hold path: " + HoldPath);
    case PathVerdict::kGood:
      break;
  }
}

void RunState::ReportAndEnd(const String& line) {
  SettleTransfers();
  LogLine = "";
  PrintLine();
  LogLine = line;
  PrintLine();
  ending_ = RunEnding::kReport;
  EndRun();
}

void RunState::DiagnoseConfigOpen(uint16_t dos_code) {
  std::string here = platform_.WorkingDirectory();
  std::string failure = HostFailure();
  if (OpenFailure(dos_code) != error::kFileNotFound) {
    Diagnose(std::string(kConfigName) + " in " + here +
             " cannot be read: " + Reason(failure, static_cast<int16_t>(dos_code)));
    return;
  }
  std::string why = dos_code == dos::kFileNotFound
                        ? "no " + std::string(kConfigName) + " in " + here
                        : std::string(kConfigName) + " in " + here + " cannot be opened (" +
                              Reason(failure, static_cast<int16_t>(dos_code)) + ")";
  Diagnose(why + ": the netmail and hold directories are that directory");
}

void RunState::DiagnoseConfigText(const ConfigFields& fields, bool lone_line_feeds) {
  if (lone_line_feeds) {
    Diagnose(std::string(kConfigName) +
             " has LF-only line ends: its lines run together into one field; write it with CR "
             "LF line ends");
  }
  // "#" starts no comment here: such a line is read as a path.
  if (BeginsWith(Trim(fields.netmail), '#')) {
    Diagnose("the netmail path in " + std::string(kConfigName) +
             " begins with '#', which starts no comment: " + fields.netmail.str());
  }
  if (BeginsWith(Trim(fields.hold), '#')) {
    Diagnose("the hold path in " + std::string(kConfigName) +
             " begins with '#', which starts no comment: " + fields.hold.str());
  }
}

void RunState::DiagnoseBadPath(PathVerdict verdict) {
  switch (verdict) {
    case PathVerdict::kBadNetmail:
      Diagnose("the netmail path in " + std::string(kConfigName) +
               " begins with ';' (a comment); nothing done");
      break;
    case PathVerdict::kBadHold:
      Diagnose("the hold path in " + std::string(kConfigName) +
               " begins with ';' (a comment); nothing done");
      break;
    case PathVerdict::kNetmailTooLong:
      Diagnose("the netmail path " + NetmailPath.str() + " is " +
               std::to_string(NetmailPath.size()) + " characters long, more than " +
               std::to_string(kMaxNetmailPath) + "; nothing done");
      break;
    case PathVerdict::kHoldTooLong:
      Diagnose("the hold path " + HoldPath.str() + " is " + std::to_string(HoldPath.size()) +
               " characters long, more than " + std::to_string(kMaxHoldPath) + "; nothing done");
      break;
    case PathVerdict::kGood:
      break;
  }
}

void RunState::Diagnose(const std::string& text) {
  platform_.Diagnose(text);
}

std::string RunState::HostFailure() {
  return platform_.TakeFailure();
}

}  // namespace msgshift
