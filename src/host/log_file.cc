/*
 * Opens a log for appending and writes each event to it as one formatted line. Open hands a
 * descriptor that passed its checks to a LogFile, which closes it when destroyed. Append stamps
 * the local time and process id, has LogFileLine lay out the line, and writes it. A failed Append
 * or Sync leaves its reason in `failure_`, which a later success does not clear.
 */
#include "host/log_file.h"

#include <cstring>
#include <utility>

#include "host/system_calls.h"

namespace msgshift {

namespace {

constexpr mode_t kLogMode = 0640;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Keeps the last two decimal digits, zero-padded: 7 gives "07".
std::string TwoDigits(int value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// `text` on one line: control bytes (and DEL) as \xHH.
std::string OneLine(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string line;
  for (char byte : text) {
    auto code = static_cast<unsigned char>(byte);
    // Compared as unsigned, so bytes from 0x80 up, as in UTF-8, pass unchanged; a newline becomes
    // \x0A.
    if (code < 0x20 || code == 0x7F) {
      line += {'\\', 'x', kHex[code >> 4], kHex[code & 0xF]};
    } else {
      line += byte;
    }
  }
  return line;
}

std::string Why(const std::string& call, const std::string& path, int err) {
  return call + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::string LogFileLine(RunLog::Mark mark, const std::tm& local_time, long pid,
                        std::string_view text) {
  // A month outside 0 to 11 falls back to January, keeping the index within `kMonths`.
  int month = local_time.tm_mon >= 0 && local_time.tm_mon < 12 ? local_time.tm_mon : 0;
  return std::string(1, static_cast<char>(mark)) + " " + TwoDigits(local_time.tm_mday) + " " +
         kMonths[month] + " " + TwoDigits(local_time.tm_hour) + ":" + TwoDigits(local_time.tm_min) +
         ":" + TwoDigits(local_time.tm_sec) + " [" + std::to_string(pid) + "] " + OneLine(text) +
         "\n";
}

std::unique_ptr<LogFile> LogFile::Open(const std::string& path, std::string& failure) {
  // O_NONBLOCK: a FIFO without a reader is refused at once instead of
  // holding the run; it does nothing to the writes of a regular file.
  int fd = sys::Open(path.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                     kLogMode);
  if (fd < 0) {
    failure = Why("open", path, errno);
    return nullptr;
  }
  // Asked of the descriptor, not the path, so the answer concerns the very file opened. A FIFO
  // that has a reader opens without error and is refused here.
  struct stat status;
  if (sys::Fstat(fd, &status) != 0) {
    failure = Why("fstat", path, errno);
    sys::Close(fd);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    failure = path + " is not a regular file";
    sys::Close(fd);
    return nullptr;
  }
  // The constructor is private, out of std::make_unique's reach.
  return std::unique_ptr<LogFile>(new LogFile(fd, path));
}

LogFile::LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

LogFile::~LogFile() {
  sys::Close(fd_);
}

bool LogFile::Append(Mark mark, std::string_view text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  std::string line = LogFileLine(mark, local, static_cast<long>(getpid()), text);
  ssize_t written;
  // EINTR means that nothing was written, so trying again cannot repeat part of a line.
  do {
    written = sys::Write(fd_, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(line.size())) return true;
  // A short write sets no errno, so the byte counts are reported instead.
  failure_ = written < 0 ? Why("write", path_, errno)
                         : "write " + path_ + ": " + std::to_string(written) + " of " +
                               std::to_string(line.size()) + " bytes written";
  return false;
}

bool LogFile::Sync() {
  if (sys::Fsync(fd_) == 0) return true;
  failure_ = Why("fsync", path_, errno);
  return false;
}

}  // namespace msgshift
