// The built program run in temporary directories: its console output byte
// for byte, and the files it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "message_writer.h"
#include "support/child.h"
#include "support/console_text.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using testing::Head;
using testing::kBanner;

using testing::HostOrder;
using testing::ReadWhole;
using testing::RunMsgshift;
using testing::TempDir;

// The closing report, with the elapsed time of a run that takes under ten
// seconds.
const std::regex kFinished("\r\nFinished  - elapsed time 00:00:0[0-9]\r\n$");

// Cuts the closing report off, as its time differs from run to run. Where it is missing, or shows
// ten seconds or more, a marker is appended instead, so that a comparison with the expected text
// fails and does not pass by accident.
std::string WithoutFinished(const std::string& out) {
  std::smatch match;
  if (!std::regex_search(out, match, kFinished)) return out + "<no closing report>";
  return out.substr(0, match.position(0));
}

timespec Stamp(long seconds, long nanoseconds) {
  return timespec{seconds, nanoseconds};
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "netmail");
    std::filesystem::create_directory(dir_ / "hold");
  }

  // Writes a message and remembers its bytes and time for later checks.
  std::string Message(const std::string& relative, unsigned attribute,
                      msgwrite::MessageFields fields = {}) {
    fields.attribute = attribute;
    // The default text names the file, so messages differ in their bytes and a later comparison
    // can tell which one ended up where. A caller that sets a body or a body size keeps its own.
    if (fields.body.empty() && fields.body_size < 0) fields.body = "Text of " + relative;
    std::string bytes = msgwrite::StoredMessage(fields);
    timespec mtime = Stamp(1700000000 + static_cast<long>(messages_.size()) * 7, 123456789);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(msgwrite::WriteFile(dir_ / relative, bytes, &mtime));
    return bytes;
  }

  void Config(const std::string& text) {
    // A failure here returns from this helper only; the test that called it goes on.
    ASSERT_TRUE(msgwrite::WriteFile(dir_ / "MSGSHIFT.CFG", text));
  }

  testing::RunResult Run(std::vector<std::string> args = {}) {
    return RunMsgshift(dir_.path(), args);
  }

  bool Exists(const std::string& relative) {
    // symlink_status does not follow a link, so a link whose target is gone still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(dir_ / relative));
  }

  std::set<std::string> Names(const std::string& relative) {
    std::set<std::string> names;
    for (const std::string& name : HostOrder(dir_ / relative)) names.insert(name);
    return names;
  }

  // Nanoseconds in one number: 1700000000 s and 123456789 ns give 1700000000123456789, well within
  // 64 bits. A file that cannot be looked at gives -1.
  static int64_t MtimeNs(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return -1;
    return info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  }

  TempDir dir_;
  std::vector<std::string> messages_;
};

TEST_F(EndToEndTest, MovesEachReceivedMessageToTheFirstFreeNumberInScanOrder) {
  Config("netmail\r\nhold\r\n");
  Message("hold/1.msg", 4);
  Message("hold/3.msg", 4);
  // The three values share the bit 0x0004, which the two unreceived ones below (0x0100 and 0x0001)
  // lack: the bit decides, whatever else is set.
  std::map<std::string, std::string> received = {{"5.msg", Message("netmail/5.msg", 0x0004)},
                                                 {"0012.msg", Message("netmail/0012.msg", 0x0104)},
                                                 {"20.msg", Message("netmail/20.msg", 0x00FF)}};
  std::string unreceived = Message("netmail/2.msg", 0x0100);
  std::string unreceived_too = Message("netmail/9.msg", 0x0001);
  std::map<std::string, int64_t> times;
  // Times and scan order are read before the run, which removes the received messages from
  // netmail.
  for (const auto& [name, bytes] : received) times[name] = MtimeNs(dir_ / ("netmail/" + name));
  std::vector<std::string> scan_order = HostOrder(dir_ / "netmail");

  testing::RunResult result = Run();

  EXPECT_EQ(result.exit_code, 0);
  std::string expected = Head("NETMAIL\\");
  // hold has 1 and 3, so the three messages get 2, 4 and 5 in scan order; an unreceived message
  // uses up no number.
  std::vector<int> free_numbers = {2, 4, 5};
  size_t next = 0;
  for (const std::string& name : scan_order) {
    if (!received.count(name)) continue;
    std::string number = std::to_string(free_numbers[next++]);
    // The log shows the digits as the name has them: 0012.msg is reported as #0012, not as #12.
    expected +=
        "\r\nMoving #" + name.substr(0, name.find('.')) + " to HOLD\\" + number + ".MSG\r\n";
    // New hold files are spelled in lower case, and are exact copies with the
    // message's own modification time.
    EXPECT_EQ(ReadWhole(dir_ / ("hold/" + number + ".msg")), received[name]) << name;
    EXPECT_EQ(MtimeNs(dir_ / ("hold/" + number + ".msg")), times[name]) << name;
  }
  EXPECT_EQ(WithoutFinished(result.out), expected);
  EXPECT_EQ(Names("netmail"), (std::set<std::string>{"2.msg", "9.msg"}));
  EXPECT_EQ(ReadWhole(dir_ / "netmail/2.msg"), unreceived);
  EXPECT_EQ(ReadWhole(dir_ / "netmail/9.msg"), unreceived_too);
  EXPECT_EQ(Names("hold"), (std::set<std::string>{"1.msg", "2.msg", "3.msg", "4.msg", "5.msg"}));
}

// Every way a run can end, with its whole console output. "<finished>" at the
// end stands for the closing report with its elapsed time.
struct EndingCase {
  const char* name;
  // Empty: no configuration file is written, which leaves the name free for a directory.
  std::string config;
  std::vector<std::string> received;  // Message files written into netmail/.
  std::vector<std::string> directories;
  std::string expected;
};

TEST_F(EndToEndTest, EveryEndingWritesExactlyItsReportAndExitsZero) {
  const std::string head = Head("NETMAIL\\");
  // The cases up to the configuration file that is a directory end before the heading is printed;
  // the later ones begin with it. 40000.msg ends the run, being past 32767, while 40000%.msg is
  // merely skipped and the run closes normally. A missing netmail directory ends like an empty
  // one.
  const EndingCase cases[] = {
      {"bad netmail path",
       "   ; old netmail\r\nhold\r\n",
       {"5.msg"},
       {},
       "\r\nBad netmail path: ; old netmail\r\n"},
      {"bad hold path", "netmail\r\n;hold\r\n", {"5.msg"}, {}, "\r\nBad hold path: ;hold\r\n"},
      {"one line without a comma",
       "netmail\r\n",
       {"5.msg"},
       {},
       "\r\n Unexpected Error  62 at  2\r\n\r\n"},
      {"blanks after the hold path",
       "netmail\r\nhold\r\n   ",
       {"5.msg"},
       {},
       "\r\n Unexpected Error  62 at  2\r\n\r\n"},
      {"empty netmail path", ",hold\r\n", {"5.msg"}, {}, "\r\n Unexpected Error  5 at  2\r\n\r\n"},
      {"configuration file is a directory",
       "",
       {"5.msg"},
       {"MSGSHIFT.CFG"},
       "\r\n Unexpected Error  75 at  2\r\n\r\n"},
      {"no message file", "netmail\r\nhold\r\n", {}, {}, head + "\r\n\a** No Files **\r\n\r\n"},
      {"netmail directory missing",
       "nowhere\r\nhold\r\n",
       {},
       {},
       Head("NOWHERE\\") + "\r\n\a** No Files **\r\n\r\n"},
      {"nothing taken", "netmail\r\nhold\r\n", {"0.msg"}, {}, head + "<finished>"},
      {"number past 32767",
       "netmail\r\nhold\r\n",
       {"40000.msg"},
       {},
       head + "\r\n\a Unexpected Error  6 at  2\r\n\r\n"},
      {"type mark that does not fit is skipped",
       "netmail\r\nhold\r\n",
       {"40000%.msg"},
       {},
       head + "<finished>"},
      {"hold directory missing",
       "netmail\r\nnohold\r\n",
       {"5.msg"},
       {},
       head + "\r\nMoving #5 to NOHOLD\\1.MSG\r\n\r\nError copying NETMAIL\\5.MSG to "
              "NOHOLD\\1.MSG\r\n"},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own tree, so no file left by one can change the ending of the next; the
    // fixture's dir_ is not used here.
    TempDir dir;
    std::filesystem::create_directory(dir / "netmail");
    std::filesystem::create_directory(dir / "hold");
    for (const std::string& d : c.directories) std::filesystem::create_directory(dir / d);
    if (!c.config.empty()) {
      ASSERT_TRUE(msgwrite::WriteFile(dir / "MSGSHIFT.CFG", c.config));
    }
    std::map<std::string, std::string> written;
    for (const std::string& name : c.received) {
      msgwrite::MessageFields fields;
      // All are marked received, so a message still in netmail afterwards was not spared for its
      // attribute.
      fields.attribute = msgwrite::kReceived;
      written[name] = msgwrite::StoredMessage(fields);
      ASSERT_TRUE(msgwrite::WriteFile(dir / ("netmail/" + name), written[name]));
    }
    testing::RunResult result = RunMsgshift(dir.path());
    EXPECT_EQ(result.exit_code, 0);
    std::string out = result.out;
    // If the report is missing, WithoutFinished() leaves its own marker before this one, and the
    // comparison fails.
    if (c.expected.ends_with("<finished>")) out = WithoutFinished(out) + "<finished>";
    EXPECT_EQ(out, c.expected);
    // None of these endings loses or moves a message.
    for (const auto& [name, bytes] : written) {
      EXPECT_EQ(ReadWhole(dir / ("netmail/" + name)), bytes) << name;
    }
    // 1 is the number a first transfer would get, as hold starts empty; no file may appear there.
    EXPECT_FALSE(std::filesystem::exists(dir / "hold/1.msg") &&
                 std::filesystem::is_regular_file(dir / "hold/1.msg"));
  }
}

// Any entry of a hold name makes its number taken, a directory too.
TEST_F(EndToEndTest, AHoldNumberTakenByADirectoryIsPassedOver) {
  Config("netmail\r\nhold\r\n");
  std::filesystem::create_directory(dir_ / "hold/1.msg");
  std::string moved = Message("netmail/5.msg", 4);
  testing::RunResult result = Run();
  EXPECT_EQ(WithoutFinished(result.out), Head("NETMAIL\\") + "\r\nMoving #5 to HOLD\\2.MSG\r\n");
  EXPECT_EQ(ReadWhole(dir_ / "hold/2.msg"), moved);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "hold/1.msg"));
}

TEST_F(EndToEndTest, KillModeDeletesWithoutCopyingAndWithoutBlankLines) {
  // The word is in lower case with a blank before it and a remark after it, and must still switch
  // kill mode on.
  Config("netmail\r\nhold\r\n kill ; delete them\r\n");
  std::string held = Message("hold/2.msg", 4);
  Message("netmail/5.msg", 4);
  Message("netmail/6.msg", 4);
  std::string kept = Message("netmail/7.msg", 0);
  std::vector<std::string> scan_order = HostOrder(dir_ / "netmail");

  testing::RunResult result = Run();

  std::string expected = Head("NETMAIL\\");
  for (const std::string& name : scan_order) {
    // Kill mode reports a deletion without the empty line that goes before each "Moving" line.
    if (name != "7.msg") expected += "Deleting Message #" + name.substr(0, 1) + "\r\n";
  }
  EXPECT_EQ(WithoutFinished(result.out), expected);
  EXPECT_EQ(Names("netmail"), (std::set<std::string>{"7.msg"}));
  EXPECT_EQ(ReadWhole(dir_ / "netmail/7.msg"), kept);
  EXPECT_EQ(Names("hold"), (std::set<std::string>{"2.msg"}));
  EXPECT_EQ(ReadWhole(dir_ / "hold/2.msg"), held);
}

// The same missing directory ends a moving run with an error (see the "hold directory missing"
// case above); deleting copies nothing into it, so the run goes through.
TEST_F(EndToEndTest, KillModeDeletesEvenWhenTheHoldDirectoryIsMissing) {
  Config("netmail\r\nnohold\r\nKILL\r\n");
  Message("netmail/5.msg", 4);
  testing::RunResult result = Run();
  EXPECT_EQ(WithoutFinished(result.out), Head("NETMAIL\\") + "Deleting Message #5\r\n");
  EXPECT_TRUE(Names("netmail").empty());
}

TEST_F(EndToEndTest, WithoutConfigurationTheRunRenumbersInTheCurrentDirectory) {
  std::map<std::string, std::string> received = {{"5.msg", Message("5.msg", 4)},
                                                 {"7.msg", Message("7.msg", 4)}};
  std::string unreceived = Message("3.msg", 0);
  // Read before the run: source and hold are the same directory here, so the names in it change as
  // messages are renumbered.
  std::vector<std::string> scan_order = HostOrder(dir_.path());

  testing::RunResult result = Run();

  std::string expected = Head("");
  // Checks the helper itself against literal text: with an empty path, two blanks stay between
  // "Reading" and the dots.
  EXPECT_EQ(expected.substr(kBanner.size()), "\r\n\r\nReading  ...\r\n\r\n");
  int number = 1;
  for (const std::string& name : scan_order) {
    if (!received.count(name)) continue;
    std::string hold = std::to_string(number++);
    expected += "\r\nMoving #" + name.substr(0, 1) + " to " + hold + ".MSG\r\n";
    EXPECT_EQ(ReadWhole(dir_ / (hold + ".msg")), received[name]);
  }
  // The copies made during the scan are not taken up by the same scan.
  EXPECT_EQ(WithoutFinished(result.out), expected);
  EXPECT_EQ(ReadWhole(dir_ / "3.msg"), unreceived);
  EXPECT_FALSE(Exists("5.msg"));
  EXPECT_FALSE(Exists("7.msg"));
}

TEST_F(EndToEndTest, ArcmailIsLeftOnlyWithTheArgumentA) {
  struct Case {
    std::vector<std::string> args;
    std::string from;
    std::string subject;
    // Where the message is expected afterwards: true for hold/1.msg, false for still in netmail.
    bool moved;
  };
  const Case cases[] = {
      {{"A"}, "Sysop", "ARCmail packet", false},      // Even offset 72.
      {{"a"}, "xARCmail", "Subject", false},          // Odd offset 1.
      {{"  A"}, "Sysop", "files ARCmail", false},     // Leading blanks do not count.
      {{}, "Sysop", "ARCmail packet", true},          // Without A it is taken.
      {{"A"}, "Sysop", "ARCMAIL packet", true},       // Exact case only.
      {{"A", "B"}, "Sysop", "ARCmail packet", true},  // A tail of "A B" is no A.
      {{"/A"}, "Sysop", "ARCmail packet", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + "/" + c.subject + " args " + std::to_string(c.args.size()));
    TempDir dir;
    std::filesystem::create_directory(dir / "netmail");
    std::filesystem::create_directory(dir / "hold");
    ASSERT_TRUE(msgwrite::WriteFile(dir / "MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
    msgwrite::MessageFields fields;
    fields.attribute = msgwrite::kReceived;
    fields.from = c.from;
    fields.subject = c.subject;
    std::string bytes = msgwrite::StoredMessage(fields);
    ASSERT_TRUE(msgwrite::WriteFile(dir / "netmail/8.msg", bytes));
    testing::RunResult result = RunMsgshift(dir.path(), c.args);
    EXPECT_EQ(ReadWhole(dir / (c.moved ? "hold/1.msg" : "netmail/8.msg")), bytes) << result.out;
    // Rules out a message that was copied but not deleted, which the comparison of bytes alone
    // would let through.
    EXPECT_EQ(std::filesystem::exists(dir / "netmail/8.msg"), !c.moved);
  }
}

TEST_F(EndToEndTest, HostNamesAreFoundWhateverTheirCase) {
  // The directory is NetMail on the host and netmail in the configuration, while the log gives it
  // in upper case.
  std::filesystem::rename(dir_ / "netmail", dir_ / "NetMail");
  Config("netmail\r\nhold\r\n");
  // Has to count as number 1 despite its spelling, so the message goes to 2. The copy is named
  // 2.msg in lower case although its source is 12.MSG.
  Message("hold/1.Msg", 4);
  std::string upper = Message("NetMail/12.MSG", 4);
  testing::RunResult result = Run();
  EXPECT_EQ(WithoutFinished(result.out), Head("NETMAIL\\") + "\r\nMoving #12 to HOLD\\2.MSG\r\n");
  EXPECT_EQ(ReadWhole(dir_ / "hold/2.msg"), upper);
  EXPECT_TRUE(Names("NetMail").empty());
}

TEST_F(EndToEndTest, ShortOrUnopenableMessagesAreLeftInPlaceSilently) {
  Config("netmail\r\nhold\r\n");
  msgwrite::MessageFields fields;
  fields.length = 189;  // Ends before the header does.
  std::string short_one = Message("netmail/4.msg", 4, fields);
  std::string read_only = Message("netmail/6.msg", 4);
  chmod((dir_ / "netmail/6.msg").c_str(), 0444);
  testing::RunResult result = Run();
  // Neither message gets a "Moving" line, and the closing report is still there: the run passes
  // over them and ends normally.
  EXPECT_EQ(WithoutFinished(result.out), Head("NETMAIL\\"));
  EXPECT_EQ(ReadWhole(dir_ / "netmail/4.msg"), short_one);
  EXPECT_EQ(ReadWhole(dir_ / "netmail/6.msg"), read_only);
  EXPECT_TRUE(Names("hold").empty());
}

TEST_F(EndToEndTest, AClosedConsoleDoesNotStopTheTransfers) {
  Config("netmail\r\nhold\r\n");
  // Which message gets which number depends on the host's order, so contents are compared as sets.
  // The default text of Message() keeps the three apart; equal ones would merge into one element.
  std::set<std::string> bodies;
  for (int i = 1; i <= 3; ++i) bodies.insert(Message("netmail/" + std::to_string(i) + ".msg", 4));
  testing::RunResult result = RunMsgshift(dir_.path(), {}, testing::Stdout::kClosedEarly);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(Names("netmail").empty());
  std::set<std::string> held;
  for (int i = 1; i <= 3; ++i)
    held.insert(ReadWhole(dir_ / ("hold/" + std::to_string(i) + ".msg")));
  EXPECT_EQ(held, bodies);
}

TEST_F(EndToEndTest, HoldNumbersStopAt32767) {
  Config("netmail\r\nhold\r\n");
  // Only the names matter, so the files are empty. With 1 to 32766 taken, 32767 is the one number
  // left.
  for (int i = 1; i <= 32766; ++i) {
    ASSERT_TRUE(msgwrite::WriteFile(dir_ / ("hold/" + std::to_string(i) + ".msg"), ""));
  }
  std::string first = Message("netmail/1.msg", 4);
  std::string second = Message("netmail/2.msg", 4);
  std::vector<std::string> scan_order = HostOrder(dir_ / "netmail");

  testing::RunResult result = Run();

  // Two messages compete for one number and the first in scan order gets it; the other stays
  // without a line in the log.
  std::string taken = scan_order[0];
  std::string left = scan_order[1];
  EXPECT_EQ(WithoutFinished(result.out),
            Head("NETMAIL\\") + "\r\nMoving #" + taken.substr(0, 1) + " to HOLD\\32767.MSG\r\n");
  EXPECT_EQ(ReadWhole(dir_ / "hold/32767.msg"), taken == "1.msg" ? first : second);
  EXPECT_EQ(Names("netmail"), std::set<std::string>{left});

  // With every number taken, KILL mode deletes nothing either.
  Config("netmail\r\nhold\r\nkill\r\n");
  // hold/32767.msg now exists from the first run. A free number is needed even for a deletion;
  // with a missing hold directory kill mode still deletes, as no number is taken there.
  result = Run();
  EXPECT_EQ(WithoutFinished(result.out), Head("NETMAIL\\"));
  EXPECT_EQ(Names("netmail"), std::set<std::string>{left});
}

TEST_F(EndToEndTest, NumbersComeFromTheFoundNameOnlyAndMayBeHexadecimal) {
  // A dot in the netmail path plays no part; &H1F is 31 and taken, &HFFFF is
  // -1 and left.
  std::filesystem::create_directory(dir_ / "net.in");
  Config("net.in\r\nhold\r\n");
  std::string hex = Message("net.in/&h1f.msg", 4);
  std::string minus_one = Message("net.in/&hffff.msg", 4);
  testing::RunResult result = Run();
  // The log repeats the name's own text, &H1F, and not its value 31; the hold number is a plain 1,
  // the first free.
  EXPECT_EQ(WithoutFinished(result.out), Head("NET.IN\\") + "\r\nMoving #&H1F to HOLD\\1.MSG\r\n");
  EXPECT_EQ(ReadWhole(dir_ / "hold/1.msg"), hex);
  EXPECT_EQ(ReadWhole(dir_ / "net.in/&hffff.msg"), minus_one);
}

}  // namespace
}  // namespace msgshift
