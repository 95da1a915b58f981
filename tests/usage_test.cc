// The usage text and version line: what they say agrees with the manual
// page, and asking for them never starts a run.
#include "main/usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>

#include "message_writer.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tree_picture.h"

namespace msgshift {
namespace {

using testing::ReadWhole;
using testing::RunMsgshift;
using testing::TempDir;

const std::string kManPage = std::string(MSGSHIFT_DOCS_DIR) + "/msgshift.1";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The words of a macro line, double quotes grouping, escapes resolved.
std::vector<std::string> MacroArguments(const std::string& rest) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\\' && i + 1 < rest.size()) {
      char e = rest[++i];
      if (e == '-') word += '-';
      if (e == 'e') word += '\\';
      if (e == ' ') word += ' ';
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// What one line of the page puts on the output line: .B and .I join their
// words with blanks, the alternating-font macros (.BR, .RB, ...) join them
// directly, as the page renders.
std::string RenderedText(const std::string& line) {
  if (line.empty() || line[0] != '.') return MacroArguments(line).empty() ? "" : line;
  size_t space = line.find(' ');
  std::string macro = line.substr(1, space == std::string::npos ? line.npos : space - 1);
  std::vector<std::string> words =
      MacroArguments(space == std::string::npos ? "" : line.substr(space + 1));
  std::string text;
  bool alternating = macro.size() == 2;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0 && !alternating) text += ' ';
    text += words[i];
  }
  return text;
}

// The SYNOPSIS section of the page as the lines it renders to; .br ends one.
std::vector<std::string> ManSynopsis(const std::string& page) {
  std::vector<std::string> synopsis;
  bool inside = false;
  std::string current;
  for (const std::string& line : Lines(page)) {
    if (line.rfind(".SH", 0) == 0) {
      if (inside) break;
      inside = line == ".SH SYNOPSIS";
      continue;
    }
    if (!inside) continue;
    if (line == ".br") {
      synopsis.push_back(current);
      current.clear();
      continue;
    }
    std::string text = RenderedText(line);
    if (!current.empty() && !text.empty()) current += ' ';
    current += text;
  }
  if (!current.empty()) synopsis.push_back(current);
  return synopsis;
}

// The usage text's synopsis: its lines up to the first empty one, without the
// "usage:" in front and the indentation under it.
std::vector<std::string> UsageSynopsis(std::string_view usage) {
  std::vector<std::string> synopsis;
  for (std::string line : Lines(std::string(usage))) {
    if (line.empty()) break;
    if (line.rfind("usage:", 0) == 0) line.erase(0, 6);
    line.erase(0, line.find_first_not_of(' '));
    synopsis.push_back(line);
  }
  return synopsis;
}

TEST(UsageTest, ManPageAgreesWithTheUsageTextAndVersionLine) {
  std::string page = ReadWhole(kManPage);
  ASSERT_FALSE(page.empty()) << kManPage;

  std::vector<std::string> usage = UsageSynopsis(UsageText());
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0], "msgshift [-n] [--exit-status] [--quiet] [-C DIR] [--log FILE] [--] [A]");
  EXPECT_EQ(ManSynopsis(page), usage);

  EXPECT_EQ(VersionLine(), "msgshift " MSGSHIFT_PROJECT_VERSION);
  std::vector<std::string> header = MacroArguments(Lines(page).at(0).substr(4));
  ASSERT_GE(header.size(), 4u) << Lines(page).at(0);
  EXPECT_EQ(header[3], VersionLine()) << "the .TH line names another version";
}

TEST(UsageTest, OnlyTheExactTailAsksForText) {
  struct Case {
    const char* tail;
    TailRequest request;
  };
  const Case cases[] = {
      {"--help", TailRequest::kUsage},   {"-h", TailRequest::kUsage},
      {"/?", TailRequest::kUsage},       {"--version", TailRequest::kVersion},
      {"", TailRequest::kRun},           {"A", TailRequest::kRun},
      {"-H", TailRequest::kRun},         {"--HELP", TailRequest::kRun},
      {"--help x", TailRequest::kRun},   {" --help", TailRequest::kRun},
      {"--version ", TailRequest::kRun}, {"/? A", TailRequest::kRun},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestOf(c.tail), c.request) << '"' << c.tail << '"';
}

TEST(UsageTest, JoinsTheArgumentsWithSingleBlanks) {
  char program[] = "msgshift", help[] = "--help", x[] = "x", empty[] = "";
  char* argv[] = {program, help, x, empty, nullptr};
  EXPECT_EQ(JoinedTail(1, argv), "");
  EXPECT_EQ(JoinedTail(2, argv), "--help");
  EXPECT_EQ(JoinedTail(4, argv), "--help x ");
}

// A directory ready for a run: MSGSHIFT.CFG, netmail/1.msg received and an
// empty hold/. Every file's access time is put far back, so that reading a
// file shows in its access time as well.
class Scene {
 public:
  Scene() {
    std::filesystem::create_directory(dir_ / "netmail");
    std::filesystem::create_directory(dir_ / "hold");
    msgwrite::MessageFields fields;
    fields.attribute = msgwrite::kReceived;
    fields.body = "A received message.";
    message_ = msgwrite::StoredMessage(fields);
    EXPECT_TRUE(msgwrite::WriteFile(dir_ / "MSGSHIFT.CFG", config_));
    EXPECT_TRUE(msgwrite::WriteFile(dir_ / "netmail/1.msg", message_));
    for (const char* file : {"MSGSHIFT.CFG", "netmail/1.msg"}) {
      EXPECT_TRUE(testing::AgeAccessTime(dir_ / file));
    }
  }

  testing::TreePicture Picture() const { return testing::PictureOf(dir_.path()); }

  const TempDir& dir() const { return dir_; }
  const std::string& message() const { return message_; }
  const std::string& config() const { return config_; }

 private:
  TempDir dir_;
  std::string message_;
  std::string config_ = "netmail\r\nhold\r\n";
};

TEST(UsageTest, HelpAndVersionTailsPrintTextAndTouchNothing) {
  const std::string version = std::string(VersionLine()) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--help"}, std::string(UsageText())},
      {{"-h"}, std::string(UsageText())},
      {{"/?"}, std::string(UsageText())},
      {{"--version"}, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Scene scene;
    auto before = scene.Picture();
    testing::RunResult result = RunMsgshift(scene.dir().path(), c.args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(scene.Picture(), before);
    EXPECT_EQ(ReadWhole(scene.dir() / "netmail/1.msg"), scene.message());
    EXPECT_EQ(ReadWhole(scene.dir() / "MSGSHIFT.CFG"), scene.config());
  }
}

TEST(UsageTest, AnyOtherTailRunsAsUsual) {
  const std::vector<std::string> tails[] = {
      {"/?", ""}, {" -h"}, {"/?", "A"}, {"x", "-help"}, {"--", "-h"}, {"--exit-status", "/?"},
  };
  for (const auto& args : tails) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Scene scene;
    testing::RunResult result = RunMsgshift(scene.dir().path(), args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.rfind("MSGSHIFT 1.1 - ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\r\nMoving #1 to HOLD\\1.MSG\r\n"), std::string::npos) << result.out;
    EXPECT_EQ(ReadWhole(scene.dir() / "hold/1.msg"), scene.message());
    EXPECT_FALSE(std::filesystem::exists(scene.dir() / "netmail/1.msg"));
  }
}

// A word that begins with "-" and is no option, or a help or version word
// among others: one line on standard error, status 2, and not even
// MSGSHIFT.CFG is read (its access time would show it).
TEST(UsageTest, AnUnknownOptionIsRefusedAndNothingIsRead) {
  const std::vector<std::string> refused[] = {
      {"-A"},
      {"--dryrun"},
      {"-H"},
      {"--HELP"},
      {"-"},
      {"-nA"},
      {"-n", "--bogus"},
      {"--help", "x"},
      {"x", "--help"},
      {"--version", "--help"},
      {"-n", "-h"},
      {"--exit-status", "-A", "A"},
  };
  for (const auto& args : refused) {
    std::string joined;
    for (const std::string& word : args) joined += word + " ";
    SCOPED_TRACE(joined);
    Scene scene;
    auto before = scene.Picture();
    testing::RunResult result = RunMsgshift(scene.dir().path(), args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("msgshift: ")) << result.err;
    EXPECT_NE(result.err.find("msgshift --help"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n"));
    EXPECT_EQ(scene.Picture(), before);
  }
}

}  // namespace
}  // namespace msgshift
