// The words before the command tail: which are options, where the tail
// begins, and what is refused.
#include "main/options.h"

#include <gtest/gtest.h>

namespace msgshift {
namespace {

using Words = std::vector<std::string>;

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
      // The first word that does not begin with "-" ends the options.
      {{"A", "-n"}, false, false, {"A", "-n"}},
      {{"x", "--bogus"}, false, false, {"x", "--bogus"}},
      {{" -n"}, false, false, {" -n"}},
      {{"", "-n"}, false, false, {"", "-n"}},
      // "--" ends them too, and is dropped.
      {{"--", "-A"}, false, false, {"-A"}},
      {{"-n", "--", "--exit-status"}, true, false, {"--exit-status"}},
      {{"--", "--"}, false, false, {"--"}},
      // "/?" is a request only on its own; among other words it is tail.
      {{"/?", "A"}, false, false, {"/?", "A"}},
      {{"--exit-status", "/?"}, false, true, {"/?"}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& word : c.words) joined += "[" + word + "]";
    SCOPED_TRACE(joined);
    CommandLine line = ParseCommandLine(c.words);
    EXPECT_EQ(line.request, CommandRequest::kRun);
    EXPECT_EQ(line.options.dry_run, c.dry_run);
    EXPECT_EQ(line.options.exit_status, c.exit_status);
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
    SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
    EXPECT_EQ(ParseCommandLine(c.words).request, c.request);
  }
}

TEST(OptionsTest, ARefusalNamesTheWordOnOneLineWithAHint) {
  const Words refused[] = {{"-A"},
                           {"--dryrun"},
                           {"-"},
                           {"-N"},
                           {"--dry-run=yes"},
                           {"-n", "--bogus"},
                           {"-nA"},
                           {"--exit-status", "-x", "A"}};
  for (const Words& words : refused) {
    SCOPED_TRACE(words.back());
    CommandLine line = ParseCommandLine(words);
    EXPECT_EQ(line.request, CommandRequest::kRefused);
    EXPECT_EQ(line.refusal.find('\n'), std::string::npos);
    EXPECT_NE(line.refusal.find("see msgshift --help"), std::string::npos) << line.refusal;
    EXPECT_TRUE(line.tail_words.empty());
  }
  EXPECT_EQ(ParseCommandLine({"-A"}).refusal, "unknown option -A; see msgshift --help");
  EXPECT_EQ(ParseCommandLine({"-n", "--help"}).refusal,
            "--help takes no other argument; see msgshift --help");
}

}  // namespace
}  // namespace msgshift
