// The run's own log file: one line per event, apart from the console log.
//
// The run says what happened and how grave it is; the log puts the date,
// the time and the process in front of each line and keeps it. A log whose
// line cannot be kept does not stop or change the run: the run is told, so
// that it can say so once on standard error.
#pragma once

#include <string>
#include <string_view>

namespace msgshift {

class RunLog {
 public:
  // How grave an event is, by the mark that begins its line.
  enum class Mark : char {
    kEvent = '+',    // The start, a move or delete, the end.
    kError = '!',    // A report that ended the run.
    kWarning = '?',  // Something the sysop should look at.
    kNote = ':',     // Information.
  };

  virtual ~RunLog() = default;

  // Appends one line with `text`, whole or not at all. False when it could
  // not be written.
  virtual bool Append(Mark mark, std::string_view text) = 0;
  // Makes every line appended so far durable. False when that failed.
  virtual bool Sync() = 0;
  // The host's words for the last failure of Append or Sync.
  virtual std::string Failure() const = 0;
};

}  // namespace msgshift
