// The words before the command tail: which are options, where the tail
// begins, what is refused, and which tails mean nothing to the run.
#include "main/options.h"

#include <gtest/gtest.h>

namespace msgshift {
namespace {

using Words = std::vector<std::string>;

std::string Shown(const Words& words) {
  std::string joined;
  for (const std::string& word : words) joined += "[" + word + "]";
  return joined;
}

TEST(OptionsTest, OptionsComeFirstAndTheRestIsTheCommandTail) {
  struct Case {
    Words words;
    bool dry_run;
    bool exit_status;
    Words tail;
  };
  const Case cases[] = {
      {{}, false, false, {}},
      {{"A"}, false, false, {"A"}},
      {{"-n"}, true, false, {}},
      {{"--dry-run", "A"}, true, false, {"A"}},
      {{"--exit-status", "-n", "a"}, true, true, {"a"}},
      {{"-n", "-n"}, true, false, {}},
      // The first word that does not begin with "-" ends the options; a
      // word after it that is no option of the program stays in the tail.
      {{"x", "--bogus"}, false, false, {"x", "--bogus"}},
      {{"A", "-N"}, false, false, {"A", "-N"}},
      {{"A", "--dry-run=yes"}, false, false, {"A", "--dry-run=yes"}},
      {{" -n"}, false, false, {" -n"}},
      {{"A", " -n"}, false, false, {"A", " -n"}},
      // "--" ends them too, and is dropped; after it nothing is an option.
      {{"--", "-A"}, false, false, {"-A"}},
      {{"-n", "--", "--exit-status"}, true, false, {"--exit-status"}},
      {{"--", "A", "-n"}, false, false, {"A", "-n"}},
      {{"--", "--"}, false, false, {"--"}},
      // "/?" is a request only on its own; among other words it is tail.
      {{"/?", "A"}, false, false, {"/?", "A"}},
      {{"A", "/?"}, false, false, {"A", "/?"}},
      {{"--exit-status", "/?"}, false, true, {"/?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.words));
    CommandLine line = ParseCommandLine(c.words);
    EXPECT_EQ(line.request, CommandRequest::kRun) << line.refusal;
    EXPECT_EQ(line.options.dry_run, c.dry_run);
    EXPECT_EQ(line.options.exit_status, c.exit_status);
    EXPECT_EQ(line.tail_words, c.tail);
  }
}

TEST(OptionsTest, DirectoryLogAndQuietTakeTheirValuesInEveryForm) {
  struct Case {
    Words words;
    Words directories;
    std::string log_file;
    bool quiet;
    Words tail;
  };
  const Case cases[] = {
      {{"-C", "/etc/ftn"}, {"/etc/ftn"}, "", false, {}},
      {{"--directory=/etc/ftn", "A"}, {"/etc/ftn"}, "", false, {"A"}},
      {{"--directory", "/etc/ftn"}, {"/etc/ftn"}, "", false, {}},
      // Each -C from the one before, as make and tar take them.
      {{"-C", "/var", "-C", "spool"}, {"/var", "spool"}, "", false, {}},
      // The value is the next word, whatever it begins with.
      {{"-C", "-n"}, {"-n"}, "", false, {}},
      {{"-C", "A"}, {"A"}, "", false, {}},
      {{"--log", "/var/log/ftn/msgshift.log"}, {}, "/var/log/ftn/msgshift.log", false, {}},
      {{"--log=x.log", "--log", "y.log"}, {}, "y.log", false, {}},
      {{"--quiet", "-C", "d", "--log=l", "a"}, {"d"}, "l", true, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.words));
    CommandLine line = ParseCommandLine(c.words);
    EXPECT_EQ(line.request, CommandRequest::kRun) << line.refusal;
    EXPECT_EQ(line.options.directories, c.directories);
    EXPECT_EQ(line.options.log_file, c.log_file);
    EXPECT_EQ(line.options.quiet, c.quiet);
    EXPECT_EQ(line.tail_words, c.tail);
  }
}

TEST(OptionsTest, HelpAndVersionAreRequestsOnlyAsTheOnlyWord) {
  struct Case {
    Words words;
    CommandRequest request;
  };
  const Case cases[] = {
      {{"--help"}, CommandRequest::kUsage},
      {{"-h"}, CommandRequest::kUsage},
      {{"/?"}, CommandRequest::kUsage},
      {{"--version"}, CommandRequest::kVersion},
      {{"--help", "x"}, CommandRequest::kRefused},
      {{"-n", "--help"}, CommandRequest::kRefused},
      {{"--version", "-n"}, CommandRequest::kRefused},
      {{"-n", "/?"}, CommandRequest::kRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.words));
    EXPECT_EQ(ParseCommandLine(c.words).request, c.request);
  }
}

TEST(OptionsTest, ARefusalNamesTheWordOnOneLineWithAHint) {
  struct Case {
    Words words;
    std::string refusal;  // Without the hint.
  };
  const Case cases[] = {
      {{"-A"}, "unknown option -A"},
      {{"--dryrun"}, "unknown option --dryrun"},
      {{"-"}, "unknown option -"},
      {{"-N"}, "unknown option -N"},
      {{"--dry-run=yes"}, "unknown option --dry-run=yes"},
      {{"-n", "--bogus"}, "unknown option --bogus"},
      {{"-nA"}, "unknown option -nA"},
      {{"--config", "x"}, "unknown option --config"},
      {{"--exit-status", "-x", "A"}, "unknown option -x"},
      {{"-n", "--help"}, "--help takes no other argument"},
      // A valued option without its value.
      {{"-C"}, "-C needs a directory"},
      {{"-C", ""}, "-C needs a directory"},
      {{"--directory="}, "--directory needs a directory"},
      {{"--directory"}, "--directory needs a directory"},
      {{"--log"}, "--log needs a file"},
      {{"--log="}, "--log needs a file"},
      // An option of the program after the tail has begun: it would
      // silently be part of the tail.
      {{"A", "--dry-run"}, "--dry-run after the command tail \"A\": options go before A"},
      {{"A", "-n"}, "-n after the command tail \"A\": options go before A"},
      {{"a", "--exit-status"}, "--exit-status after the command tail \"a\": options go before A"},
      {{"-n", "A", "x", "--quiet"}, "--quiet after the command tail \"A x\": options go before A"},
      {{"", "-n"}, "-n after the command tail \"\": options go before A"},
      {{"A", "-C", "/etc/ftn"}, "-C after the command tail \"A\": options go before A"},
      {{"A", "--directory=/etc"},
       "--directory=/etc after the command tail \"A\": options go before A"},
      {{"A", "--log", "f"}, "--log after the command tail \"A\": options go before A"},
      {{"A", "--log=f"}, "--log=f after the command tail \"A\": options go before A"},
      {{"A", "--help"}, "--help after the command tail \"A\": options go before A"},
      {{"A", "-h"}, "-h after the command tail \"A\": options go before A"},
      {{"A", "--version"}, "--version after the command tail \"A\": options go before A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.words));
    CommandLine line = ParseCommandLine(c.words);
    EXPECT_EQ(line.request, CommandRequest::kRefused);
    EXPECT_EQ(line.refusal, c.refusal + "; see msgshift --help");
    EXPECT_TRUE(line.tail_words.empty());
  }
}

TEST(OptionsTest, OnlyATailWithoutAMeaningGetsANote) {
  for (const char* meant : {"", "   ", "A", "a", "  A", "/?", "A\r"}) {
    EXPECT_EQ(IgnoredTailNote(meant), std::nullopt) << '"' << meant << '"';
  }
  for (const char* ignored : {"x", "A ", "AA", "A x", "/etc/ftn/MSGSHIFT.CFG", "/? ", "-- "}) {
    std::optional<std::string> note = IgnoredTailNote(ignored);
    ASSERT_TRUE(note.has_value()) << '"' << ignored << '"';
    EXPECT_NE(note->find(std::string("\"") + ignored + "\" is ignored"), std::string::npos)
        << *note;
  }
  // One line, whatever the tail holds.
  EXPECT_EQ(IgnoredTailNote("x\ny")->find('\n'), std::string::npos);
  EXPECT_NE(IgnoredTailNote("x\ny")->find("\"x\\x0Ay\""), std::string::npos);
}

}  // namespace
}  // namespace msgshift
