#include "main/options.h"

#include "main/usage.h"

namespace msgshift {

namespace {

std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

CommandLine Refused(const std::string& reason) {
  CommandLine refused;
  refused.request = CommandRequest::kRefused;
  refused.refusal = reason + "; see msgshift --help";
  return refused;
}

bool AsksForText(const std::string& word) {
  return RequestOf(word) != TailRequest::kRun;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& words) {
  CommandLine line;
  switch (RequestOf(Joined(words))) {
    case TailRequest::kUsage:
      line.request = CommandRequest::kUsage;
      return line;
    case TailRequest::kVersion:
      line.request = CommandRequest::kVersion;
      return line;
    case TailRequest::kRun:
      break;
  }
  size_t next = 0;
  for (; next < words.size() && words[next].starts_with('-'); ++next) {
    const std::string& word = words[next];
    if (word == "--") {
      ++next;
      break;
    }
    if (word == "--dry-run" || word == "-n") {
      line.options.dry_run = true;
    } else if (word == "--exit-status") {
      line.options.exit_status = true;
    } else if (AsksForText(word)) {
      return Refused(word + " takes no other argument");
    } else {
      return Refused("unknown option " + word);
    }
  }
  line.tail_words.assign(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
  return line;
}

}  // namespace msgshift
