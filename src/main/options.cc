#include "main/options.h"

#include <array>
#include <string_view>

#include "main/config_reader.h"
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

// The options that take no value.
constexpr std::array<std::string_view, 4> kFlags = {"-n", "--dry-run", "--exit-status", "--quiet"};
// The options that take the next word as their value, and the long ones
// that also take it after "=".
constexpr std::array<std::string_view, 4> kValued = {"-C", "--directory", "--log", "--sync"};
constexpr std::array<std::string_view, 3> kLongValued = {"--directory=", "--log=", "--sync="};

template <size_t N>
bool IsOneOf(std::string_view word, const std::array<std::string_view, N>& set) {
  for (std::string_view option : set) {
    if (word == option) return true;
  }
  return false;
}

// A word that is one of the program's own options as it would be written
// before the tail: the words refused once the tail has begun.
bool IsOwnOption(const std::string& word) {
  if (IsOneOf(word, kFlags) || IsOneOf(word, kValued)) return true;
  // "/?" is a DOS word, not an option: among other words it is tail.
  if (AsksForText(word) && word != "/?") return true;
  for (std::string_view prefix : kLongValued) {
    if (word.starts_with(prefix)) return true;
  }
  return false;
}

// What the value of a valued option stands for, for a refusal.
std::string ValueName(std::string_view option) {
  if (option == "--sync") return "auto, batch or each";
  return option == "--log" ? "a file" : "a directory";
}

// False for a value the option does not take.
bool TakeValue(RunOptions& options, std::string_view option, const std::string& value) {
  if (option == "--sync") {
    if (value != "auto" && value != "batch" && value != "each") return false;
    options.sync = value;
  } else if (option == "--log") {
    options.log_file = value;
  } else {
    options.directories.push_back(value);
  }
  return true;
}

// Reads the options, then the tail; a refusal ends the reading.
class OptionReader {
 public:
  explicit OptionReader(const std::vector<std::string>& words) : words_(words) {}

  CommandLine Read() {
    while (next_ < words_.size() && words_[next_].starts_with('-')) {
      const std::string& word = words_[next_++];
      if (word == "--") return Tail(false);
      if (std::optional<std::string> refusal = Option(word)) return Refused(*refusal);
    }
    return Tail(true);
  }

 private:
  // Takes one option; the reason when it is refused.
  std::optional<std::string> Option(const std::string& word) {
    if (IsOneOf(word, kFlags)) {
      if (word == "--exit-status") line_.options.exit_status = true;
      if (word == "--quiet") line_.options.quiet = true;
      if (word == "-n" || word == "--dry-run") line_.options.dry_run = true;
      return std::nullopt;
    }
    if (IsOneOf(word, kValued)) {
      if (next_ == words_.size() || words_[next_].empty())
        return word + " needs " + ValueName(word);
      const std::string& value = words_[next_++];
      if (!TakeValue(line_.options, word, value)) return word + " needs " + ValueName(word);
      return std::nullopt;
    }
    for (std::string_view prefix : kLongValued) {
      if (!word.starts_with(prefix)) continue;
      std::string_view option = prefix.substr(0, prefix.size() - 1);
      if (word.size() == prefix.size()) return std::string(option) + " needs " + ValueName(option);
      if (!TakeValue(line_.options, option, word.substr(prefix.size()))) {
        return std::string(option) + " needs " + ValueName(option);
      }
      return std::nullopt;
    }
    if (AsksForText(word)) return word + " takes no other argument";
    return "unknown option " + word;
  }

  // The rest of the words as the tail; `checked`: refuses an option in it.
  CommandLine Tail(bool checked) {
    line_.tail_words.assign(words_.begin() + static_cast<std::ptrdiff_t>(next_), words_.end());
    for (size_t i = 0; checked && i < line_.tail_words.size(); ++i) {
      const std::string& word = line_.tail_words[i];
      if (!IsOwnOption(word)) continue;
      std::vector<std::string> before(line_.tail_words.begin(),
                                      line_.tail_words.begin() + static_cast<std::ptrdiff_t>(i));
      return Refused(word + " after the command tail \"" + Joined(before) +
                     "\": options go before A");
    }
    return line_;
  }

  const std::vector<std::string>& words_;
  size_t next_ = 0;
  CommandLine line_;
};

// The tail as a line of text: control and non-ASCII bytes as \xHH.
std::string Visible(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (char byte : text) {
    auto code = static_cast<unsigned char>(byte);
    if (code >= 0x20 && code < 0x7F && byte != '\\' && byte != '"') {
      shown += byte;
    } else {
      shown += {'\\', 'x', kHex[code >> 4], kHex[code & 0xF]};
    }
  }
  return shown;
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
  return OptionReader(words).Read();
}

std::optional<std::string> IgnoredTailNote(const std::string& tail) {
  if (tail.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  if (ArgumentIsA(tail) == 1 || tail == "/?") return std::nullopt;
  return "the command tail \"" + Visible(tail) +
         "\" is ignored: only A (ARCmail stays in place) has a meaning there; MSGSHIFT.CFG is "
         "read from the current directory, or from the one -C DIR names";
}

}  // namespace msgshift
