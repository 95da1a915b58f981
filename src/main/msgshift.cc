// msgshift: files every received netmail message in the hold directory.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dryrun/dry_run_platform.h"
#include "host/log_file.h"
#include "host/posix_platform.h"
#include "main/options.h"
#include "main/run_state.h"
#include "main/usage.h"

namespace {

// Writes `text` to the descriptor `fd`; a closed or failing output is
// ignored, as the run's own console is.
void WriteTo(int fd, std::string_view text) {
  std::signal(SIGPIPE, SIG_IGN);
  while (!text.empty()) {
    ssize_t written = write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Answers --help, -h, /? and --version, and refuses a command line it cannot
// read, before the run starts: neither reads MSGSHIFT.CFG nor moves a message.
void AnswerTextRequest(const msgshift::CommandLine& line) {
  switch (line.request) {
    case msgshift::CommandRequest::kUsage:
      WriteTo(STDOUT_FILENO, msgshift::UsageText());
      std::exit(0);
    case msgshift::CommandRequest::kVersion:
      WriteTo(STDOUT_FILENO, msgshift::VersionLine());
      WriteTo(STDOUT_FILENO, "\n");
      std::exit(0);
    case msgshift::CommandRequest::kRefused:
      WriteTo(STDERR_FILENO, "msgshift: " + line.refusal + "\n");
      std::exit(msgshift::kRefusedExitStatus);
    case msgshift::CommandRequest::kRun:
      return;
  }
}

[[noreturn]] void RefuseArguments(const std::string& reason) {
  WriteTo(STDERR_FILENO, "msgshift: " + reason + "\n");
  std::exit(msgshift::kRefusedExitStatus);
}

// -C and --directory, in order, before anything is read.
void EnterDirectories(const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    if (chdir(directory.c_str()) != 0) {
      RefuseArguments("cannot change to the directory " + directory + ": " + std::strerror(errno) +
                      "; nothing done");
    }
  }
}

// --log: a log that cannot be opened is refused, never silently dropped.
std::unique_ptr<msgshift::LogFile> OpenLog(const std::string& path) {
  if (path.empty()) return nullptr;
  std::string failure;
  std::unique_ptr<msgshift::LogFile> log = msgshift::LogFile::Open(path, failure);
  if (!log) RefuseArguments("cannot open the log file: " + failure + "; nothing done");
  return log;
}

}  // namespace

int main(int argc, char** argv) {
  msgshift::CommandLine line =
      msgshift::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  AnswerTextRequest(line);
  EnterDirectories(line.options.directories);
  std::unique_ptr<msgshift::LogFile> log = OpenLog(line.options.log_file);

  // The host sees the program's name and the words of the command tail only.
  std::vector<char*> tail_argv{argv[0]};
  for (std::string& word : line.tail_words) tail_argv.push_back(word.data());
  tail_argv.push_back(nullptr);
  msgshift::PosixPlatform host(static_cast<int>(tail_argv.size() - 1), tail_argv.data());
  host.set_sync_mode(line.options.sync == "each"    ? msgshift::SyncMode::kEach
                     : line.options.sync == "batch" ? msgshift::SyncMode::kBatch
                                                    : msgshift::SyncMode::kAuto);

  std::unique_ptr<msgshift::DryRunPlatform> dry_run;
  msgshift::Platform* platform = &host;
  if (line.options.dry_run) {
    dry_run = std::make_unique<msgshift::DryRunPlatform>(host);
    platform = dry_run.get();
  }
  msgshift::RunState run(*platform, line.options, log.get());
  std::string tail = msgshift::JoinedTail(static_cast<int>(tail_argv.size() - 1), tail_argv.data());
  if (std::optional<std::string> note = msgshift::IgnoredTailNote(tail)) run.SetStartNote(*note);
  run.Run();
}
