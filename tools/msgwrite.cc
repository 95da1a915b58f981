// msgwrite: writes one stored netmail message for samples, tests and
// benchmarks.
//
//   msgwrite FILE [--attr N] [--from TEXT] [--to TEXT] [--subject TEXT]
//                 [--body TEXT | --body-size N] [--seed N] [--length N]
//                 [--mtime SECONDS[.NANOSECONDS]]
//
// --attr is the attribute word (4 marks a received message); --body-size
// makes a text of N bytes that varies with --seed; --length cuts or pads the
// whole file to N bytes; --mtime sets the file's modification time.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "message_writer.h"

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: msgwrite FILE [--attr N] [--from TEXT] [--to TEXT] [--subject TEXT]\n"
               "                [--body TEXT | --body-size N] [--seed N] [--length N]\n"
               "                [--mtime SECONDS[.NANOSECONDS]]\n");
  std::exit(2);
}

timespec ParseTime(const char* text) {
  timespec time = {};
  char* rest = nullptr;
  time.tv_sec = std::strtol(text, &rest, 10);
  if (*rest == '.') {
    std::string digits = std::string(rest + 1).substr(0, 9);
    digits.resize(9, '0');
    time.tv_nsec = std::strtol(digits.c_str(), nullptr, 10);
  }
  return time;
}

}  // namespace

int main(int argc, char** argv) {
  msgwrite::MessageFields fields;
  std::string path;
  bool set_mtime = false;
  timespec mtime = {};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (arg == "--attr") {
      fields.attribute = static_cast<unsigned>(std::strtoul(value(), nullptr, 0));
    } else if (arg == "--from") {
      fields.from = value();
    } else if (arg == "--to") {
      fields.to = value();
    } else if (arg == "--subject") {
      fields.subject = value();
    } else if (arg == "--body") {
      fields.body = value();
    } else if (arg == "--body-size") {
      fields.body_size = std::strtol(value(), nullptr, 10);
    } else if (arg == "--seed") {
      fields.seed = std::strtoul(value(), nullptr, 10);
    } else if (arg == "--length") {
      fields.length = std::strtol(value(), nullptr, 10);
    } else if (arg == "--mtime") {
      set_mtime = true;
      mtime = ParseTime(value());
    } else if (path.empty() && !arg.empty() && arg[0] != '-') {
      path = arg;
    } else {
      Usage();
    }
  }
  if (path.empty()) Usage();
  if (!msgwrite::WriteFile(path, msgwrite::StoredMessage(fields), set_mtime ? &mtime : nullptr)) {
    std::perror(path.c_str());
    return 1;
  }
  return 0;
}
