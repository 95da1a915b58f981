// Reading the configuration text: its fields, the settings they give, and the
// command-line argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/text.h"

namespace msgshift {

// Reads the fields of the configuration text; `fill` supplies the next bytes of the file
// (0 at its physical end) and may throw RunError for a failing device.
//
// A field ends at a comma or a line end (CR, or CR LF); a field that begins
// with a double quote runs to the next one. The data ends at the physical end
// or at the first Ctrl-Z, after which nothing more is read.
class FieldReader {
 public:
  using Fill = std::function<size_t(char* buffer, size_t capacity)>;
  explicit FieldReader(Fill fill);
  String ReadField();  // RunError{62} when the data ends before a field starts
  bool DataEnded();    // the next character would be the physical end or a Ctrl-Z

 private:
  static constexpr size_t kBufferSize = 512;
  static constexpr int kEnd = -1;

  int Peek();  // The next byte (0-255), or kEnd.
  void Skip() { ++position_; }
  void SkipBlanks();
  bool SkipIf(char byte);
  void Append(std::string& text, char byte);
  std::string ReadQuoted();
  std::string ReadUnquoted();

  Fill fill_;
  char buffer_[kBufferSize];
  size_t position_ = 0;
  size_t length_ = 0;
};

struct ConfigFields {
  String netmail;
  String hold;
  String option;
  bool has_option = false;  // The data went on after the hold path.
};

// A path is bad when its field begins with ";", or when it is too long for
// every name formed in it to fit in a DOS name: a cut name would lie outside
// the directory.
enum class PathVerdict { kGood, kBadNetmail, kBadHold, kNetmailTooLong, kHoldTooLong };

// The longest paths, backslash included, that leave room for the longest
// name formed in them: a found name of 12 characters in the netmail
// directory, a hold number of 5 digits and ".MSG" in the hold directory.
inline constexpr size_t kMaxNetmailPath = 67;
inline constexpr size_t kMaxHoldPath = 70;

// Sees the bytes of the configuration as they are read, for a line feed
// that no CR stands before: a file with LF-only line ends.
class LineEndWatch {
 public:
  void See(const char* bytes, size_t count);
  bool saw_lone_line_feed() const { return lone_line_feed_; }

 private:
  char previous_ = '\0';
  bool lone_line_feed_ = false;
};

struct Configuration {
  PathVerdict verdict = PathVerdict::kGood;
  String netmail_path;  // On a bad path: the trimmed text that the report shows.
  String hold_path;
  String option_text;
  int16_t kill_mode = 0;
};

// Turns the fields read into the settings of the run: both paths trimmed,
// without comment, ending in "\" and upper-cased, and the kill mode. A path
// whose field begins with ";" is bad and is returned, trimmed, as it stands;
// a path longer than its limit, once it is in that form, is bad too.
// A path that is empty once its comment is cut away is RunError{5}.
Configuration ApplyConfigurationSteps(const ConfigFields& fields);

// 1 when the command tail, from its first non-blank up to a CR and upper-cased,
// is exactly "A"; otherwise 0.
int16_t ArgumentIsA(const std::string& command_tail);

}  // namespace msgshift
