// The console log on the host's standard output, written so that no reader
// can hold a run up for good.
//
// Each console call is one write, at once, with no buffer of our own. A
// standard output that fails or is closed is ignored (SIGPIPE is ignored for
// the process). A pipe or socket whose reader has stopped reading is
// written without blocking: a line that cannot be written for 10 seconds is
// dropped, and so is every later line, so that the run ends and gives its
// locks back; a reader that keeps reading, however slowly, gets every line.
//
// The standard output is shared with other processes (a shell, a cron
// daemon, a pipeline), so its own file status flags are never changed: a
// pipe is written through a descriptor of its own, a new open of the same
// pipe made non-blocking; a socket is sent to with MSG_DONTWAIT.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace msgshift {

class ConsoleWriter {
 public:
  // How long a line may wait for its reader, without the reader taking
  // anything from the pipe, before it is dropped with every later line.
  static constexpr int kPatienceMilliseconds = 10000;

  explicit ConsoleWriter(int fd = STDOUT_FILENO, int patience_milliseconds = kPatienceMilliseconds);
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Writes `count` bytes, or drops them as the class comment says.
  void Write(const char* bytes, size_t count);

  // True once a line has been dropped for a reader that stopped.
  bool given_up() const { return given_up_; }

 private:
  enum class Kind { kPlain, kPipe, kSocket };

  // Finds out what the output is, once, at the first write: the process may
  // have put its standard output in place after it made the writer.
  void Examine();
  // One attempt that never blocks: the bytes written, or -1 with errno.
  ssize_t WriteOnce(const char* bytes, size_t count);
  // Waits until the output can take more, or the patience runs out while
  // the reader takes nothing: false then.
  bool AwaitRoom();
  // Bytes still in the pipe or socket, not yet taken by the reader; -1 when
  // the host cannot say.
  int64_t Unread() const;

  int fd_;
  int own_fd_ = -1;  // The pipe's own non-blocking descriptor, when there is one.
  bool examined_ = false;
  Kind kind_ = Kind::kPlain;
  int patience_milliseconds_;
  bool given_up_ = false;
};

}  // namespace msgshift
