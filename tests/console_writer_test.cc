// The console on pipes and sockets whose readers keep up, read slowly, stop
// reading or are gone: first the writer alone, with a short patience, then
// the built program with its standard output a pipe that nobody reads.
#include "host/console_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "host/system_calls.h"
#include "message_writer.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ReadWhole;
using testing::TempDir;

constexpr int kPageSize = 4096;
constexpr int kShortPatience = 300;  // Milliseconds.
// How long the program waits for a reader that has stopped, as its manual
// page says: measured, never taken from the writer itself.
constexpr double kPromisedPatienceSeconds = 10.0;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A line of `length` bytes, numbered, so that a lost or doubled line shows.
std::string Line(int number, size_t length = 64) {
  std::string line = "Line " + std::to_string(number) + " ";
  line.resize(length - 2, '.');
  return line + "\r\n";
}

// Both ends of a pipe that holds one page, the least a pipe can hold.
struct SmallPipe {
  SmallPipe() {
    if (pipe2(fds, O_CLOEXEC) == 0) fcntl(fds[1], F_SETPIPE_SZ, kPageSize);
  }
  ~SmallPipe() {
    CloseReader();
    if (fds[1] >= 0) close(fds[1]);
  }
  void CloseReader() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// Reads `fd` until its end, `chunk` bytes at a time with a pause between.
std::string ReadSlowly(int fd, size_t chunk, std::chrono::milliseconds pause) {
  std::string got;
  std::string buffer(chunk, '\0');
  for (;;) {
    ssize_t n = read(fd, buffer.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buffer.data(), static_cast<size_t>(n));
    std::this_thread::sleep_for(pause);
  }
}

// Counts the write calls that go through the seam.
class WriteCounter : public sys::Interceptor {
 public:
  int Before(const sys::Event& event) override {
    if (event.call == sys::Call::kWrite) ++writes;
    return 0;
  }
  int writes = 0;
};

TEST(ConsoleWriterTest, AReaderThatKeepsUpGetsEachLineInOneWriteAndTheSharedFlagsStayAsTheyWere) {
  SmallPipe pipe;
  int flags_before = fcntl(pipe.writer(), F_GETFL);
  std::string sent;
  WriteCounter counter;
  {
    ConsoleWriter console(pipe.writer(), kShortPatience);
    sys::SetInterceptor(&counter);
    for (int i = 0; i < 40; ++i) {
      std::string line = Line(i, 80);
      console.Write(line.data(), line.size());
      sent += line;
      char buffer[128];
      ASSERT_EQ(read(pipe.reader(), buffer, sizeof buffer), 80);
    }
    sys::SetInterceptor(nullptr);
  }
  EXPECT_EQ(counter.writes, 40) << "one write per console call";
  EXPECT_EQ(fcntl(pipe.writer(), F_GETFL), flags_before)
      << "the descriptor other processes share was made non-blocking";
  EXPECT_EQ(flags_before & O_NONBLOCK, 0);
}

// Each page the kernel frees takes the reader longer than the patience, but
// it keeps taking something: no line is dropped.
TEST(ConsoleWriterTest, ASlowReaderGetsEveryByte) {
  SmallPipe pipe;
  std::string sent;
  for (int i = 0; i < 150; ++i) sent += Line(i);
  std::string got;
  std::thread reader([&] { got = ReadSlowly(pipe.reader(), 256, std::chrono::milliseconds(100)); });
  Clock::time_point start = Clock::now();
  {
    ConsoleWriter console(pipe.writer(), kShortPatience);
    for (size_t at = 0; at < sent.size(); at += 64) console.Write(sent.data() + at, 64);
    EXPECT_FALSE(console.given_up());
  }
  close(pipe.fds[1]);
  pipe.fds[1] = -1;
  reader.join();
  EXPECT_GT(SecondsSince(start), 2.0) << "the reader was not slow enough to show anything";
  EXPECT_EQ(got, sent);
}

// The first line that cannot go out waits out the patience once; it and
// every later line are dropped without a further wait.
TEST(ConsoleWriterTest, AStoppedReaderCostsOnePatienceAndLosesTheRestOnly) {
  SmallPipe pipe;
  ConsoleWriter console(pipe.writer(), kShortPatience);
  std::string sent;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 200; ++i) {
    std::string line = Line(i);
    console.Write(line.data(), line.size());
    sent += line;
  }
  double waited = SecondsSince(start);
  EXPECT_TRUE(console.given_up());
  EXPECT_GE(waited, kShortPatience / 1000.0 * 0.9);
  EXPECT_LT(waited, kShortPatience / 1000.0 * 3);
  fcntl(pipe.reader(), F_SETFL, O_NONBLOCK);
  std::string got(2 * kPageSize, '\0');
  ssize_t n = read(pipe.reader(), got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, sent.substr(0, got.size())) << "what got through is the start, in order";
  EXPECT_LT(got.size(), sent.size());
  // Room again, but the console has given up: nothing more is written.
  console.Write("late\r\n", 6);
  EXPECT_EQ(read(pipe.reader(), got.data(), got.size()), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(ConsoleWriterTest, AGoneReaderOrAFailingWriteChangesNothing) {
  SmallPipe pipe;
  pipe.CloseReader();
  ConsoleWriter console(pipe.writer(), kShortPatience);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 100; ++i) console.Write("line\r\n", 6);  // EPIPE: no SIGPIPE ends us.
  EXPECT_LT(SecondsSince(start), 0.2);
  EXPECT_FALSE(console.given_up()) << "an error is not a stopped reader";

  int devnull = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  ConsoleWriter full(devnull, kShortPatience);
  full.Write("line\r\n", 6);  // ENOSPC, dropped.
  EXPECT_FALSE(full.given_up());
  close(devnull);
}

TEST(ConsoleWriterTest, ASocketIsSentToWithoutBlockingAndASlowPeerGetsEveryByte) {
  for (bool peer_reads : {true, false}) {
    SCOPED_TRACE(peer_reads ? "slow peer" : "stopped peer");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int small = kPageSize;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int flags_before = fcntl(fds[1], F_GETFL);
    std::string sent;
    for (int i = 0; i < 1000; ++i) sent += Line(i);
    std::string got;
    std::thread reader;
    if (peer_reads) {
      reader = std::thread([&] { got = ReadSlowly(fds[0], 4096, std::chrono::milliseconds(5)); });
    }
    bool given_up = false;
    {
      ConsoleWriter console(fds[1], kShortPatience);
      for (size_t at = 0; at < sent.size(); at += 64) console.Write(sent.data() + at, 64);
      given_up = console.given_up();
    }
    EXPECT_EQ(fcntl(fds[1], F_GETFL), flags_before);
    close(fds[1]);
    if (peer_reads) {
      reader.join();
      EXPECT_FALSE(given_up);
      EXPECT_EQ(got, sent);
    } else {
      EXPECT_TRUE(given_up);
    }
    close(fds[0]);
  }
}

// The whole program, its standard output a pipe of one page that nobody
// reads and nobody closes: the run waits out the patience once, then
// finishes its work.
class StoppedReaderRunTest : public ::testing::Test {
 protected:
  static constexpr int kMessages = 400;

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directory(dir_ / "netmail");
    std::filesystem::create_directory(dir_ / "hold");
    ASSERT_TRUE(msgwrite::WriteFile(dir_ / "MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
    for (int i = 1; i <= kMessages; ++i) {
      msgwrite::MessageFields fields;
      fields.attribute = msgwrite::kReceived;
      fields.seed = static_cast<unsigned long>(i);
      fields.body_size = 300;
      ASSERT_TRUE(msgwrite::WriteFile(dir_ / ("netmail/" + std::to_string(i) + ".msg"),
                                      msgwrite::StoredMessage(fields)));
    }
  }

  void ExpectAllMoved() {
    EXPECT_TRUE(testing::EmptyButTheLock(dir_ / "netmail"));
    int held = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "hold")) {
      if (testing::IsRunLockFile(entry.path())) continue;
      EXPECT_EQ(entry.path().filename().string()[0] == '.', false) << entry.path();
      ++held;
    }
    EXPECT_EQ(held, kMessages);
  }

  TempDir dir_;
};

TEST_F(StoppedReaderRunTest, ARunWhoseReaderStoppedFinishesAfterTheWaitAndMovesEverything) {
  SmallPipe pipe;
  Clock::time_point start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe.writer(), STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    testing::detail::ExecIn(dir_.path(), testing::RunOptions{});
  }
  ASSERT_GT(child, 0);
  close(pipe.fds[1]);
  pipe.fds[1] = -1;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && SecondsSince(start) < 60) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double took = SecondsSince(start);
  if (done == 0) {
    kill(child, SIGKILL);
    testing::WaitFor(child);
    FAIL() << "the run still hung after 60 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The patience the sysop is promised: ten seconds, neither less (a slow
  // reader would lose lines) nor much more (the locks are held meanwhile).
  EXPECT_GE(took, kPromisedPatienceSeconds * 0.95);
  EXPECT_LT(took, kPromisedPatienceSeconds + 5);
  ExpectAllMoved();
  // What the pipe holds is the start of the log.
  fcntl(pipe.reader(), F_SETFL, O_NONBLOCK);
  char got[64] = {};
  ASSERT_GT(read(pipe.reader(), got, sizeof got), 0);
  EXPECT_EQ(std::string(got, 8), "MSGSHIFT");
}

TEST_F(StoppedReaderRunTest, ARunWhoseReaderIsGoneChangesNothingAndASlowReaderGetsTheWholeLog) {
  testing::RunResult closed = testing::RunMsgshift(dir_.path(), {}, testing::Stdout::kClosedEarly);
  EXPECT_EQ(closed.exit_code, 0);
  EXPECT_FALSE(closed.timed_out);
  EXPECT_LT(closed.seconds, 5.0);
  ExpectAllMoved();

  // The messages back in the netmail directory, and a reader of 512 bytes a
  // fifth of a second: every line of the log arrives.
  for (int i = 1; i <= kMessages; ++i) {
    std::filesystem::rename(dir_ / ("hold/" + std::to_string(i) + ".msg"),
                            dir_ / ("netmail/" + std::to_string(i) + ".msg"));
  }
  SmallPipe pipe;
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe.writer(), STDOUT_FILENO);
    testing::detail::ExecIn(dir_.path(), testing::RunOptions{});
  }
  ASSERT_GT(child, 0);
  close(pipe.fds[1]);
  pipe.fds[1] = -1;
  std::string log = ReadSlowly(pipe.reader(), 512, std::chrono::milliseconds(200));
  EXPECT_EQ(testing::WaitFor(child), 0);
  ExpectAllMoved();
  int moving = 0;
  for (size_t at = log.find("\r\nMoving #"); at != std::string::npos;
       at = log.find("\r\nMoving #", at + 1)) {
    ++moving;
  }
  EXPECT_EQ(moving, kMessages);
  EXPECT_NE(log.find("\r\nFinished  - elapsed time "), std::string::npos);
  EXPECT_TRUE(log.ends_with("\r\n"));
}

}  // namespace
}  // namespace msgshift
