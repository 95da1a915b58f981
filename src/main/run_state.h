// The run: one object whose members are the run's single variables and whose
// member functions are its subroutines. Nothing here is allocated per message.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "base/run_error.h"
#include "base/text.h"
#include "dosfile/dosfile.h"
#include "main/config_reader.h"
#include "main/options.h"
#include "platform/platform.h"
#include "platform/run_log.h"

namespace msgshift {

// Where the error trap lets a run go on.
enum class ResumePoint { kParseNumberReturn, kMainRun, kEndRun };

// Thrown by the error trap to unwind to its resume point.
struct Resume {
  ResumePoint where;
};

// How a run came to its end, which the exit status can tell.
enum class RunEnding {
  kFinished,           // The closing report.
  kNoFiles,            // "** No Files **" in a netmail directory that could be read.
  kNetmailUnreadable,  // "** No Files **": the netmail directory is missing or unreadable.
  kReport,             // A bad path, a failed copy or delete, a busy lock, an unexpected error.
  kStopped,            // A signal asked the run to end between two messages.
};

// The exit statuses that --exit-status gives (without it every run exits 0).
// A run without MSGSHIFT.CFG exits kNoConfiguration however it ended: it
// worked in a directory that nobody chose. A refused command line exits
// kRefusedExitStatus (options.h) before any run.
namespace exit_status {
inline constexpr uint8_t kFinished = 0;
inline constexpr uint8_t kReport = 1;
inline constexpr uint8_t kNetmailUnreadable = 3;
inline constexpr uint8_t kNoConfiguration = 4;
inline constexpr uint8_t kStopped = 5;
}  // namespace exit_status

// The fixed number of the part of the program in which a failing step stands.
namespace section {
inline constexpr int16_t kStartUp = 0;
inline constexpr int16_t kMain = 2;
inline constexpr int16_t kMessage = 1090;
inline constexpr int16_t kFinal = 32767;
}  // namespace section

class RunState {
 public:
  // `log`, when given, gets one line per event of the run.
  explicit RunState(Platform& platform, RunOptions options = {}, RunLog* log = nullptr);

  // A note for standard error and the log, given once the run has started:
  // what the command line held that the run will not use.
  void SetStartNote(std::string note) { start_note_ = std::move(note); }

  // The whole run, from start-up to the end of the process. Never returns.
  [[noreturn]] void Run();

  // Driver and console log.
  void StartUp();
  void PrintLine();
  // The blank line PrintLine writes for an empty LogLine: its line end alone.
  void PrintBlankLine();
  void PrintText();
  void MainRun();
  [[noreturn]] void EndRun();

  // Configuration.
  void TestArgument();
  void Configure();

  // Scan.
  void Scan();
  [[noreturn]] void NoFilesReport();
  [[noreturn]] void ClosingReport();

  // Selection and transfer.
  void ProcessFile();
  void ParseNumber();
  void ReadHeader();
  void TransferMessage();

  // Error recovery: never returns to the failing step.
  [[noreturn]] void ErrorTrap();

  // Driver and configuration.
  int32_t NextHoldNumber = 0;  // Can pass 32767 by one.
  String StartTime;
  int16_t SkipArcmail = 0;
  String NetmailPath;
  String HoldPath;
  String OptionText;
  int16_t KillMode = 0;
  String LogLine;
  String Bell;

  // Scan.
  String NameBuffer;
  String HeaderBuffer;
  int16_t PathLength = 0;
  String SearchPattern;
  int16_t SearchStatus = 0;
  String EndTime;
  String ElapsedText;

  // Selection.
  int16_t NameLength = 0;
  String FullName;
  String NumberText;
  int16_t MessageNumber = 0;
  int16_t SkipFile = 0;
  int16_t FileHandle = 0;
  int16_t OpenError = 0;

  // Transfer.
  int32_t HoldNumber = 0;
  String HoldNumberText;
  String HoldName;
  int16_t ExistsStatus = 0;
  int16_t TransferStatus = 0;

  // Error recovery.
  int16_t ErrorNumber = 0;
  int16_t ErrorSection = 0;

 private:
  // Runs `body`; a run-time error in it goes to the error trap.
  template <typename Body>
  void Trapped(Body&& body);
  // Runs the step `body` in `section`: the caller's section is back when it
  // returns, and an error passing out of it leaves the section in which it
  // was raised for the trap to tell. (A step that ends the run sets its
  // section and never leaves it.)
  template <typename Body>
  void InSection(int16_t section, Body&& body) {
    int16_t callers = current_section_;
    current_section_ = section;
    body();
    current_section_ = callers;
  }
  void CheckDosVersion();
  // Ends the run when another run holds the directories past the wait.
  void TakeDirectoryLocks();
  void FindFreeNumberAndTransfer();
  // HoldNumberText and HoldName for HoldNumber.
  void FormHoldName();
  void TransferTo(int32_t free_number);
  // Completes the transfers the host has under way together; a failure is
  // reported and ends the run. Before every report that ends a run, so that
  // every transfer whose lines come before it is complete when it is written.
  void SettleTransfers();
  // A blank line, then `line`, then the end of the run.
  [[noreturn]] void ReportAndEnd(const String& line);

  // Standard error: one line for the sysop, apart from the console log.
  void Diagnose(const std::string& text);
  // The host's words for its last failure; taken before a call whose
  // failure is to be told, so that an older one is not told with it.
  std::string HostFailure();
  void DiagnoseConfigOpen(uint16_t dos_code);
  void DiagnoseConfigText(const ConfigFields& fields, const FieldReader& reader);
  // Once a message is taken: a note for a netmail or hold directory that
  // the host found spelled otherwise than the configuration writes it.
  void NoteSpellings();
  void NoteSpelling(const char* what, const String& path, const String& as_written);
  void DiagnoseBadPath(PathVerdict verdict);
  // A hold directory that the run cannot look into, and a netmail directory
  // whose search found nothing because it could not be made.
  void DiagnoseHoldDirectory();
  void DiagnoseNetmailSearch();

  // The exit code that EndRun ends the process with.
  uint8_t ExitCode() const;

  // Scan: the message in hand, and the line of the log for its transfer.
  void ProcessAndLog();
  // The log's line for the message just moved or deleted. Out of the step
  // that runs for every message, which would otherwise pay for the frame of
  // its texts each time, logged or not.
  [[gnu::noinline]] void LogTransfer();
  // Ends the run here when a signal asked for it.
  void StopIfRequested();
  // The end that StopIfRequested makes: out of line for the same reason.
  [[noreturn, gnu::noinline, gnu::cold]] void StopForSignal();
  // Records whether the netmail directory could be looked into at all.
  void NoteNetmailAccess();

  // The log file and standard error beside the console.
  void Log(RunLog::Mark mark, const std::string& text);
  // A warning: one line on standard error and in the log.
  void Warn(const std::string& text);
  void LogStart();
  // The dry-run note, the report that ended the run, the end line; once.
  void RecordEnd();
  std::string EndingWords() const;
  std::string ElapsedSoFar();

  Platform& platform_;
  RunOptions options_;
  // How the run ends: set by each way to EndRun before it is taken.
  RunEnding ending_ = RunEnding::kReport;
  // No MSGSHIFT.CFG was found: the run works in the current directory.
  bool configuration_missing_ = false;
  bool netmail_unreadable_ = false;
  RunLog* log_ = nullptr;
  bool log_failed_ = false;
  bool end_recorded_ = false;
  std::string start_note_;
  // The report the error trap made, without its bell; empty when the run
  // ended otherwise (a report of ReportAndEnd is the last console line).
  std::string trapped_report_;
  // Messages moved or deleted.
  int32_t transfers_ = 0;
  DosFile dos_;
  int16_t current_section_ = section::kStartUp;
  bool break_check_was_on_ = true;
  bool config_open_ = false;
  Handle config_handle_ = 0;
  // The header read last filled the whole buffer; a shorter file has no
  // attribute word of its own and is never judged by an earlier header.
  bool header_complete_ = false;
  // Every number up to the last one is taken: later messages need no search.
  bool hold_numbers_exhausted_ = false;
  // FullName begins with the netmail path.
  bool full_name_has_path_ = false;
  // The hold number that HoldNumberText and HoldName were formed for last.
  int32_t hold_name_number_ = -1;
  // Both paths as the configuration spells them, and whether the run has
  // said where the host found them.
  String netmail_as_written_;
  String hold_as_written_;
  bool spellings_noted_ = false;
};

// Sets the section for the steps of one subroutine. It is put back when the
// subroutine returns, but not while an error unwinds, so that the trap sees
// the section of the step that failed.

template <typename Body>
void RunState::Trapped(Body&& body) {
  try {
    body();
  } catch (const RunError& failure) {
    ErrorNumber = failure.number;
    ErrorTrap();
  } catch (const std::bad_alloc&) {
    ErrorNumber = error::kOutOfStringSpace;
    ErrorTrap();
  }
}

}  // namespace msgshift
