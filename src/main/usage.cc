#include "main/usage.h"

namespace msgshift {

namespace {

// The synopsis lines must agree with the manual page's SYNOPSIS section.
const char kUsage[] =
    "usage: msgshift [-n | --dry-run] [--exit-status] [--] [A]\n"
    "       msgshift --help | -h | /?\n"
    "       msgshift --version\n"
    "\n"
    "Moves every received netmail message (NNNN.MSG) from the netmail directory\n"
    "to the hold directory under the first free number, or deletes it when the\n"
    "option KILL is set. The directories are read from MSGSHIFT.CFG in the\n"
    "current directory: netmail path, hold path, optional KILL, one field per\n"
    "line, lines ending in CR LF. With A, messages whose header holds \"ARCmail\"\n"
    "stay in place. Every event is one line on standard output; diagnostics go\n"
    "to standard error.\n"
    "\n"
    "Options, before A:\n"
    "  -n, --dry-run    print the log the run would print now, changing nothing\n"
    "  --exit-status    exit 1 when the run ends with a report, 0 when it\n"
    "                   finishes or finds no files (without it: always 0)\n"
    "  --               ends the options\n"
    "An unknown option is refused with exit status 2. See msgshift(1).\n";

const char kVersion[] = "msgshift 1.1";

}  // namespace

std::string_view UsageText() {
  return kUsage;
}

std::string_view VersionLine() {
  return kVersion;
}

TailRequest RequestOf(std::string_view tail) {
  if (tail == "--help" || tail == "-h" || tail == "/?") return TailRequest::kUsage;
  if (tail == "--version") return TailRequest::kVersion;
  return TailRequest::kRun;
}

std::string JoinedTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

}  // namespace msgshift
