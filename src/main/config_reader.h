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
//
// The file as Linux writes it reads as the file written with CR LF: a LF
// ends an unquoted field once the field's text has begun (a CR directly
// after it goes with it), and after a quoted field's closing quote a LF is
// taken as CR LF is. A LF in front of the text is dropped, as any LF was.
// A UTF-8 byte-order mark at the very start of the file is no part of the
// first field.
class FieldReader {
 public:
  using Fill = std::function<size_t(char* buffer, size_t capacity)>;
  explicit FieldReader(Fill fill);
  String ReadField();  // RunError{62} when the data ends before a field starts
  bool DataEnded();    // the next character would be the physical end or a Ctrl-Z

  // A LF ended a line: the file has the line ends Linux writes.
  bool read_line_feed_as_line_end() const { return line_feed_ended_line_; }
  // The file began with a UTF-8 byte-order mark, which was passed over.
  bool passed_byte_order_mark() const { return passed_byte_order_mark_; }

 private:
  static constexpr size_t kBufferSize = 512;
  static constexpr int kEnd = -1;

  int Peek();  // The next byte (0-255), or kEnd.
  // The byte `ahead` places after the next one, reading on for it; kEnd
  // where the data ends first.
  int PeekAhead(size_t ahead);
  void Skip() { ++position_; }
  void SkipByteOrderMark();
  void EndLineAtLineFeed();
  void SkipBlanks();
  bool SkipIf(char byte);
  void Append(std::string& text, char byte);
  std::string ReadQuoted();
  std::string ReadUnquoted();

  Fill fill_;
  char buffer_[kBufferSize];
  size_t position_ = 0;
  size_t length_ = 0;
  bool at_start_ = true;
  bool line_feed_ended_line_ = false;
  bool passed_byte_order_mark_ = false;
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

struct Configuration {
  PathVerdict verdict = PathVerdict::kGood;
  String netmail_path;  // On a bad path: the trimmed text that the report shows.
  String hold_path;
  String option_text;
  int16_t kill_mode = 0;
  // Both paths of a good configuration as the file spells them: comment
  // cut away and backslash appended, but not upper-cased.
  String netmail_as_written;
  String hold_as_written;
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
