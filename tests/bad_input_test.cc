// The built program given bad input: configuration files that are huge,
// binary or no files at all, message names that are no message files,
// directories that are huge or closed to the run, names with bytes 80h and
// above. Each run gives its report or passes the entry over without a word,
// loses no message, and ends within a bounded time.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "message_writer.h"
#include "support/child.h"
#include "support/console_text.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using testing::Head;
using testing::kBanner;
using testing::Moving;

using namespace std::string_literals;  // Texts with NULs in them.
using testing::HostOrder;
using testing::IsRegular;
using testing::ReadWhole;
using testing::TempDir;
namespace fs = std::filesystem;

// A run that takes longer than this has hung: it is killed and fails.
constexpr int kTimeoutSeconds = 30;
constexpr uid_t kUnprivileged = 65534;  // nobody

const std::string kConfigError5 = "\r\n Unexpected Error  5 at  2\r\n\r\n";
const std::string kConfigError62 = "\r\n Unexpected Error  62 at  2\r\n\r\n";
const std::string kNoFiles = "\r\n\a** No Files **\r\n\r\n";

// The output with its closing report, whatever the time, shown as "<finished>".
std::string Finished(const std::string& out) {
  const std::string report = "\r\nFinished  - elapsed time ";
  size_t at = out.rfind(report);
  if (at == std::string::npos) return out;
  std::string time = out.substr(at + report.size());
  bool is_time = time.size() == 10 && time.ends_with("\r\n") && time[2] == ':' && time[5] == ':';
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    is_time = is_time && std::isdigit(static_cast<unsigned char>(time[i]));
  }
  return is_time ? out.substr(0, at) + "<finished>" : out;
}

// The endings a run can have when its configuration names no directory that
// exists: a reading error, a bad path, or no message file found.
bool IsEndingWithoutMessages(const std::string& out) {
  if (out == kConfigError5 || out == kConfigError62) return true;
  if (out.starts_with("\r\nBad netmail path: ") || out.starts_with("\r\nBad hold path: ")) {
    return out.ends_with("\r\n");
  }
  return out.starts_with(kBanner + "\r\n\r\nReading ") && out.ends_with(" ...\r\n\r\n" + kNoFiles);
}

// Runs msgshift in `cwd`, as the user `uid` when one is given; a run still
// going after kTimeoutSeconds is killed.
testing::RunResult RunBounded(const std::string& cwd, const std::string& binary = {},
                              std::optional<uid_t> uid = std::nullopt) {
  testing::RunOptions options;
  options.binary = binary;
  options.uid = uid;
  options.timeout_seconds = kTimeoutSeconds;
  return testing::RunProgram(cwd, options);
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "netmail");
    fs::create_directory(dir_ / "hold");
  }

  // Writes a message and keeps its bytes for the check that nothing is lost.
  std::string Message(const std::string& relative, unsigned attribute = msgwrite::kReceived) {
    msgwrite::MessageFields fields;
    fields.attribute = attribute;
    fields.body = "Text of " + relative;
    fields.seed = messages_.size() + 1;
    std::string bytes = msgwrite::StoredMessage(fields);
    EXPECT_TRUE(msgwrite::WriteFile(dir_ / relative, bytes)) << relative;
    messages_[relative] = bytes;
    return bytes;
  }

  void Config(const std::string& bytes) {
    ASSERT_TRUE(msgwrite::WriteFile(dir_ / "MSGSHIFT.CFG", bytes));
  }

  testing::RunResult Run() {
    testing::RunResult outcome = RunBounded(dir_.path());
    EXPECT_FALSE(outcome.timed_out) << "killed after " << kTimeoutSeconds << " s";
    EXPECT_EQ(outcome.exit_code, 0);
    return outcome;
  }

  std::string Held(int number) {
    return ReadWhole(dir_ / ("hold/" + std::to_string(number) + ".msg"));
  }

  // Every message written is still where it was, byte for byte, or is held
  // once; and the hold directory holds no temporary (hidden) file.
  void ExpectNothingLost() {
    std::multiset<std::string> held;
    for (const std::string& name : HostOrder(dir_ / "hold")) {
      EXPECT_NE(name[0], '.') << "hidden file left in hold: " << name;
      if (IsRegular(dir_ / ("hold/" + name))) held.insert(ReadWhole(dir_ / ("hold/" + name)));
    }
    for (const auto& [relative, bytes] : messages_) {
      if (relative.starts_with("hold/")) continue;
      if (IsRegular(dir_ / relative)) {
        EXPECT_EQ(ReadWhole(dir_ / relative), bytes) << relative;
      } else {
        EXPECT_EQ(held.count(bytes), 1u) << relative << " is neither in place nor held";
      }
    }
  }

  TempDir dir_;
  std::map<std::string, std::string> messages_;  // By path under dir_.
};

struct ConfigCase {
  const char* name;
  std::string config;  // Empty: `make` lays MSGSHIFT.CFG itself.
  std::string expected;
  bool moved;  // netmail/5.msg went to hold/1.msg.
  void (*make)(const std::string& config_path) = nullptr;
};

// Lays a configuration of netmail and hold at `target`, relative to the
// directory of `link`, and makes `link` a symbolic link to it.
void LinkToConfiguration(const std::string& link, const std::string& target) {
  fs::path real = fs::path(link).parent_path() / target;
  fs::create_directories(real.parent_path());
  std::ofstream(real, std::ios::binary | std::ios::trunc) << "netmail\r\nhold\r\n";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
}

TEST_F(BadInputTest, ConfigurationsOfHugeBinaryOrNoTextEndWithTheirReport) {
  const std::string mib(1 << 20, 'N');
  const std::string moved_head = Head("NETMAIL\\") + Moving("5", 1);
  const ConfigCase cases[] = {
      {"one field of 1 MiB", mib, kConfigError5, false},
      {"a quoted option of 1 MiB", "netmail\r\nhold\r\n\"" + mib + "\"\r\n", kConfigError5, false},
      {"1 MiB of blanks before the first field", std::string(1 << 20, ' ') + "netmail\r\nhold\r\n",
       moved_head + "<finished>", true},
      // Too long to form names in, a netmail path is a bad path; one so long
      // that the report cannot be joined ends the run with error 5 instead,
      // before the banner and before any directory is looked at.
      {"netmail path too long to join into its report", std::string(32752, 'x') + "\r\nhold\r\n",
       kConfigError5, false},
      {"netmail path of 1000 characters", std::string(1000, 'x') + "\r\nhold\r\n",
       "\r\nBad netmail path: " + std::string(1000, 'X') + "\\\r\n", false},
      {"NULs inside the fields are dropped", "net\0mail\r\nho\0ld\r\n\0"s,
       moved_head + "<finished>", true},
      {"NULs inside quoted fields are dropped", "\"net\0mail\",\"\0hold\"\r\n"s,
       moved_head + "<finished>", true},
      {"a NUL alone is an empty netmail path", "\0\r\nhold\r\n"s, kConfigError5, false},
      {"control and high bytes name no directory", "\x01\x02\xfe\x7f\xff,\x80\x90\r\n",
       Head("\x01\x02\xfe\x7f \\") + kNoFiles, false},
      {"MSGSHIFT.CFG is a FIFO", "", kConfigError62, false,
       [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
      {"MSGSHIFT.CFG is a loop of links", "", "\r\n Unexpected Error  76 at  2\r\n\r\n", false,
       [](const std::string& path) { ASSERT_EQ(symlink("MSGSHIFT.CFG", path.c_str()), 0); }},
      // Sysops link their configuration: a link is followed to it, in the
      // same directory or elsewhere, through a chain of links too.
      {"MSGSHIFT.CFG is a link to a file beside it", "", moved_head + "<finished>", true,
       [](const std::string& path) { LinkToConfiguration(path, "site.cfg"); }},
      {"MSGSHIFT.CFG is a link to a file in another directory", "", moved_head + "<finished>", true,
       [](const std::string& path) { LinkToConfiguration(path, "etc/msgshift.cfg"); }},
      {"MSGSHIFT.CFG is a link to a link to a file", "", moved_head + "<finished>", true,
       [](const std::string& path) {
         LinkToConfiguration(path + ".link", "site.cfg");
         ASSERT_EQ(symlink("MSGSHIFT.CFG.link", path.c_str()), 0);
       }},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "MSGSHIFT.CFG");
    for (const std::string& name : HostOrder(dir_ / "hold")) fs::remove(dir_ / ("hold/" + name));
    std::string message = Message("netmail/5.msg");
    if (c.make) {
      c.make(dir_ / "MSGSHIFT.CFG");
    } else {
      Config(c.config);
    }
    testing::RunResult outcome = Run();
    EXPECT_EQ(Finished(outcome.out), c.expected);
    EXPECT_EQ(IsRegular(dir_ / "netmail/5.msg"), !c.moved);
    if (c.moved) {
      EXPECT_EQ(Held(1), message);
    }
    ExpectNothingLost();
  }
}

// Whatever garbage the configuration holds, the run ends with one of its
// reports, moves nothing out of a directory it was not pointed at, and loses
// nothing.
TEST_F(BadInputTest, RandomBinaryConfigurationsEndWithAReportAndTouchNothing) {
  std::string message = Message("netmail/5.msg");
  std::mt19937 random(20261222);
  for (int trial = 0; trial < 24; ++trial) {
    size_t size = size_t{16} << (trial % 13);  // 16 bytes to 64 KiB.
    std::string garbage(size, '\0');
    for (char& byte : garbage) byte = static_cast<char>(random() & 0xFF);
    // Some files without a Ctrl-Z, so that the reading runs to the end.
    if (trial % 2 == 1) std::replace(garbage.begin(), garbage.end(), '\x1a', '\x1b');
    SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(size) + " bytes");
    Config(garbage);
    testing::RunResult outcome = Run();
    EXPECT_TRUE(IsEndingWithoutMessages(outcome.out)) << outcome.out.substr(0, 400);
    EXPECT_EQ(ReadWhole(dir_ / "netmail/5.msg"), message);
    EXPECT_TRUE(HostOrder(dir_ / "hold").empty());
  }
}

// Entries named *.MSG that are not regular files are passed over without a
// line; in the netmail directory no symbolic link is followed to a message,
// so a link to one is passed over too, and the file it names stays.
TEST_F(BadInputTest, MessageNamesThatAreNoFilesArePassedOverSilently) {
  Config("netmail\r\nhold\r\n");
  fs::create_directory(dir_ / "elsewhere");
  std::map<std::string, std::string> taken = {{"1.msg", Message("netmail/1.msg")},
                                              {"3.msg", Message("netmail/3.msg")}};
  std::string linked = Message("elsewhere/8.msg");
  fs::create_directory(dir_ / "netmail/2.msg");
  Message("netmail/2.msg/1.msg");
  ASSERT_EQ(mkfifo((dir_ / "netmail/4.msg").c_str(), 0644), 0);
  fs::create_symlink("nowhere.msg", dir_ / "netmail/5.msg");
  fs::create_symlink("7.msg", dir_ / "netmail/6.msg");
  fs::create_symlink("6.msg", dir_ / "netmail/7.msg");
  fs::create_symlink("../elsewhere/8.msg", dir_ / "netmail/8.msg");
  fs::create_symlink("../elsewhere", dir_ / "netmail/9.msg");
  std::vector<std::string> scan_order = HostOrder(dir_ / "netmail");

  testing::RunResult outcome = Run();

  std::string expected = Head("NETMAIL\\");
  int hold_number = 1;
  for (const std::string& name : scan_order) {
    if (!taken.count(name)) continue;
    EXPECT_EQ(Held(hold_number), taken[name]) << name;
    expected += Moving(name.substr(0, 1), hold_number++);
  }
  EXPECT_EQ(Finished(outcome.out), expected + "<finished>");
  EXPECT_EQ(HostOrder(dir_ / "netmail").size(), 7u);
  for (const char* name : {"2.msg", "4.msg", "5.msg", "6.msg", "7.msg", "8.msg", "9.msg"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / ("netmail/"s + name)))) << name;
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "netmail/8.msg")));
  EXPECT_EQ(ReadWhole(dir_ / "elsewhere/8.msg"), linked);
  ExpectNothingLost();
}

// A FIFO opens for reading without waiting, so its name counts as taken; it
// is neither written nor waited on.
TEST_F(BadInputTest, AHoldNameThatIsAFifoCountsAsTakenAndNothingWaits) {
  Config("netmail\r\nhold\r\n");
  std::string message = Message("netmail/5.msg");
  ASSERT_EQ(mkfifo((dir_ / "hold/1.msg").c_str(), 0644), 0);
  testing::RunResult outcome = Run();
  EXPECT_EQ(Finished(outcome.out), Head("NETMAIL\\") + Moving("5", 2) + "<finished>");
  EXPECT_EQ(Held(2), message);
  EXPECT_TRUE(fs::is_fifo(dir_ / "hold/1.msg"));
  EXPECT_FALSE(IsRegular(dir_ / "netmail/5.msg"));
}

// Names with bytes 80h and above are found, shown and moved as they are; only
// the ASCII letters are upper-cased, and a name too long for 8.3 is never
// delivered.
TEST_F(BadInputTest, NamesWithBytesFrom80hOnAreKeptAsTheyAre) {
  fs::create_directory(dir_ / "n\xe4t");
  Config("n\xe4t\r\nhold\r\n");
  // The number text that each taken name shows, and the console shows FFh as a blank.
  std::map<std::string, std::string> taken = {{"5\x80.msg", "5\x80"},
                                              {"7\xff.msg", "7 "},
                                              {"8\xe4.msg", "8\xe4"},
                                              {"8\xc4.msg", "8\xc4"},
                                              {"12\xc3\xa9.msg", "12\xc3\xa9"}};
  for (const auto& [name, shown] : taken) Message("n\xe4t/" + name);
  Message("n\xe4t/\xe9\xe9.msg");                                  // No number.
  Message("n\xe4t/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.msg");  // Ten bytes: no 8.3 name.
  std::vector<std::string> scan_order = HostOrder(dir_ / "n\xe4t");

  testing::RunResult outcome = Run();

  std::string expected = Head("N\xe4T\\");
  int hold_number = 1;
  for (const std::string& name : scan_order) {
    if (!taken.count(name)) continue;
    EXPECT_EQ(Held(hold_number), messages_["n\xe4t/" + name]) << name;
    expected += Moving(taken[name], hold_number++);
  }
  EXPECT_EQ(Finished(outcome.out), expected + "<finished>");
  EXPECT_EQ(HostOrder(dir_ / "n\xe4t").size(), 2u);
  ExpectNothingLost();
}

// 50,000 entries: message files numbered and not, received and not, and
// names the search does not ask for.
TEST_F(BadInputTest, ANetmailDirectoryOf50000EntriesIsWalkedInBoundedTime) {
  Config("netmail\r\nhold\r\n");
  constexpr int kEntries = 50000;
  constexpr int kReceived = 300;
  constexpr int kUnreceived = 19700;
  std::set<std::string> received;
  for (int i = 1; i <= kUnreceived + kReceived; ++i) {
    std::string name = std::to_string(i) + ".msg";
    bool is_received = i > kUnreceived;
    Message("netmail/" + name, is_received ? msgwrite::kReceived : 0);
    if (is_received) received.insert(name);
  }
  for (int i = kUnreceived + kReceived; i < kEntries; i += 2) {
    ASSERT_TRUE(
        msgwrite::WriteFile(dir_ / ("netmail/A" + std::to_string(i) + ".msg"), "no number"));
    ASSERT_TRUE(
        msgwrite::WriteFile(dir_ / ("netmail/" + std::to_string(i) + ".txt"), "no message"));
  }
  std::vector<std::string> scan_order = HostOrder(dir_ / "netmail");
  ASSERT_EQ(scan_order.size(), static_cast<size_t>(kEntries));

  testing::RunResult outcome = Run();

  std::string expected = Head("NETMAIL\\");
  int hold_number = 1;
  for (const std::string& name : scan_order) {
    if (received.count(name)) expected += Moving(name.substr(0, name.find('.')), hold_number++);
  }
  EXPECT_EQ(Finished(outcome.out), expected + "<finished>");
  EXPECT_EQ(HostOrder(dir_ / "hold").size(), static_cast<size_t>(kReceived));
  EXPECT_EQ(HostOrder(dir_ / "netmail").size(), static_cast<size_t>(kEntries - kReceived));
  ExpectNothingLost();
  std::cout << "[ figures  ] " << kEntries << " entries, " << kReceived << " moved, in "
            << outcome.seconds << " s\n";
}

struct AccessCase {
  const char* name;
  const char* directory;
  fs::perms mode;
  std::string expected;
  bool copied;   // netmail/5.msg is in hold/1.msg afterwards.
  bool deleted;  // netmail/5.msg is gone.
};

// Directories closed to the run. Root reads and writes whatever the mode
// bits say, so as root the runs are made as the unprivileged user nobody, in
// a tree that user owns.
TEST_F(BadInputTest, DirectoriesClosedToTheRunLeaveEveryMessageInPlace) {
  using fs::perms;
  const std::string head = Head("NETMAIL\\");
  const AccessCase cases[] = {
      {"netmail directory that cannot be read or entered", "netmail", perms::none, head + kNoFiles,
       false, false},
      // Its names are read, so the search delivers them; no message in it
      // can be opened, so each is left in place without a line.
      {"netmail directory that can be listed but not entered", "netmail", perms::owner_read,
       head + "<finished>", false, false},
      {"netmail directory that can be entered but not listed", "netmail",
       perms::owner_write | perms::owner_exec, head + kNoFiles, false, false},
      // The failed delete takes the copy back: the message is only where it
      // was.
      {"netmail directory whose entries cannot be deleted", "netmail",
       perms::owner_read | perms::owner_exec,
       head + Moving("5", 1) + "\r\nError deleting NETMAIL\\5.MSG\r\n", false, false},
      {"hold directory that cannot be written", "hold", perms::owner_read | perms::owner_exec,
       head + Moving("5", 1) + "\r\nError copying NETMAIL\\5.MSG to HOLD\\1.MSG\r\n", false, false},
  };
  bool as_root = geteuid() == 0;
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "netmail");
    fs::create_directory(dir / "hold");
    fs::create_directory(dir / "bin");
    // A copy of the program that the unprivileged user can reach.
    fs::copy_file(MSGSHIFT_BINARY, dir / "bin/msgshift");
    ASSERT_TRUE(msgwrite::WriteFile(dir / "MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
    msgwrite::MessageFields fields;
    fields.attribute = msgwrite::kReceived;
    std::string message = msgwrite::StoredMessage(fields);
    ASSERT_TRUE(msgwrite::WriteFile(dir / "netmail/5.msg", message));
    std::optional<uid_t> user;
    if (as_root) {
      user = kUnprivileged;
      for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        ASSERT_EQ(lchown(entry.path().c_str(), kUnprivileged, kUnprivileged), 0);
      }
      ASSERT_EQ(chown(dir.path().c_str(), kUnprivileged, kUnprivileged), 0);
    }
    fs::permissions(dir / c.directory, c.mode);

    testing::RunResult outcome = RunBounded(dir.path(), dir / "bin/msgshift", user);

    fs::permissions(dir / c.directory, perms::owner_all);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(Finished(outcome.out), c.expected);
    EXPECT_EQ(IsRegular(dir / "netmail/5.msg"), !c.deleted);
    if (!c.deleted) {
      EXPECT_EQ(ReadWhole(dir / "netmail/5.msg"), message);
    }
    if (c.copied) {
      EXPECT_EQ(ReadWhole(dir / "hold/1.msg"), message);
    }
    EXPECT_EQ(HostOrder(dir / "hold").size(), c.copied ? 1u : 0u);
  }
}

}  // namespace
}  // namespace msgshift
