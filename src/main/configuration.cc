/*
 * Loads the run's settings from the configuration file in the working directory and explains on
 * the diagnostic channel what it found. Configure opens the file, feeds its bytes to a
 * FieldReader, turns the fields into paths and a kill mode, and copies these into the RunState
 * members that the other methods here read. A bad path ends the run through ReportAndEnd, after
 * its diagnosis. NoteSpellings needs the paths Configure stored, both upper-cased and as written,
 * because it compares the two.
 */
#include "main/config_reader.h"
#include "main/diagnostics.h"
#include "main/run_state.h"

namespace msgshift {

namespace {

const char kConfigName[] = "MSGSHIFT.CFG";

// The run-time error for a configuration file that cannot be opened.
int16_t OpenFailure(uint16_t dos_code) {
  // Any code without a case of its own counts as file not found, so DiagnoseConfigOpen has to tell
  // a truly absent file from the rest by the DOS code itself.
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
  InSection(section::kMain, [&] {
    // The result is dropped on purpose: a host failure left from earlier work would otherwise be
    // given as the reason this open failed.
    HostFailure();
    Answer opened = platform_.Open(kConfigName, dos::kCompatibility | dos::kReadAccess);
    if (!opened.ok()) {
      DiagnoseConfigOpen(opened.error);
      Raise(OpenFailure(opened.error));
    }
    config_handle_ = opened.value;
    config_open_ = true;

    // The reader asks for at most its 512-byte buffer, so the narrowing to 16 bits loses nothing.
    // A count of 0 tells it the data has ended, while a failed read raises out through ReadField.
    FieldReader reader([this](char* buffer, size_t capacity) -> size_t {
      Answer read = platform_.Read(config_handle_, buffer, static_cast<uint16_t>(capacity));
      if (!read.ok()) Raise(error::kDeviceIoError);
      return read.value;
    });
    ConfigFields fields;
    try {
      // Each member is set as soon as its field is read, so when a later field raises, the earlier
      // ones are already stored and can still be diagnosed.
      NetmailPath = fields.netmail = reader.ReadField();
      HoldPath = fields.hold = reader.ReadField();
      // A line end after the hold path is consumed with that field, so a two-line file ends here
      // without an option. Trailing blanks alone do count as more data, and ReadField then raises
      // input past end.
      if (!reader.DataEnded()) {
        OptionText = fields.option = reader.ReadField();
        fields.has_option = true;
      }
    } catch (const RunError&) {
      DiagnoseConfigText(fields, reader);
      throw;
    }
    DiagnoseConfigText(fields, reader);
    config_open_ = false;
    platform_.Close(config_handle_);

    // Raises error 5 when a path is empty once its comment is cut; the members then keep the
    // fields as read.
    Configuration config = ApplyConfigurationSteps(fields);
    NetmailPath = config.netmail_path;
    HoldPath = config.hold_path;
    OptionText = config.option_text;
    KillMode = config.kill_mode;
    netmail_as_written_ = config.netmail_as_written;
    hold_as_written_ = config.hold_as_written;
    DiagnoseBadPath(config.verdict);
    if (config.verdict == PathVerdict::kGood) {
      std::string note = OptionNote(config.option_text, fields.option);
      if (!note.empty()) Diagnose(note);
    }
    // The bad cases have no break and rely on ReportAndEnd not returning; otherwise a bad netmail
    // path would fall through into the hold report.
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
  });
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
  std::string here = QuotedForHost(platform_.WorkingDirectory());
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

// Also runs after a failed read, when fields not reached are still empty; BeginsWith is false for
// those.
void RunState::DiagnoseConfigText(const ConfigFields& fields, const FieldReader& reader) {
  if (reader.passed_byte_order_mark()) {
    Diagnose(
        std::string(kConfigName) +
        " begins with a UTF-8 byte-order mark; it is passed over, no part of the netmail path");
  }
  if (reader.read_line_feed_as_line_end()) {
    Diagnose(std::string(kConfigName) +
             " has LF line ends (as Linux writes them); read as line ends");
  }
  // "#" starts no comment here: such a line is read as a path.
  if (BeginsWith(Trim(fields.netmail), '#')) {
    Diagnose(
        "the netmail path in " + std::string(kConfigName) +
        " begins with '#', which starts no comment: " + WithVisibleControls(fields.netmail.view()));
  }
  if (BeginsWith(Trim(fields.hold), '#')) {
    Diagnose(
        "the hold path in " + std::string(kConfigName) +
        " begins with '#', which starts no comment: " + WithVisibleControls(fields.hold.view()));
  }
}

void RunState::NoteSpellings() {
  spellings_noted_ = true;
  NoteSpelling("netmail", NetmailPath, netmail_as_written_);
  NoteSpelling("hold", HoldPath, hold_as_written_);
}

// Compares the host directory that the upper-cased path leads to with the spelling in the file,
// and stays silent when they agree.
void RunState::NoteSpelling(const char* what, const String& path, const String& as_written) {
  char name[kDosNameBuffer];
  DosFile::MakeDosName(path, name);
  // Only a directory that is there has a spelling the lookup chose.
  if (platform_.DirectoryAccess(name, false) != 0) {
    // Clears the failure this probe may have left, so that no later diagnosis reports it as its
    // own.
    HostFailure();
    return;
  }
  std::string found = platform_.HostPathOf(name);
  if (!SpelledOtherwise(as_written, found)) return;
  std::string note = std::string("the ") + what + " directory " +
                     WithVisibleControls(as_written.view()) + " of " + kConfigName + " is " +
                     QuotedForHost(found) + ", spelled otherwise";
  DosFile::MakeDosName(as_written, name);
  std::string as_spelled = platform_.HostPathOf(name);
  // Both tests are needed: the written spelling may lead to the same directory, or to one that
  // does not exist.
  if (as_spelled != found && platform_.DirectoryAccess(name, false) == 0) {
    note += "; " + QuotedForHost(as_spelled) + " is there too and is not used";
  }
  HostFailure();
  Diagnose(note +
           " (an entry spelled as the upper-cased path wins, else the one equal to it "
           "ignoring case)");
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
    // The length includes the appended backslash: 67 characters written without one become 68 and
    // are refused.
    case PathVerdict::kNetmailTooLong:
      Diagnose("the netmail path " + ShownPath(platform_, NetmailPath) + " is " +
               std::to_string(NetmailPath.size()) + " characters long, more than " +
               std::to_string(kMaxNetmailPath) + "; nothing done");
      break;
    case PathVerdict::kHoldTooLong:
      Diagnose("the hold path " + ShownPath(platform_, HoldPath) + " is " +
               std::to_string(HoldPath.size()) + " characters long, more than " +
               std::to_string(kMaxHoldPath) + "; nothing done");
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
