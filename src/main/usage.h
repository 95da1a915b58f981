// What msgshift says about itself: the usage text and the version line, and
// the few command tails that ask for them instead of a run.
#pragma once

#include <string>
#include <string_view>

namespace msgshift {

// The synopsis lines, then a short description. Printed for --help, -h and /?.
std::string_view UsageText();

// "msgshift 1.1", printed for --version.
std::string_view VersionLine();

enum class TailRequest { kRun, kUsage, kVersion };

// What a command tail asks for. Only a tail that is exactly one of the help
// or version words asks for text; any other tail, "--help x" and "-H"
// included, is an ordinary run.
TailRequest RequestOf(std::string_view tail);

// The program's arguments joined by single blanks, as the run sees them.
std::string JoinedTail(int argc, char** argv);

}  // namespace msgshift
