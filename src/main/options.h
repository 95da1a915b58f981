// The options that come before the command tail, and what a command line
// asks for.
//
// Options come first. The words are read from the first on for as long as
// they begin with "-": "--dry-run" (or "-n"), "--exit-status", "--quiet",
// "-C DIR", "--directory=DIR" (or "--directory DIR") and "--log FILE" (or
// "--log=FILE") and "--sync=auto|batch|each" (or "--sync MODE") are
// taken, "--" ends the options and is dropped, and any other word that
// begins with "-" is refused. The first word that does not begin with "-"
// ends the options: it and every word after it form the
// command tail, joined by single blanks as they always were. A word of the
// tail that is exactly one of the options above (or a help or version word)
// is refused, since an option after A would silently not be one; any other
// word keeps its place in the tail. After "--" nothing is refused: the words
// are the tail as written. A help or version request ("--help", "-h", "/?",
// "--version") is answered only as the one and only word; "--help", "-h" or
// "--version" among other words is refused, while "/?" among other words is
// part of the command tail.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace msgshift {

// How the run is to be made, beyond what its command tail says.
struct RunOptions {
  // Changes nothing on the host: every change is kept in memory.
  bool dry_run = false;
  // The exit status says how the run ended (see ExitStatus in run_state.h).
  bool exit_status = false;
  // Nothing on standard output; standard error and the log file get all.
  bool quiet = false;
  // The directories to change to before anything is read, in order, each
  // from the one before (as several -C do); empty: the current directory.
  std::vector<std::string> directories;
  // The file to append the run's events to; empty: no log file.
  std::string log_file;
  // How copies are made durable: "auto", "batch" or "each" (--sync).
  std::string sync = "auto";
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

// The note for a command tail that means nothing to the run: one that is
// neither empty, nor A (any case, blanks before it), nor "/?". Nothing for
// a tail that has a meaning.
std::optional<std::string> IgnoredTailNote(const std::string& tail);

}  // namespace msgshift
