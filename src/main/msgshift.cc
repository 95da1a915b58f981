// msgshift: files every received netmail message in the hold directory.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "host/posix_platform.h"
#include "main/run_state.h"
#include "main/usage.h"

namespace {

// Writes `text` to standard output; a closed or failing output is ignored,
// as the run's own console is.
void WriteOut(std::string_view text) {
  std::signal(SIGPIPE, SIG_IGN);
  while (!text.empty()) {
    ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Answers --help, -h, /? and --version before the run starts, so that asking
// for help never reads MSGSHIFT.CFG nor moves a message.
void AnswerTextRequest(int argc, char** argv) {
  switch (msgshift::RequestOf(msgshift::JoinedTail(argc, argv))) {
    case msgshift::TailRequest::kUsage:
      WriteOut(msgshift::UsageText());
      std::exit(0);
    case msgshift::TailRequest::kVersion:
      WriteOut(msgshift::VersionLine());
      WriteOut("\n");
      std::exit(0);
    case msgshift::TailRequest::kRun:
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  AnswerTextRequest(argc, argv);
  msgshift::PosixPlatform platform(argc, argv);
  msgshift::RunState run(platform);
  run.Run();
}
