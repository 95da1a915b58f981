#include "main/run_state.h"

#include <cstdlib>
#include <exception>
#include <optional>

#include "main/console.h"

namespace msgshift {

namespace {

const char kBanner[] = "MSGSHIFT 1.1 - moves received netmail to the hold directory";

}  // namespace

RunState::RunState(Platform& platform, RunOptions options, RunLog* log)
    : platform_(platform), options_(std::move(options)), log_(log), dos_(platform) {}

void RunState::Run() {
  std::optional<ResumePoint> resumed_at;  // Empty: the run starts from the top.
  for (;;) {
    try {
      Trapped([&] {
        if (!resumed_at) {
          StartUp();
          Configure();
          MainRun();
        } else if (*resumed_at == ResumePoint::kMainRun) {
          MainRun();
        }
        EndRun();
      });
    } catch (const Resume& resume) {
      resumed_at = resume.where;
    }
  }
}

void RunState::StartUp() {
  InSection(section::kStartUp, [&] {
    // Under the trap like every later step: a critical condition met by the
    // very first DOS calls is reported, and the run still ends through EndRun.
    CheckDosVersion();
    break_check_was_on_ = platform_.GetBreakCheck();
    platform_.SetBreakCheck(false);
    NextHoldNumber = 1;
    StartTime = TimeOfDayText(platform_.GetTime());
    TestArgument();
    LogStart();
    if (!start_note_.empty()) Warn(start_note_);
  });
}

void RunState::CheckDosVersion() {
  DosVersion version = platform_.GetVersion();
  if (version.major < 2) platform_.Terminate(0);  // Too old even for a message.
  if (version.major == 2 && version.minor < 10) {
    DosPrint(platform_, "Requires DOS 2.10 or later\r\n");
    platform_.Terminate(0);
  }
}

void RunState::PrintLine() {
  if (LogLine.empty()) {
    PrintBlankLine();
    return;
  }
  InSection(section::kMain, [&] {
    // The line and its end go out as one write. Joined even when quiet: it
    // can fail as the run's steps do.
    LogLine.WithTail("\r\n", [&](const String& line) {
      if (!options_.quiet) DosPrint(platform_, line);
    });
  });
}

void RunState::PrintBlankLine() {
  InSection(section::kMain, [&] {
    if (!options_.quiet) DosPrintLineEnd(platform_);
  });
}

void RunState::PrintText() {
  InSection(section::kMain, [&] {
    if (!options_.quiet) DosPrint(platform_, LogLine);
  });
}

void RunState::MainRun() {
  InSection(section::kMain, [&] {
    LogLine = kBanner;
    PrintLine();
    LogLine = "";
    PrintLine();
    LogLine = "Reading " + NetmailPath + " ...";
    PrintLine();
    LogLine = "";
    PrintLine();
    Scan();
  });
}

void RunState::EndRun() {
  // The run ends in this step: its section is never left.
  current_section_ = section::kMessage;
  if (config_open_) {
    config_open_ = false;
    platform_.Close(config_handle_);
  }
  platform_.SetBreakCheck(break_check_was_on_);
  current_section_ = section::kFinal;
  RecordEnd();
  platform_.Terminate(ExitCode());
  std::abort();  // Not reached: the process has ended.
}

uint8_t RunState::ExitCode() const {
  // Without the option every ending exits 0, as scripts written for the
  // console log expect.
  if (!options_.exit_status) return 0;
  if (configuration_missing_) return exit_status::kNoConfiguration;
  switch (ending_) {
    case RunEnding::kFinished:
    case RunEnding::kNoFiles:
      return exit_status::kFinished;
    case RunEnding::kNetmailUnreadable:
      return exit_status::kNetmailUnreadable;
    case RunEnding::kStopped:
      return exit_status::kStopped;
    case RunEnding::kReport:
      break;
  }
  return exit_status::kReport;
}

}  // namespace msgshift
