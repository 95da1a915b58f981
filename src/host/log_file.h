// The run's log file on the host: lines appended to a regular file that
// several runs may share.
//
// Each line is
//
//   M DD Mon HH:MM:SS [PID] TEXT
//
// with M the mark of the event (+ ! ? :), the local date and time (the day
// of the month in two digits, the month in English), the process id, and
// the text with every control byte shown as \xHH, so that one event is one
// line. Each line goes out in one write(2) on a descriptor opened for
// appending, so lines of runs that append at once never mix; a line the
// file cannot take whole (a full disk) is reported, never completed by a
// second write.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "platform/run_log.h"

namespace msgshift {

class LogFile : public RunLog {
 public:
  // Opens `path` to append to, made 0640 (less the umask) when it is new.
  // A symbolic link as the last component, a directory or anything else
  // but a regular file is refused. Null when it cannot be opened, and
  // `failure` says why in the host's words.
  static std::unique_ptr<LogFile> Open(const std::string& path, std::string& failure);

  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool Append(Mark mark, std::string_view text) override;
  bool Sync() override;
  std::string Failure() const override { return failure_; }

 private:
  LogFile(int fd, std::string path);

  int fd_;
  std::string path_;
  std::string failure_;
};

// One line of the log, its newline included.
std::string LogFileLine(RunLog::Mark mark, const std::tm& local_time, long pid,
                        std::string_view text);

}  // namespace msgshift
