/*
 * Holds the fixed help and version texts and does the first sorting of the command line.
 * JoinedTail makes one string of the arguments, and RequestOf compares such a string as a whole to
 * tell a request for either text from a run. Nothing here prints, or judges options.
 */
#include "main/usage.h"

namespace msgshift {

namespace {

// The synopsis lines must agree with the manual page's SYNOPSIS section.
const char kUsage[] =
    "usage: msgshift [-n] [--exit-status] [--quiet] [-C DIR] [--log FILE] [--] [A]\n"
    "       msgshift --help | -h | /?\n"
    "       msgshift --version\n"
    "\n"
    "Moves every received netmail message (NNNN.MSG) from the netmail directory\n"
    "to the hold directory under the first free number, or deletes it when the\n"
    "option KILL is set. The directories are read from MSGSHIFT.CFG in the\n"
    "current directory, or in DIR with -C: netmail path, hold path, optional\n"
    "KILL, one field per line, lines ending in CR LF. With A, messages whose\n"
    "header holds \"ARCmail\" stay in place. Every event is one line on standard\n"
    "output; diagnostics go to standard error.\n"
    "\n"
    "Options, before A:\n"
    "  -n, --dry-run    print the log the run would print now, changing nothing\n"
    "  --exit-status    the exit status says how the run ended (without it: 0):\n"
    "                   0 finished or no files, 1 a report ended it, 2 refused\n"
    "                   arguments, 3 the netmail directory cannot be read,\n"
    "                   4 no MSGSHIFT.CFG (the current directory was used),\n"
    "                   5 stopped by a signal\n"
    "  --quiet          nothing on standard output\n"
    "  -C DIR, --directory=DIR\n"
    "                   change to DIR before anything is read\n"
    "  --log FILE       append one line per event to FILE (after -C)\n"
    "  --sync=MODE      how copies are made durable: batch (many together),\n"
    "                   each (each before the next message), auto (batch,\n"
    "                   except on a file system in memory: the default)\n"
    "  --               ends the options\n"
    "An unknown option, or an option after A, is refused with exit status 2.\n"
    "See msgshift(1).\n";

// The banner in run_state.cc spells this number separately, so a change here does not reach it.
const char kVersion[] = "msgshift 1.1";

}  // namespace

// The view is of a static array and stays valid for the whole process; the text brings its own
// final newline.
std::string_view UsageText() {
  return kUsage;
}

// Unlike the usage text, this has no line end.
std::string_view VersionLine() {
  return kVersion;
}

// Only an exact match counts: "--help" gives kUsage, but "--help A" gives kRun, as do an empty
// tail and an unknown option.
TailRequest RequestOf(std::string_view tail) {
  if (tail == "--help" || tail == "-h" || tail == "/?") return TailRequest::kUsage;
  if (tail == "--version") return TailRequest::kVersion;
  return TailRequest::kRun;
}

// Starts at 1 to pass over the program name: "msgshift -n A" gives "-n A", and no arguments give
// an empty string. Argument bounds are lost, since "a b" as one argument reads like two.
std::string JoinedTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

}  // namespace msgshift
