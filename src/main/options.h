// The options that come before the command tail, and what a command line
// asks for.
//
// Options come first. The words are read from the first on for as long as
// they begin with "-": "--dry-run" (or "-n") and "--exit-status" are taken,
// "--" ends the options and is dropped, and any other word that begins with
// "-" is refused. The first word that does not begin with "-" ends the
// options: it and every word after it, whatever they begin with, form the
// command tail, joined by single blanks as they always were. A help or
// version request ("--help", "-h", "/?", "--version") is answered only as the
// one and only word; "--help", "-h" or "--version" among other words is
// refused, while "/?" among other words is part of the command tail.
#pragma once

#include <string>
#include <vector>

namespace msgshift {

// How the run is to be made, beyond what its command tail says.
struct RunOptions {
  // Changes nothing on the host: every change is kept in memory.
  bool dry_run = false;
  // The exit status says whether the run ended with a report.
  bool exit_status = false;
};

enum class CommandRequest { kRun, kUsage, kVersion, kRefused };

struct CommandLine {
  CommandRequest request = CommandRequest::kRun;
  RunOptions options;
  // The words after the options, which make the command tail.
  std::vector<std::string> tail_words;
  // With kRefused: the one line that says why, with a hint to --help.
  std::string refusal;
};

// The exit status of a refused command line.
inline constexpr int kRefusedExitStatus = 2;

// Reads the program's arguments, argv[1] on, as the rules above say.
CommandLine ParseCommandLine(const std::vector<std::string>& words);

}  // namespace msgshift
