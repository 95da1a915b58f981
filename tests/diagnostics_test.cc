// What the built program says on standard error, apart from the console
// log: the reason for each way a run goes wrong, and nothing for a run that
// goes right. Standard output stays the specified log byte for byte, and
// --exit-status tells a report from a finish.
#include "main/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include "message_writer.h"
#include "support/child.h"
#include "support/console_text.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using testing::Head;
using testing::kBanner;

using testing::TempDir;

// Takes the place of the one part of a log that varies from run to run, the elapsed time. It
// leaves room for a single digit of seconds, so a run of ten seconds or more is not replaced and
// its case fails.
const std::regex kFinished("\r\nFinished  - elapsed time 00:00:0[0-9]\r\n$");

// One row of the table: a tree to build, then what a run in it must print and return. The log is
// compared whole, standard error line by line as prefixes, so a row can leave out the end of a
// line that depends on the host.
struct DiagnosticCase {
  const char* name;
  // Written to MSGSHIFT.CFG byte for byte. Line ends, quotes, a TAB or a byte-order mark are
  // therefore part of the case, not layout.
  std::string config;
  // Called once netmail, hold and MSGSHIFT.CFG exist, to add what the case needs. It may be null,
  // which leaves both directories empty.
  std::function<void(const TempDir&)> lay;
  std::string out;  // "<finished>" at the end: the closing report.
  // Each line of standard error must begin with one of these, in order;
  // "<dir>" stands for the tree the run works in, as the host names it.
  std::vector<std::string> err;
  // In the table 0 goes with a finished run or an empty netmail directory, even when something was
  // noted on standard error. 3 goes with a netmail directory that is missing or no directory, and
  // 1 with a bad path, a failed copy or an unexpected error.
  int exit_status;  // With --exit-status.
};

// Stores one message at `name`, a path relative to the tree. The name goes into the body, so two
// messages differ in their text. A `length` other than the default serves the case of a file cut
// to 189 bytes, one short of a header. The ASSERT leaves only this helper: after a failed write
// the caller still goes on.
void Message(const TempDir& tree, const std::string& name, unsigned attribute = 4,
             long length = -1) {
  msgwrite::MessageFields fields;
  fields.attribute = attribute;
  fields.length = length;
  fields.body = "Text of " + name;
  ASSERT_TRUE(msgwrite::WriteFile(tree / name, msgwrite::StoredMessage(fields)));
}

// Has the signature of `lay`, so a row can name it directly. The number 5 is what the expected
// logs repeat, as in "Moving #5 to HOLD\1.MSG": the empty hold directory gives the message number
// 1.
void OneMessage(const TempDir& tree) {
  Message(tree, "netmail/5.msg");
}

// Splits at LF and drops it. Text that stops without a line end is kept and marked: "a\nb" gives
// "a" and "b<no line end>", which an expected text ending in "b\n" cannot match. Empty text gives
// no lines, which is what a silent run must produce.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // `end` is set in the loop condition and lives only as long as the loop. `start` outlives it and
  // then points just behind the last LF, where an unfinished line would begin.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
  return lines;
}

TEST(DiagnosticsTest, EachTroubleIsToldOnStandardErrorWithTheLogUnchanged) {
  const std::string head = Head("NETMAIL\\");
  // Seventy letters. The log shows the path with a backslash added, which makes 71 characters, one
  // more than the limit of 70 that the message names.
  const std::string hold71(70, 'h');
  const DiagnosticCase cases[] = {
      {"a normal run",
       "netmail\r\nhold\r\n",
       OneMessage,
       head + "\r\nMoving #5 to HOLD\\1.MSG\r\n<finished>",
       {},
       0},
      {"an empty netmail directory",
       "netmail\r\nhold\r\n",
       nullptr,
       head + "\r\n\a** No Files **\r\n\r\n",
       {},
       0},
      {"a netmail directory that does not exist",
       "nowhere\r\nhold\r\n",
       nullptr,
       Head("NOWHERE\\") + "\r\n\a** No Files **\r\n\r\n",
       {"msgshift: the netmail directory NOWHERE\\ (\"<dir>/NOWHERE\") does not exist\n"},
       3},
      {"a hold directory that does not exist, in KILL mode",
       "netmail\r\nnohold\r\nkill\r\n",
       OneMessage,
       head + "Deleting Message #5\r\n<finished>",
       {"msgshift: the hold directory NOHOLD\\ (\"<dir>/NOHOLD\") does not exist\n"},
       0},
      {"a copy that fails",
       "netmail\r\nnohold\r\n",
       OneMessage,
       head + "\r\nMoving #5 to NOHOLD\\1.MSG\r\n\r\nError copying NETMAIL\\5.MSG to "
              "NOHOLD\\1.MSG\r\n",
       {"msgshift: the hold directory NOHOLD\\ (\"<dir>/NOHOLD\") does not exist\n",
        "msgshift: cannot copy NETMAIL\\5.MSG (\"<dir>/netmail/5.msg\") to NOHOLD\\1.MSG "
        "(\"<dir>/NOHOLD/1.msg\"): the hold directory NOHOLD\\ (\"<dir>/NOHOLD\") does not "
        "exist; the message stays where it is\n"},
       1},
      {"a bad netmail path",
       "  ; old netmail\r\nhold\r\n",
       OneMessage,
       "\r\nBad netmail path: ; old netmail\r\n",
       {"msgshift: the netmail path in MSGSHIFT.CFG begins with ';' (a comment); nothing done"},
       1},
      {"a hold path too long",
       "netmail\r\n" + hold71 + "\r\n",
       OneMessage,
       "\r\nBad hold path: " + std::string(70, 'H') + "\\\r\n",
       {"msgshift: the hold path " + std::string(70, 'H') + "\\ (\"<dir>/" + std::string(70, 'H') +
        "\") is 71 characters long, more than 70; nothing done\n"},
       1},
      {"a configuration of one line",
       "netmail\r\n",
       OneMessage,
       "\r\n Unexpected Error  62 at  2\r\n\r\n",
       {"msgshift: unexpected error 62 (Input past end of file) at 2"},
       1},
      {"a configuration with LF line ends",
       "netmail\nhold\n",
       OneMessage,
       head + "\r\nMoving #5 to HOLD\\1.MSG\r\n<finished>",
       {"msgshift: MSGSHIFT.CFG has LF line ends (as Linux writes them); read as line ends\n"},
       0},
      {"one line of two fields with a LF line end",
       "netmail,hold\n",
       OneMessage,
       head + "\r\nMoving #5 to HOLD\\1.MSG\r\n<finished>",
       {"msgshift: MSGSHIFT.CFG has LF line ends (as Linux writes them); read as line ends\n"},
       0},
      {"a configuration with a byte-order mark",
       "\xef\xbb\xbfnetmail\r\nhold\r\n",
       OneMessage,
       head + "\r\nMoving #5 to HOLD\\1.MSG\r\n<finished>",
       {"msgshift: MSGSHIFT.CFG begins with a UTF-8 byte-order mark; it is passed over, no part "
        "of the netmail path\n"},
       0},
      {"both paths quoted, each on its own line",
       "\"netmail\"\r\n\"hold\"\r\n",
       OneMessage,
       head + "\r\nMoving #5 to HOLD\\1.MSG\r\n<finished>",
       {},
       0},
      {"a netmail path with a trailing TAB",
       "netmail\t\nhold\n",
       OneMessage,
       Head("NETMAIL\t\\") + "\r\n\a** No Files **\r\n\r\n",
       {"msgshift: MSGSHIFT.CFG has LF line ends",
        "msgshift: the netmail directory NETMAIL<09>\\ (\"<dir>/NETMAIL\\t\") does not exist\n"},
       3},
      {"a netmail directory that is a regular file",
       "netfile\r\nhold\r\n",
       [](const TempDir& tree) { ASSERT_TRUE(msgwrite::WriteFile(tree / "netfile", "")); },
       Head("NETFILE\\") + "\r\n\a** No Files **\r\n\r\n",
       {"msgshift: the netmail directory NETFILE\\ (\"<dir>/netfile\") is not a directory\n"},
       3},
      {"a hold directory that is a regular file, in KILL mode",
       "netmail\r\nholdfile\r\nKILL\r\n",
       [](const TempDir& tree) {
         // The message must be there for the run to have something to delete. With KILL nothing is
         // copied, so the unusable hold directory is only reported and the exit status stays 0.
         OneMessage(tree);
         ASSERT_TRUE(msgwrite::WriteFile(tree / "holdfile", ""));
       },
       head + "Deleting Message #5\r\n<finished>",
       {"msgshift: the hold directory HOLDFILE\\ (\"<dir>/holdfile\") is not a directory\n"},
       0},
      {"a hold directory that two spellings make ambiguous",
       "netmail\r\ntwo\r\nKILL\r\n",
       [](const TempDir& tree) {
         OneMessage(tree);
         // The path is looked up as TWO. Neither entry is spelled so and both equal it ignoring
         // case, hence no winner. This needs a file system that tells the two names apart.
         std::filesystem::create_directory(tree / "Two");
         std::filesystem::create_directory(tree / "two");
       },
       head + "Deleting Message #5\r\n<finished>",
       {"msgshift: the hold directory TWO\\ (\"<dir>/TWO\") is not found: two entries in "
        "\"<dir>\" differ only in case (\""},
       0},
      {"both hold/ and HOLD/ there, and the configuration says hold",
       "netmail\r\nhold\r\n",
       [](const TempDir& tree) {
         OneMessage(tree);
         // The loop below has already made hold, so now both spellings exist. Unlike Two and two
         // above, one of them is exactly the upper-cased path, and that one is used.
         std::filesystem::create_directory(tree / "HOLD");
       },
       head + "\r\nMoving #5 to HOLD\\1.MSG\r\n<finished>",
       {"msgshift: the hold directory hold\\ of MSGSHIFT.CFG is \"<dir>/HOLD\", spelled "
        "otherwise; \"<dir>/hold\" is there too and is not used (an entry spelled as the "
        "upper-cased path wins, else the one equal to it ignoring case)\n"},
       0},
      {"a hold directory found under another case",
       "netmail\r\nHold\r\n",
       OneMessage,
       head + "\r\nMoving #5 to HOLD\\1.MSG\r\n<finished>",
       {"msgshift: the hold directory Hold\\ of MSGSHIFT.CFG is \"<dir>/hold\", spelled "
        "otherwise (an entry"},
       0},
      {"a third field that is not KILL",
       "netmail\r\nhold\r\nDELETE\r\n",
       OneMessage,
       head + "\r\nMoving #5 to HOLD\\1.MSG\r\n<finished>",
       {"msgshift: the third field of MSGSHIFT.CFG, DELETE, is not KILL; an ordinary move\n"},
       0},
      {"a third field that is a comment",
       "netmail\r\nhold\r\n;KILL for a cleaner\r\n",
       OneMessage,
       head + "\r\nMoving #5 to HOLD\\1.MSG\r\n<finished>",
       {},
       0},
      {"a first line that begins with #",
       "# paths\r\nnetmail\r\nhold\r\n",
       OneMessage,
       Head("# PATHS\\") + "\r\n\a** No Files **\r\n\r\n",
       {"msgshift: the netmail path in MSGSHIFT.CFG begins with '#', which starts no comment: # "
        "paths\n",
        "msgshift: the third field of MSGSHIFT.CFG, hold, is not KILL; an ordinary move\n",
        "msgshift: the netmail directory # PATHS\\ (\"<dir>/# PATHS\") does not exist\n"},
       3},
      {"a message that cannot be opened for writing",
       "netmail\r\nhold\r\n",
       [](const TempDir& tree) {
         Message(tree, "netmail/6.msg");
         // The mode is changed after the write, since the helper has to create the file first. The
         // expected line stops at the colon, leaving the host's reason unchecked.
         chmod((tree / "netmail/6.msg").c_str(), 0444);
       },
       head + "<finished>",
       {"msgshift: NETMAIL\\6.MSG (\"<dir>/netmail/6.msg\") left in place: it cannot be opened "
        "for reading and writing: "},
       0},
      {"a message shorter than its header",
       "netmail\r\nhold\r\n",
       [](const TempDir& tree) { Message(tree, "netmail/4.msg", 4, 189); },
       head + "<finished>",
       {"msgshift: NETMAIL\\4.MSG (\"<dir>/netmail/4.msg\") left in place: it is shorter than a "
        "message header (190 bytes)\n"},
       0},
  };
  for (const DiagnosticCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, removed from the influence of earlier ones: files moved or deleted
    // by one run cannot reach the next, and the rows may stand in any order.
    TempDir tree;
    // Made for every row, also those whose configuration names something else. The missing
    // directories of the table are missing because names such as nowhere and nohold are never
    // created.
    for (const char* dir : {"netmail", "hold"}) std::filesystem::create_directory(tree / dir);
    ASSERT_TRUE(msgwrite::WriteFile(tree / "MSGSHIFT.CFG", c.config));
    // Calling an empty std::function would throw, so rows with nullptr are passed over.
    if (c.lay) c.lay(tree);
    testing::RunResult result = testing::RunMsgshift(tree.path(), {"--exit-status"});
    std::string out = result.out;
    // The time is masked only where a closing report is expected. In the other rows a report that
    // appears by mistake stays in the text and fails the comparison.
    if (c.out.ends_with("<finished>")) {
      out = std::regex_replace(out, kFinished, "<finished>");
    }
    EXPECT_EQ(out, c.out);
    std::vector<std::string> lines = Lines(result.err);
    // Must be an ASSERT: the loop below indexes `c.err` by the lines found. It also catches
    // surplus lines, which the prefix comparison alone would not see.
    ASSERT_EQ(lines.size(), c.err.size()) << result.err;
    const std::string here = std::filesystem::canonical(tree.path()).string();
    for (size_t i = 0; i < lines.size(); ++i) {
      // Replaces each "<dir>" in the text, as one line may name the tree more than once; the
      // failed copy does so three times.
      std::string expected = std::regex_replace(c.err[i], std::regex("<dir>"), here);
      // The LF that Lines cut off is put back. An expected text that ends in LF must then equal
      // the whole line, while one without it, such as "unexpected error 62 (Input past end of
      // file) at 2", may be followed by more.
      EXPECT_TRUE((lines[i] + "\n").starts_with(expected)) << lines[i] << "\nnot\n" << expected;
    }
    EXPECT_EQ(result.exit_code, c.exit_status);
  }
}

// The case the sysop meets first: the file is not where the run is started.
TEST(DiagnosticsTest, AMissingConfigurationNamesTheWorkingDirectory) {
  TempDir tree;
  testing::RunResult result = testing::RunMsgshift(tree.path(), {"--exit-status"});
  EXPECT_EQ(result.out, Head("") + "\r\n\a** No Files **\r\n\r\n");
  std::string here = std::filesystem::canonical(tree.path()).string();
  EXPECT_EQ(result.err, "msgshift: no MSGSHIFT.CFG in \"" + here +
                            "\": the netmail and hold directories are that directory\n");
  // Distinct from the 3 of a configured netmail directory that does not exist, though both logs
  // end in "No Files".
  EXPECT_EQ(result.exit_code, 4);
}

// The host's own reason, in the words of strerror, where a system call
// failed: a message in a netmail directory that the run may not change is
// not deleted in KILL mode. Run as another user, since root may.
TEST(DiagnosticsTest, AFailedDeleteSaysWhichFileAndWhy) {
  constexpr uid_t kNobody = 65534;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run msgshift as another user";
  TempDir tree;
  for (const char* dir : {"netmail", "hold"}) std::filesystem::create_directory(tree / dir);
  ASSERT_TRUE(msgwrite::WriteFile(tree / "MSGSHIFT.CFG", "netmail\r\nhold\r\nKILL\r\n"));
  OneMessage(tree);
  // The other user has to get into the tree to read the configuration, but gains no right to write
  // there.
  ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
  // The message belongs to the other user, the directory around it still to root. The run can thus
  // open the file for writing, yet not remove it, because a delete needs write permission on the
  // directory.
  ASSERT_EQ(chown((tree / "netmail/5.msg").c_str(), kNobody, kNobody), 0);
  testing::RunOptions options;
  options.args = {"--exit-status"};
  options.uid = kNobody;
  testing::RunResult result = testing::RunProgram(tree.path(), options);
  EXPECT_EQ(result.out,
            Head("NETMAIL\\") + "Deleting Message #5\r\n\r\nError deleting NETMAIL\\5.MSG\r\n");
  std::string here = std::filesystem::canonical(tree.path()).string();
  // The host's words: the call, the name, and strerror.
  EXPECT_TRUE(result.err.starts_with("msgshift: cannot delete NETMAIL\\5.MSG (\"" + here +
                                     "/netmail/5.msg\"): "))
      << result.err;
  EXPECT_TRUE(
      result.err.ends_with(" in netmail: Permission denied; the message stays where it is\n"))
      << result.err;
  // One LF means one line: the failure is told once, with nothing else beside it.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(std::filesystem::exists(tree / "netmail/5.msg"));
}

// The words themselves, where a case through the program would need a
// host that misbehaves on demand.
TEST(DiagnosticWordsTest, SpellingsOptionsAndReadOnlyFileSystems) {
  // Pairs of a path as configured and the host path found for it. A drive letter, the kind of
  // slash, doubled slashes and "." parts do not count as a difference, but case does:
  // "c:\VAR\ftn\hold\" differs from "/var/ftn/hold" by VAR alone. A relative path is held against
  // the end of the host path.
  const struct {
    const char* written;
    const char* found;
    bool otherwise;
  } spellings[] = {
      {"hold\\", "/x/hold", false},
      {"hold\\", "/x/HOLD", true},
      {"Hold\\", "/x/hold", true},
      {"C:\\var\\ftn\\hold\\", "/var/ftn/hold", false},
      {"c:\\VAR\\ftn\\hold\\", "/var/ftn/hold", true},
      {".\\hold\\.\\", "/x/hold", false},
      {"..\\hold\\", "/x/../hold", false},
      {"/var//hold/\\", "/var/hold", false},
  };
  for (const auto& c : spellings) {
    EXPECT_EQ(SpelledOtherwise(c.written, c.found), c.otherwise) << c.written << " " << c.found;
  }
  // The note quotes the second argument, the field as written, without its outer blanks and in its
  // own case.
  EXPECT_EQ(OptionNote("DELETE", " delete "),
            "the third field of MSGSHIFT.CFG, delete, is not KILL; an ordinary move");
  // A TAB is not trimmed like a blank, so this field is not KILL. The note shows it as <09>, since
  // it would be invisible otherwise.
  EXPECT_EQ(OptionNote("\tKILL", "\tkill"),
            "the third field of MSGSHIFT.CFG, <09>kill, is not KILL; an ordinary move");
  // What follows the semicolon is a comment and does not keep the field from being KILL.
  EXPECT_EQ(OptionNote("KILL", "kill ; delete them"), "");
  EXPECT_EQ(OptionNote("", ""), "");
  EXPECT_EQ(OptionNote("XYZ", " ;KILL"), "") << "a KILL put out of use is no typo";

  // The second argument is the host's reason. For a path not found it replaces the standard words;
  // for access denied, below, it is added to them, and "access denied" stands in when it is empty.
  EXPECT_EQ(DirectoryTrouble(dos::kPathNotFound, ""), "does not exist");
  EXPECT_EQ(DirectoryTrouble(dos::kPathNotFound, "is not a directory"), "is not a directory");
  EXPECT_EQ(DirectoryTrouble(dos::kAccessDenied, "faccessat hold: Permission denied"),
            "cannot be read: faccessat hold: Permission denied");
  EXPECT_EQ(DirectoryTrouble(dos::kAccessDenied, ""), "cannot be read: access denied");

  // Error 70 has two wordings, told apart by the reason: this one speaks of a read-only file
  // system, while the same number and place with no reason give the general line below.
  EXPECT_EQ(UnexpectedErrorLine(70, 2, "openat 5.msg in netmail: Read-only file system"),
            "the file system is read-only: openat 5.msg in netmail: Read-only file system; the "
            "run ends with error 70 at 2 (a write-protected disk)");
  EXPECT_EQ(UnexpectedErrorLine(70, 2, ""), "unexpected error 70 (Permission denied) at 2");
  EXPECT_EQ(UnexpectedErrorLine(57, 1090, "read 5.msg: Input/output error"),
            "unexpected error 57 (Device I/O error) at 1090: read 5.msg: Input/output error");
}

}  // namespace
}  // namespace msgshift
