#include "elapsed/elapsed.h"
#include "main/console.h"
#include "main/run_state.h"

namespace msgshift {

namespace {

constexpr size_t kNameBufferLength = 12;
constexpr size_t kHeaderLength = 190;
constexpr int16_t kOrdinaryFiles = 0;

}  // namespace

void RunState::Scan() {
  SectionScope scope(*this, section::kMain);
  Bell = "\a";
  NameBuffer = String::Repeat(' ', kNameBufferLength);
  HeaderBuffer = String::Repeat(' ', kHeaderLength);
  PathLength = static_cast<int16_t>(NetmailPath.size());
  SearchPattern = NetmailPath + "*.MSG";

  dos_.DosFindFirst(SearchPattern, kOrdinaryFiles, SearchStatus);
  if (SearchStatus != 0) NoFilesReport();
  ProcessFile();
  for (;;) {
    dos_.DosFindNext(SearchStatus);
    if (SearchStatus != 0) ClosingReport();
    ProcessFile();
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
  EndRun();
}

}  // namespace msgshift
