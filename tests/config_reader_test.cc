#include "main/config_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/run_error.h"
#include "support/error_of.h"

namespace msgshift {
namespace {

using namespace std::string_literals;  // Data with NULs in it.

constexpr int16_t kNone = 0;

// Hands out `data` at most `piece` bytes per call, as a file read would, and
// counts what it was asked for.
struct Feeder {
  std::string data;
  size_t piece;
  size_t offset = 0;
  int calls = 0;
  size_t largest_request = 0;

  size_t operator()(char* buffer, size_t capacity) {
    ++calls;
    largest_request = std::max(largest_request, capacity);
    size_t count = std::min({piece, capacity, data.size() - offset});
    std::memcpy(buffer, data.data() + offset, count);
    offset += count;
    return count;
  }
};

FieldReader ReaderOver(Feeder& feeder) {
  return FieldReader([&feeder](char* buffer, size_t capacity) { return feeder(buffer, capacity); });
}

using testing::ErrorOf;

// Every field up to the end of the data, and the error that stopped the reading.
struct Fields {
  std::vector<std::string> values;
  int16_t error = kNone;
};

Fields ReadAllFields(FieldReader& reader) {
  Fields fields;
  fields.error = ErrorOf([&] {
    while (!reader.DataEnded()) fields.values.push_back(reader.ReadField().str());
  });
  return fields;
}

const size_t kPieceSizes[] = {1, 2, 3, 7, 512};

struct FieldCase {
  std::string data;
  std::vector<std::string> values;
  int16_t error;
};

TEST(FieldReaderTest, FieldRules) {
  const FieldCase cases[] = {
      // Line ends and commas end fields; blanks before a field are skipped.
      {"C:\\NET\r\nC:\\HOLD\r\nKILL\r\n", {"C:\\NET", "C:\\HOLD", "KILL"}, kNone},
      {"c:\\net,c:\\hold,kill", {"c:\\net", "c:\\hold", "kill"}, kNone},
      {"a,,b,", {"a", "", "b"}, kNone},
      {"a\rb", {"a", "b"}, kNone},
      {"a\r\rb", {"a", "", "b"}, kNone},
      {"a\r\nb\r\n\r\n", {"a", "b", ""}, kNone},
      // Unquoted values: leading blanks, TABs and LFs and trailing blanks go.
      {"  a b  ,  c", {"a b", "c"}, kNone},
      {"\t a\t \r\n", {"a\t"}, kNone},
      {"\n  a", {"a"}, kNone},
      {"MiXeD;Case ; kept", {"MiXeD;Case ; kept"}, kNone},
      {"\xe4\xff,x", {"\xe4\xff", "x"}, kNone},
      // NULs are dropped, and so is a LF in front of the text, with a CR
      // directly after it; a LF after the text has begun ends the field (see
      // LineEndsAsLinuxWritesThem).
      {"a\0b,c"s, {"ab", "c"}, kNone},
      {"\n\rb\r\nc", {"b", "c"}, kNone},
      {" \t\n\n\rb", {"b"}, kNone},
      {"\n\0\rb"s, {"", "b"}, kNone},
      // Quoted fields keep everything but NULs, up to the closing quote.
      {"\"a, b;c \"  ,next", {"a, b;c ", "next"}, kNone},
      {"  \"x\r\ny\"\r\nz", {"x\r\ny", "z"}, kNone},
      {"\"\t a\0b \""s, {"\t ab "}, kNone},
      {"\"\"", {""}, kNone},
      {"\"abc", {"abc"}, kNone},
      {"\"a\"   \r\nb", {"a", "b"}, kNone},
      // Both paths quoted, each on its own line: the CR LF after the first
      // closing quote goes with it, so the second field is quoted too.
      {"\"netmail\"\r\n\"hold\"\r\n", {"netmail", "hold"}, kNone},
      {"\"a\"  \r\n  \"b, c\"\r\n\"KILL\"", {"a", "b, c", "KILL"}, kNone},
      {"\"a\"\rb", {"a", "b"}, kNone},
      {"\"a\"\n b", {"a", "b"}, kNone},  // The LF is dropped from the next field.
      {"\"a\"b,c", {"a", "b", "c"}, kNone},
      {"\"a\" x\"y\"", {"a", "x\"y\""}, kNone},  // A quote inside a field is text.
      {"\n\"a\"", {"\"a\""}, kNone},
      // A Ctrl-Z ends the data wherever it stands.
      {"a\r\nb\r\n\x1aKILL\r\n", {"a", "b"}, kNone},
      {"ab\x1a"
       "cd",
       {"ab"},
       kNone},
      {"\"ab\x1a"
       "cd\"",
       {"ab"},
       kNone},
      {"a, \x1a,b", {"a"}, error::kInputPastEndOfFile},
      // Data that ends before a field starts.
      {"", {}, kNone},
      {"a\r\n ", {"a"}, error::kInputPastEndOfFile},
      {"a,   ", {"a"}, error::kInputPastEndOfFile},
  };
  for (const FieldCase& c : cases) {
    for (size_t piece : kPieceSizes) {
      SCOPED_TRACE(::testing::Message() << "data \"" << c.data << "\", pieces of " << piece);
      Feeder feeder{c.data, piece};
      FieldReader reader = ReaderOver(feeder);
      Fields fields = ReadAllFields(reader);
      EXPECT_EQ(fields.values, c.values);
      EXPECT_EQ(fields.error, c.error);
      EXPECT_EQ(feeder.largest_request, 512u);
    }
  }
}

struct LinuxCase {
  std::string data;
  std::vector<std::string> values;
  bool line_feed_ends_line;
  bool byte_order_mark;
};

// A LF ends an unquoted field once its text has begun, and goes with a CR
// directly after it; after a closing quote it is taken as CR LF is. A UTF-8
// byte-order mark is passed over at the very start of the file only.
TEST(FieldReaderTest, LineEndsAsLinuxWritesThem) {
  const LinuxCase cases[] = {
      {"a\nb\nc\n", {"a", "b", "c"}, true, false},
      {"netmail,hold\n", {"netmail", "hold"}, true, false},
      {"a b \n c", {"a b", "c"}, true, false},
      {"a\n\rb\r\nc", {"a", "b", "c"}, true, false},
      {"a\n\n\rb", {"a", "b"}, true, false},
      {"a\n\r\rb", {"a", "", "b"}, true, false},
      {"a\t\n", {"a\t"}, true, false},
      {" \t\n \nb", {"b"}, false, false},  // In front of the text: dropped.
      {"\"a\"\nb", {"a", "b"}, true, false},
      {"\"a\"  \n\r\"b\"\n", {"a", "b"}, true, false},
      {"\"a\"\r\n\"b\"", {"a", "b"}, false, false},
      {"\"x\ny\"\n", {"x\ny"}, true, false},  // Inside quotes a LF is text.
      // The byte-order mark.
      {"\xef\xbb\xbf"
       "a\r\nb",
       {"a", "b"},
       false,
       true},
      {"\xef\xbb\xbf"
       "\"a\"",
       {"a"},
       false,
       true},
      {"\xef\xbb\xbf\xef\xbb\xbf"
       "a",
       {"\xef\xbb\xbf"
        "a"},
       false,
       true},
      {"a,\xef\xbb\xbf"
       "b",
       {"a",
        "\xef\xbb\xbf"
        "b"},
       false,
       false},
      {"\xef\xbb"
       "a",
       {"\xef\xbb"
        "a"},
       false,
       false},
      {"\xef\xbb\x1a\xbf", {"\xef\xbb"}, false, false},
      {" \xef\xbb\xbf"
       "a",
       {"\xef\xbb\xbf"
        "a"},
       false,
       false},
  };
  for (const LinuxCase& c : cases) {
    for (size_t piece : kPieceSizes) {
      SCOPED_TRACE(::testing::Message() << "data \"" << c.data << "\", pieces of " << piece);
      Feeder feeder{c.data, piece};
      FieldReader reader = ReaderOver(feeder);
      Fields fields = ReadAllFields(reader);
      EXPECT_EQ(fields.values, c.values);
      EXPECT_EQ(fields.error, kNone);
      EXPECT_EQ(reader.read_line_feed_as_line_end(), c.line_feed_ends_line);
      EXPECT_EQ(reader.passed_byte_order_mark(), c.byte_order_mark);
    }
  }
  Feeder bom_only{"\xef\xbb\xbf", 1};
  FieldReader reader = ReaderOver(bom_only);
  EXPECT_EQ(ErrorOf([&] { reader.ReadField(); }), error::kInputPastEndOfFile);
}

// The usual layout, one field per line, reads the same with LF line ends as
// with CR LF, and a CR LF file says nothing of LFs.
TEST(FieldReaderTest, LfLineEndsReadAsCrLfDoes) {
  const char* files[] = {
      "C:\\NET\r\nC:\\HOLD\r\nKILL\r\n",
      "  c:\\net ; comment \r\n\tc:\\hold\r\n\r\n",
      "\"C:\\MY NET\"\r\n \"C:\\HOLD\"  \r\nKILL ;x\r\n",
      "a,b\r\nc\r\n",
      "net\r\nhold\r\n   ",
      "net\r\n",
      "net\r\nhold\r\n\x1aKILL\r\n",
  };
  for (const char* file : files) {
    std::string lf = std::regex_replace(std::string(file), std::regex("\r\n"), "\n");
    for (size_t piece : kPieceSizes) {
      SCOPED_TRACE(::testing::Message() << "file \"" << file << "\", pieces of " << piece);
      Feeder crlf_feeder{file, piece}, lf_feeder{lf, piece};
      FieldReader crlf_reader = ReaderOver(crlf_feeder), lf_reader = ReaderOver(lf_feeder);
      Fields crlf = ReadAllFields(crlf_reader), lf_fields = ReadAllFields(lf_reader);
      EXPECT_EQ(lf_fields.values, crlf.values);
      EXPECT_EQ(lf_fields.error, crlf.error);
      EXPECT_FALSE(crlf_reader.read_line_feed_as_line_end());
      EXPECT_TRUE(lf_reader.read_line_feed_as_line_end());
    }
  }
}

TEST(FieldReaderTest, NothingAfterACtrlZIsRead) {
  for (size_t piece : kPieceSizes) {
    SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
    Feeder feeder{"A,B\x1a" + std::string(2000, 'x'), piece};
    FieldReader reader = ReaderOver(feeder);
    EXPECT_EQ(reader.ReadField(), String("A"));
    EXPECT_EQ(reader.ReadField(), String("B"));
    int calls = feeder.calls;
    EXPECT_TRUE(reader.DataEnded());
    EXPECT_EQ(ErrorOf([&] { reader.ReadField(); }), error::kInputPastEndOfFile);
    EXPECT_TRUE(reader.DataEnded());
    EXPECT_EQ(feeder.calls, calls);
    // The piece that holds the Ctrl-Z is the last one handed out.
    EXPECT_LE(feeder.offset, (4 + piece - 1) / piece * piece);
  }
}

TEST(FieldReaderTest, EmptyDataIsInputPastEnd) {
  Feeder feeder{"", 512};
  FieldReader reader = ReaderOver(feeder);
  EXPECT_EQ(ErrorOf([&] { reader.ReadField(); }), error::kInputPastEndOfFile);
}

TEST(FieldReaderTest, FieldsUpToTheTextLimitAcrossManyBuffers) {
  // The text of a field, dropped NULs and LFs aside, is what has to fit.
  const std::string x(kMaxTextLength, 'x');
  const struct {
    std::string data;
    size_t value_length;
    int16_t error;
  } cases[] = {
      {x + "\r\nnext", kMaxTextLength, kNone},
      {"\"" + x + "\"\r\nnext", kMaxTextLength, kNone},
      {"\n\t" + x.substr(2) + "\0 ,next"s, kMaxTextLength - 2, kNone},
      {x + "x\r\nnext", 0, error::kIllegalFunctionCall},
      {"\"" + x + "x\"", 0, error::kIllegalFunctionCall},
      {x + " ,next", 0, error::kIllegalFunctionCall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "field of " << c.data.size() << " bytes");
    Feeder feeder{c.data, 512};
    FieldReader reader = ReaderOver(feeder);
    Fields fields = ReadAllFields(reader);
    EXPECT_EQ(fields.error, c.error);
    if (c.error != kNone) continue;
    ASSERT_EQ(fields.values.size(), 2u);
    EXPECT_EQ(fields.values[0], std::string(c.value_length, 'x'));
    EXPECT_EQ(fields.values[1], "next");
  }
}

TEST(FieldReaderTest, FieldPastTheTextLimitIsError5WithoutReadingOn) {
  // A source that never ends: the field has to be given up at the limit.
  for (const char* head : {"", "\""}) {
    size_t handed_out = 0;
    FieldReader reader([&](char* buffer, size_t capacity) {
      size_t count = capacity;
      std::memset(buffer, 'x', count);
      if (handed_out == 0 && *head != '\0') buffer[0] = *head;
      handed_out += count;
      return count;
    });
    EXPECT_EQ(ErrorOf([&] { reader.ReadField(); }), error::kIllegalFunctionCall) << head;
    EXPECT_LE(handed_out, kMaxTextLength + 1 + 512) << head;
  }
}

TEST(FieldReaderTest, FailingDeviceReachesTheCaller) {
  int calls = 0;
  FieldReader reader([&](char* buffer, size_t capacity) -> size_t {
    if (++calls > 1) throw RunError{error::kDeviceIoError};
    std::memset(buffer, 'x', capacity);
    return capacity;
  });
  EXPECT_EQ(ErrorOf([&] { reader.ReadField(); }), error::kDeviceIoError);
}

struct StepsCase {
  ConfigFields fields;
  int16_t error;
  PathVerdict verdict;
  const char* netmail;
  const char* hold;
  const char* option;
  int16_t kill_mode;
};

ConfigFields Paths(const char* netmail, const char* hold) {
  return {netmail, hold, "", false};
}
ConfigFields WithOption(const char* option) {
  return {"C:\\NET", "C:\\HOLD", option, true};
}

constexpr PathVerdict kGood = PathVerdict::kGood;

TEST(ConfigurationStepsTest, NormalisesPathsAndReadsTheOption) {
  const StepsCase cases[] = {
      {WithOption("KILL"), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "KILL", 1},
      {{"c:\\net", "c:\\hold", "kill", true}, kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "KILL", 1},
      {Paths("C:\\NET", "C:\\HOLD"), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "", 0},
      // The option.
      {WithOption(""), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "", 0},
      {WithOption("  kIlL  "), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "KILL", 1},
      {WithOption(";KILL"), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "XYZ", 0},
      {WithOption("  ;KILL"), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "XYZ", 0},
      {WithOption("KILL ;no comment"), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "KILL", 1},
      {WithOption("KILL;"), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "KILL", 1},
      {WithOption("KILL now"), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "KILL NOW", 0},
      {WithOption("KILLALL"), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "KILLALL", 0},
      {WithOption("\tKILL"), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "\tKILL", 0},
      // Paths: comments cut away, a backslash appended, upper case.
      {Paths("  C:\\NET  ", " c:\\hold\\ "), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "", 0},
      {Paths("C:\\NET ; comment", "C:\\HOLD;"), kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", "", 0},
      {Paths("D:", "e:"), kNone, kGood, "D:\\", "E:\\", "", 0},
      {Paths("/var/net/", "c:\\my hold"), kNone, kGood, "/VAR/NET/\\", "C:\\MY HOLD\\", "", 0},
      {Paths("c:\\n\xe4t", "h"), kNone, kGood, "C:\\N\xe4T\\", "H\\", "", 0},
      {Paths("\tc:\\net", "h\t"), kNone, kGood, "\tC:\\NET\\", "H\t\\", "", 0},
      // A path that begins with a comment is bad, reported with it.
      {Paths("  ;old, net  ", "C:\\HOLD"), kNone, PathVerdict::kBadNetmail, ";old, net", "C:\\HOLD",
       "", 0},
      {Paths(";a", ";b"), kNone, PathVerdict::kBadNetmail, ";a", ";b", "", 0},
      {Paths("c:\\net", " ;hold"), kNone, PathVerdict::kBadHold, "c:\\net", ";hold", "", 0},
      {Paths("", ";hold"), kNone, PathVerdict::kBadHold, "", ";hold", "", 0},
      {{";a", "b", "KILL", true}, kNone, PathVerdict::kBadNetmail, ";a", "b", "KILL", 0},
      // A path that is empty once its comment is gone has no last character.
      {Paths("", "C:\\HOLD"), error::kIllegalFunctionCall, kGood, "", "", "", 0},
      {Paths("   ", "C:\\HOLD"), error::kIllegalFunctionCall, kGood, "", "", "", 0},
      {Paths("C:\\NET", "  "), error::kIllegalFunctionCall, kGood, "", "", "", 0},
      {Paths("C:\\NET", "  ; "), kNone, PathVerdict::kBadHold, "C:\\NET", ";", "", 0},
      {Paths("C:\\NET", "x ;"), kNone, kGood, "C:\\NET\\", "X\\", "", 0},
  };
  for (const StepsCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "fields \"" << c.fields.netmail.str() << "\" \"" << c.fields.hold.str()
                 << "\" \"" << c.fields.option.str() << "\"");
    Configuration config;
    EXPECT_EQ(ErrorOf([&] { config = ApplyConfigurationSteps(c.fields); }), c.error);
    if (c.error != kNone) continue;
    EXPECT_EQ(config.verdict, c.verdict);
    EXPECT_EQ(config.netmail_path, String(c.netmail));
    EXPECT_EQ(config.hold_path, String(c.hold));
    EXPECT_EQ(config.kill_mode, c.kill_mode);
    if (c.verdict == kGood) {
      EXPECT_EQ(config.option_text, String(c.option));
    }
  }
}

// A path is measured as the run forms it, backslash appended, comment cut
// away, letters upper-cased; the netmail path is measured first.
TEST(ConfigurationStepsTest, PathsTooLongForTheirNamesAreBad) {
  struct Case {
    std::string netmail;
    std::string hold;
    PathVerdict verdict;
  };
  const std::string d66(66, 'd'), d67(67, 'd'), d69(69, 'd'), d70(70, 'd');
  const Case cases[] = {
      {d66, d69, kGood},
      {d66 + "\\", d69 + "\\", kGood},
      {d66 + " ; a comment is not counted", d69 + " ;", kGood},
      {d67, "h", PathVerdict::kNetmailTooLong},
      {d67.substr(1) + "\\\\", "h", PathVerdict::kNetmailTooLong},
      {"n", d70, PathVerdict::kHoldTooLong},
      {d67, d70, PathVerdict::kNetmailTooLong},
      {"  " + d66 + "  ", d69, kGood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netmail + " | " + c.hold);
    Configuration config =
        ApplyConfigurationSteps(ConfigFields{String(c.netmail), String(c.hold), "", false});
    EXPECT_EQ(config.verdict, c.verdict);
    // The report shows the path in the form it was measured in.
    EXPECT_EQ(config.netmail_path.str().back(), '\\');
    EXPECT_EQ(config.hold_path.str().back(), '\\');
    EXPECT_EQ(config.netmail_path.str().find('d'), std::string::npos);
  }
  Configuration long_hold = ApplyConfigurationSteps(ConfigFields{"n", String(d70), "", false});
  EXPECT_EQ(long_hold.hold_path, String(std::string(70, 'D') + "\\"));
}

// The reading order of the run: two fields, and the third only when the
// data goes on.
Configuration ConfigurationOf(const std::string& data, size_t piece) {
  Feeder feeder{data, piece};
  FieldReader reader = ReaderOver(feeder);
  ConfigFields fields;
  fields.netmail = reader.ReadField();
  fields.hold = reader.ReadField();
  if (!reader.DataEnded()) {
    fields.option = reader.ReadField();
    fields.has_option = true;
  }
  return ApplyConfigurationSteps(fields);
}

struct FileCase {
  std::string data;
  int16_t error;
  PathVerdict verdict;
  const char* netmail;
  const char* hold;
  int16_t kill_mode;
};

TEST(ConfigurationStepsTest, WholeFiles) {
  const FileCase cases[] = {
      {"C:\\NET\r\nC:\\HOLD\r\nKILL\r\n", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 1},
      {"c:\\net,c:\\hold,kill\r\n", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 1},
      {"c:\\net\r\nc:\\hold\r\nkill", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 1},
      // A comma inside a comment still splits the line into two fields.
      {"C:\\NET ;old, moved\r\nC:\\HOLD\r\nKILL\r\n", kNone, kGood, "C:\\NET\\", "MOVED\\", 0},
      {"   ; C:\\NET\r\nC:\\HOLD\r\n", kNone, PathVerdict::kBadNetmail, "; C:\\NET", "C:\\HOLD", 0},
      {"\"  ;x\"\r\nC:\\HOLD\r\n", kNone, PathVerdict::kBadNetmail, ";x", "C:\\HOLD", 0},
      {"C:\\NET\r\n;C:\\HOLD\r\nKILL\r\n", kNone, PathVerdict::kBadHold, "C:\\NET", ";C:\\HOLD", 0},
      {"C:\\NET\r\nC:\\HOLD\r\n", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 0},
      {"C:\\NET\r\nC:\\HOLD\r\n\r\n", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 0},
      {"C:\\NET\r\nC:\\HOLD\r\n;KILL\r\n", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 0},
      {"C:\\NET\r\nC:\\HOLD\r\nKILL ;kill them\r\n", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 1},
      {"C:\\NET\r\nC:\\HOLD\r\nKILL them\r\n", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 0},
      {"C:\\NET\r\nC:\\HOLD\r\nKILLALL\r\n", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 0},
      {"C:\\NET\r\nC:\\HOLD\r\n\x1aKILL\r\n", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 0},
      {"A:\r\nB:\r\n", kNone, kGood, "A:\\", "B:\\", 0},
      // As Linux writes it: LF line ends, a byte-order mark before the first line.
      {"C:\\NET\nC:\\HOLD\nKILL\n", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 1},
      {"netmail,hold\n", kNone, kGood, "NETMAIL\\", "HOLD\\", 0},
      {"\xef\xbb\xbfnetmail\r\nhold\r\n", kNone, kGood, "NETMAIL\\", "HOLD\\", 0},
      {"\xef\xbb\xbf;old\nhold\n", kNone, PathVerdict::kBadNetmail, ";old", "hold", 0},
      // Endings with an error.
      {"", error::kInputPastEndOfFile, kGood, "", "", 0},
      {"C:\\NET", error::kInputPastEndOfFile, kGood, "", "", 0},
      {"C:\\NET\r\n", error::kInputPastEndOfFile, kGood, "", "", 0},
      {"\"c:\\net\"\r\n\"c:\\hold\"\r\n", kNone, kGood, "C:\\NET\\", "C:\\HOLD\\", 0},
      {"C:\\NET\r\nC:\\HOLD\r\n   ", error::kInputPastEndOfFile, kGood, "", "", 0},
      {",C:\\HOLD\r\n", error::kIllegalFunctionCall, kGood, "", "", 0},
      {"C:\\NET\r\n  \r\n", error::kIllegalFunctionCall, kGood, "", "", 0},
  };
  for (const FileCase& c : cases) {
    for (size_t piece : kPieceSizes) {
      SCOPED_TRACE(::testing::Message() << "file \"" << c.data << "\", pieces of " << piece);
      Configuration config;
      EXPECT_EQ(ErrorOf([&] { config = ConfigurationOf(c.data, piece); }), c.error);
      if (c.error != kNone) continue;
      EXPECT_EQ(config.verdict, c.verdict);
      EXPECT_EQ(config.netmail_path, String(c.netmail));
      EXPECT_EQ(config.hold_path, String(c.hold));
      EXPECT_EQ(config.kill_mode, c.kill_mode);
    }
  }
}

TEST(ArgumentTest, OnlyAnAAfterLeadingBlanksCounts) {
  const struct {
    const char* tail;
    int16_t is_a;
  } cases[] = {
      {"A", 1},  {"a", 1},   {"   A", 1}, {"A\r", 1}, {"  a\r junk", 1}, {"A ", 0}, {"A B", 0},
      {"/A", 0}, {"\tA", 0}, {"AA", 0},   {"", 0},    {"   ", 0},        {"B", 0},  {"\r A", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArgumentIsA(c.tail), c.is_a) << "tail \"" << c.tail << "\"";
  }
}

}  // namespace
}  // namespace msgshift
