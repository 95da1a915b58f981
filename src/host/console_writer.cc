#include "host/console_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include "host/system_calls.h"

namespace msgshift {

namespace {

constexpr int kPollSliceMilliseconds = 1000;

int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool SameFile(int one, int other) {
  struct stat a;
  struct stat b;
  return sys::Fstat(one, &a) == 0 && sys::Fstat(other, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// A second, non-blocking open of the pipe behind `fd`; -1 when there is none
// to be had (no /proc, or no reader left: then a write fails at once).
int ReopenNonBlocking(int fd) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own = sys::Open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own >= 0 && !SameFile(own, fd)) {
    sys::Close(own);
    return -1;
  }
  return own;
}

}  // namespace

ConsoleWriter::ConsoleWriter(int fd, int patience_milliseconds)
    : fd_(fd), patience_milliseconds_(patience_milliseconds) {
  // A closed or failing console never ends or changes a run.
  signal(SIGPIPE, SIG_IGN);
}

ConsoleWriter::~ConsoleWriter() {
  if (own_fd_ >= 0) sys::Close(own_fd_);
}

void ConsoleWriter::Examine() {
  examined_ = true;
  struct stat status;
  if (sys::Fstat(fd_, &status) != 0) return;
  if (S_ISFIFO(status.st_mode)) {
    own_fd_ = ReopenNonBlocking(fd_);
    if (own_fd_ >= 0) kind_ = Kind::kPipe;
  } else if (S_ISSOCK(status.st_mode)) {
    kind_ = Kind::kSocket;
  }
}

void ConsoleWriter::Write(const char* bytes, size_t count) {
  if (!examined_) Examine();
  while (count > 0 && !given_up_) {
    ssize_t written = WriteOnce(bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    bool full = written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!full || kind_ == Kind::kPlain) return;  // A failing console is never reported.
    if (!AwaitRoom()) given_up_ = true;
  }
}

ssize_t ConsoleWriter::WriteOnce(const char* bytes, size_t count) {
  switch (kind_) {
    case Kind::kPipe:
      return sys::Write(own_fd_, bytes, count);
    case Kind::kSocket:
      return sys::Send(fd_, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::kPlain:
      break;
  }
  return sys::Write(fd_, bytes, count);
}

bool ConsoleWriter::AwaitRoom() {
  int fd = own_fd_ >= 0 ? own_fd_ : fd_;
  int64_t unread = Unread();
  int64_t idle_since = MonotonicMilliseconds();
  for (;;) {
    int64_t idle = MonotonicMilliseconds() - idle_since;
    if (idle >= patience_milliseconds_) return false;
    int slice =
        static_cast<int>(std::min<int64_t>(kPollSliceMilliseconds, patience_milliseconds_ - idle));
    pollfd output{fd, POLLOUT, 0};
    int ready = sys::Poll(&output, 1, slice);
    // Room, or an error (the reader gone) that the next write shows.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    // A reader that takes anything, however little, keeps the line waiting:
    // the kernel may not show room until it has taken a whole page.
    int64_t now_unread = Unread();
    if (now_unread >= 0 && unread >= 0 && now_unread < unread) {
      idle_since = MonotonicMilliseconds();
    }
    unread = now_unread;
  }
}

int64_t ConsoleWriter::Unread() const {
  int bytes = 0;
  int fd = own_fd_ >= 0 ? own_fd_ : fd_;
  // A pipe counts what it holds at either end; a socket, what it has not
  // yet delivered.
  unsigned long request = kind_ == Kind::kSocket ? TIOCOUTQ : FIONREAD;
  return sys::Ioctl(fd, request, &bytes) == 0 ? bytes : -1;
}

}  // namespace msgshift
