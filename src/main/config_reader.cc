#include "main/config_reader.h"

#include <cstring>
#include <utility>

#include "base/run_error.h"

namespace msgshift {

namespace {

constexpr char kCtrlZ = 0x1a;
constexpr char kQuote = '"';

// Leading blanks, TABs and LFs and trailing blanks removed.
String TrimUnquoted(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return String();
  size_t last = text.find_last_not_of(' ');
  return String(text.substr(first, last - first + 1));
}

// What stands before the first ";", trimmed; the text itself when it has none.
String WithoutComment(const String& text) {
  size_t semicolon = FindByte(text, ';');
  return semicolon == 0 ? text : Trim(Left(text, semicolon - 1));
}

bool BeginsWith(const String& text, char byte) {
  return !text.empty() && text[0] == byte;
}

// An empty path has no last character to look at: error 5.
String WithBackslash(const String& path) {
  if (path.empty()) Raise(error::kIllegalFunctionCall);
  return path[path.size() - 1] == '\\' ? path : path + "\\";
}

}  // namespace

FieldReader::FieldReader(Fill fill) : fill_(std::move(fill)) {}

int FieldReader::Peek() {
  if (position_ == length_) {
    position_ = 0;
    length_ = fill_(buffer_, kBufferSize);
  }
  if (position_ == length_) return kEnd;
  // A Ctrl-Z is never consumed, so nothing after it is ever read.
  if (buffer_[position_] == kCtrlZ) return kEnd;
  return static_cast<unsigned char>(buffer_[position_]);
}

int FieldReader::PeekAhead(size_t ahead) {
  if (Peek() == kEnd) return kEnd;
  if (position_ + ahead >= length_) {
    // Only the very start reads ahead: what is left moves to the front.
    std::memmove(buffer_, buffer_ + position_, length_ - position_);
    length_ -= position_;
    position_ = 0;
    while (length_ <= ahead) {
      size_t got = fill_(buffer_ + length_, kBufferSize - length_);
      if (got == 0) return kEnd;
      length_ += got;
    }
  }
  if (buffer_[position_ + ahead] == kCtrlZ) return kEnd;
  return static_cast<unsigned char>(buffer_[position_ + ahead]);
}

void FieldReader::SkipByteOrderMark() {
  // Byte by byte, so that nothing after a Ctrl-Z is read for it.
  if (Peek() != 0xef || PeekAhead(1) != 0xbb || PeekAhead(2) != 0xbf) return;
  position_ += 3;
  passed_byte_order_mark_ = true;
}

void FieldReader::EndLineAtLineFeed() {
  line_feed_ended_line_ = true;
  SkipIf('\r');
}

bool FieldReader::DataEnded() {
  return Peek() == kEnd;
}

void FieldReader::SkipBlanks() {
  while (Peek() == ' ') Skip();
}

bool FieldReader::SkipIf(char byte) {
  if (Peek() != static_cast<unsigned char>(byte)) return false;
  Skip();
  return true;
}

void FieldReader::Append(std::string& text, char byte) {
  if (text.size() == kMaxTextLength) Raise(error::kIllegalFunctionCall);
  text += byte;
}

String FieldReader::ReadField() {
  if (std::exchange(at_start_, false)) SkipByteOrderMark();
  SkipBlanks();
  if (DataEnded()) Raise(error::kInputPastEndOfFile);
  if (SkipIf(kQuote)) return String(ReadQuoted());
  return TrimUnquoted(ReadUnquoted());
}

std::string FieldReader::ReadQuoted() {
  std::string text;
  for (int next = Peek(); next != kEnd && next != kQuote; next = Peek()) {
    Skip();
    if (next != '\0') Append(text, static_cast<char>(next));
  }
  SkipIf(kQuote);
  SkipBlanks();
  if (SkipIf(',')) return text;
  if (SkipIf('\r')) {
    SkipIf('\n');
  } else if (SkipIf('\n')) {
    EndLineAtLineFeed();
  }
  return text;
}

std::string FieldReader::ReadUnquoted() {
  std::string text;
  bool after_dropped_lf = false;
  bool text_begun = false;  // A byte that the value keeps in front.
  for (int next = Peek(); next != kEnd; next = Peek()) {
    Skip();
    if (next == ',') break;
    if (next == '\r' && !after_dropped_lf) {
      SkipIf('\n');
      break;
    }
    if (next == '\n' && text_begun) {
      EndLineAtLineFeed();
      break;
    }
    after_dropped_lf = next == '\n';
    if (next != ' ' && next != '\t' && next != '\0' && next != '\n' && next != '\r') {
      text_begun = true;
    }
    // NULs and LFs are dropped, and so is a CR directly after a dropped LF.
    if (next == '\0' || next == '\n' || next == '\r') continue;
    Append(text, static_cast<char>(next));
  }
  return text;
}

Configuration ApplyConfigurationSteps(const ConfigFields& fields) {
  Configuration config;
  config.netmail_path = Trim(fields.netmail);
  config.hold_path = Trim(fields.hold);
  config.option_text = fields.option;
  // A path that begins with a comment is reported as it stands, before any
  // comment is cut away.
  if (BeginsWith(config.netmail_path, ';')) {
    config.verdict = PathVerdict::kBadNetmail;
    return config;
  }
  if (BeginsWith(config.hold_path, ';')) {
    config.verdict = PathVerdict::kBadHold;
    return config;
  }

  String option = fields.has_option ? UpperCase(Trim(fields.option)) : String();
  if (BeginsWith(option, ';')) option = "XYZ";  // Names no option.
  option = WithoutComment(option);
  config.option_text = option;
  config.kill_mode = option == String("KILL") ? 1 : 0;

  config.netmail_path = WithoutComment(config.netmail_path);
  config.hold_path = WithoutComment(config.hold_path);
  config.netmail_path = WithBackslash(config.netmail_path);
  config.hold_path = WithBackslash(config.hold_path);
  config.netmail_as_written = config.netmail_path;
  config.hold_as_written = config.hold_path;
  config.netmail_path = UpperCase(config.netmail_path);
  config.hold_path = UpperCase(config.hold_path);
  if (config.netmail_path.size() > kMaxNetmailPath) {
    config.verdict = PathVerdict::kNetmailTooLong;
  } else if (config.hold_path.size() > kMaxHoldPath) {
    config.verdict = PathVerdict::kHoldTooLong;
  }
  return config;
}

int16_t ArgumentIsA(const std::string& command_tail) {
  std::string_view tail = command_tail;
  size_t first = tail.find_first_not_of(' ');
  if (first == std::string_view::npos) return 0;
  tail = tail.substr(first);
  tail = tail.substr(0, tail.find('\r'));
  return tail == "A" || tail == "a" ? 1 : 0;
}

}  // namespace msgshift
