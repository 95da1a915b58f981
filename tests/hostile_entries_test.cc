// Entries in the netmail and hold directories that are no plain message
// files, run through the built program: symbolic links in and out of both
// directories, FIFOs, sockets, directories and devices named like messages,
// case twins, names that are no short names, paths too long to form names
// in, and a netmail directory whose messages cannot be deleted. For each,
// the console the run must give and what must remain afterwards; no run
// hangs, writes through a link or moves what it must leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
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

using testing::IsRegular;
using testing::ReadWhole;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr int kTimeoutSeconds = 30;
constexpr uid_t kUnprivileged = 65534;  // nobody

const std::string kFinished = "<finished>";

// The output with its closing report, whatever the time, shown as "<finished>".
std::string Finished(const std::string& out) {
  const std::string report = "\r\nFinished  - elapsed time ";
  size_t at = out.rfind(report);
  if (at == std::string::npos || out.size() != at + report.size() + 10) return out;
  return out.substr(0, at) + kFinished;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string MessageBytes(const std::string& body) {
  msgwrite::MessageFields fields;
  fields.attribute = msgwrite::kReceived;
  fields.body = body;
  return msgwrite::StoredMessage(fields);
}

// A symbolic link's target, or "" for none.
std::string LinkTarget(const std::string& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path)) ? fs::read_symlink(path, error).string() : "";
}

fs::file_type TypeOf(const std::string& path) {
  return fs::symlink_status(path).type();
}

// The tree of one case: MSGSHIFT.CFG, netmail/, hold/ and outside/, a
// directory that the run is never to touch.
class Tree {
 public:
  Tree() {
    for (const char* dir : {"netmail", "hold", "outside"}) fs::create_directory(dir_ / dir);
  }

  std::string operator/(const std::string& relative) const { return dir_ / relative; }
  const std::string& path() const { return dir_.path(); }

  void Write(const std::string& relative, const std::string& bytes, fs::perms mode) {
    ASSERT_TRUE(msgwrite::WriteFile(dir_ / relative, bytes));
    fs::permissions(dir_ / relative, mode);
  }
  void Link(const std::string& target, const std::string& relative) {
    fs::create_symlink(target, dir_ / relative);
  }
  void Fifo(const std::string& relative) { ASSERT_EQ(mkfifo((dir_ / relative).c_str(), 0644), 0); }
  // A socket with no one listening: bound, then its descriptor closed.
  void Socket(const std::string& relative) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir_ / relative;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  // /dev/null's device numbers under another name.
  void Device(const std::string& relative) {
    ASSERT_EQ(mknod((dir_ / relative).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  void Config(const std::string& netmail, const std::string& hold) {
    ASSERT_TRUE(msgwrite::WriteFile(dir_ / "MSGSHIFT.CFG", netmail + "\r\n" + hold + "\r\n"));
  }

  // The regular files of hold/ by content, and every hidden name there.
  std::vector<std::string> HeldBytes() const {
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator(dir_ / "hold")) {
      if (IsRegular(entry.path().string())) held.push_back(ReadWhole(entry.path().string()));
    }
    return held;
  }
  bool Holds(const std::string& bytes) const {
    std::vector<std::string> held = HeldBytes();
    return std::find(held.begin(), held.end(), bytes) != held.end();
  }
  std::vector<std::string> Hidden(const std::string& relative) const {
    std::vector<std::string> hidden;
    for (const auto& entry : fs::directory_iterator(dir_ / relative)) {
      std::string name = entry.path().filename().string();
      if (name[0] == '.' && !testing::IsRunLockFile(name)) hidden.push_back(name);
    }
    return hidden;
  }

 private:
  TempDir dir_;
};

// The ordinary messages every case has besides its hostile entries.
const std::string kSecond = MessageBytes("An ordinary message");
const std::string kFirst = MessageBytes("The first message");
const std::string kSecret = MessageBytes("Only root may read this");

struct HostileCase {
  const char* id;  // The case's test name.
  const char* name;
  std::function<void(Tree&)> lay;
  std::string console;  // The whole console, its closing report as "<finished>".
  std::function<void(const Tree&)> remains;
  bool needs_root = false;        // To make a device, or to see what root may read.
  const char* pending = nullptr;  // Why the program does not do it yet.
};

// Netmail holds the hostile 1.msg and the ordinary 2.msg: the run moves
// 2.msg to HOLD\1.MSG and leaves the hostile entry as it was.
const std::string kNetmailHostile = Head() + Moving("2", 1) + kFinished;

void ExpectSecondMovedAlone(const Tree& tree) {
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "netmail/2.msg")));
  EXPECT_EQ(ReadWhole(tree / "hold/1.msg"), kSecond);
  std::vector<std::string> held = tree.HeldBytes();
  EXPECT_EQ(std::count(held.begin(), held.end(), kSecond), 1) << "copied more than once";
  EXPECT_EQ(std::count(held.begin(), held.end(), kFirst), 0) << "something else was copied";
}

// Hold holds the hostile 1.msg; netmail's 1.msg goes to HOLD\2.MSG.
const std::string kHoldHostile = Head() + Moving("1", 2) + kFinished;

void ExpectFirstMovedPastIt(const Tree& tree) {
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "netmail/1.msg")));
  EXPECT_EQ(ReadWhole(tree / "hold/2.msg"), kFirst);
  EXPECT_TRUE(IsRegular(tree / "hold/2.msg"));
}

std::vector<HostileCase> Cases() {
  std::vector<HostileCase> cases;
  auto netmail_case = [&](const char* id, const char* name, std::function<void(Tree&)> lay,
                          std::function<void(const Tree&)> left, bool needs_root = false) {
    cases.push_back({id, name,
                     [lay](Tree& tree) {
                       tree.Write("netmail/2.msg", kSecond, fs::perms::owner_all);
                       lay(tree);
                     },
                     kNetmailHostile,
                     [left](const Tree& tree) {
                       ExpectSecondMovedAlone(tree);
                       left(tree);
                     },
                     needs_root});
  };
  auto hold_case = [&](const char* id, const char* name, std::function<void(Tree&)> lay,
                       std::function<void(const Tree&)> left, bool needs_root = false) {
    cases.push_back({id, name,
                     [lay](Tree& tree) {
                       tree.Write("netmail/1.msg", kFirst, fs::perms::owner_all);
                       lay(tree);
                     },
                     kHoldHostile,
                     [left](const Tree& tree) {
                       ExpectFirstMovedPastIt(tree);
                       left(tree);
                     },
                     needs_root});
  };
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;

  netmail_case(
      "NetmailLinkToRootOnlyFileOutside",
      "netmail: a link to a file outside that only root may read",
      [=](Tree& tree) {
        tree.Write("outside/secret.msg", kSecret, owner_rw);
        tree.Link(tree / "outside/secret.msg", "netmail/1.msg");
      },
      [](const Tree& tree) {
        EXPECT_EQ(LinkTarget(tree / "netmail/1.msg"), tree / "outside/secret.msg");
        EXPECT_EQ(ReadWhole(tree / "outside/secret.msg"), kSecret);
        EXPECT_FALSE(tree.Holds(kSecret)) << "the file behind the link was copied";
      },
      true);
  netmail_case(
      "NetmailLinkIntoHold", "netmail: a relative link to a message in the hold directory",
      [](Tree& tree) {
        tree.Write("hold/7.msg", kSecret, fs::perms::owner_all);
        tree.Link("../hold/7.msg", "netmail/1.msg");
      },
      [](const Tree& tree) {
        EXPECT_EQ(LinkTarget(tree / "netmail/1.msg"), "../hold/7.msg");
        EXPECT_EQ(ReadWhole(tree / "hold/7.msg"), kSecret);
        std::vector<std::string> held = tree.HeldBytes();
        EXPECT_EQ(std::count(held.begin(), held.end(), kSecret), 1) << "copied through the link";
      });
  netmail_case(
      "NetmailDanglingLink", "netmail: a dangling link",
      [](Tree& tree) { tree.Link("../outside/none.msg", "netmail/1.msg"); },
      [](const Tree& tree) {
        EXPECT_EQ(LinkTarget(tree / "netmail/1.msg"), "../outside/none.msg");
        EXPECT_FALSE(fs::exists(tree / "outside/none.msg")) << "created through the link";
      });
  netmail_case(
      "NetmailFifo", "netmail: a FIFO, with no writer to wait for",
      [](Tree& tree) { tree.Fifo("netmail/1.msg"); },
      [](const Tree& tree) { EXPECT_EQ(TypeOf(tree / "netmail/1.msg"), fs::file_type::fifo); });
  netmail_case(
      "NetmailSocket", "netmail: a socket", [](Tree& tree) { tree.Socket("netmail/1.msg"); },
      [](const Tree& tree) { EXPECT_EQ(TypeOf(tree / "netmail/1.msg"), fs::file_type::socket); });
  netmail_case(
      "NetmailDirectory", "netmail: a directory holding a message",
      [](Tree& tree) {
        fs::create_directory(tree / "netmail/1.msg");
        tree.Write("netmail/1.msg/3.msg", kSecret, fs::perms::owner_all);
      },
      [](const Tree& tree) { EXPECT_EQ(ReadWhole(tree / "netmail/1.msg/3.msg"), kSecret); });
  netmail_case(
      "NetmailDevice", "netmail: a character device",
      [](Tree& tree) { tree.Device("netmail/1.msg"); },
      [](const Tree& tree) { EXPECT_EQ(TypeOf(tree / "netmail/1.msg"), fs::file_type::character); },
      true);
  netmail_case(
      "NetmailCaseTwins", "netmail: case twins, neither spelt as the run spells it",
      [](Tree& tree) {
        tree.Write("netmail/1.msg", kFirst, fs::perms::owner_all);
        tree.Write("netmail/1.Msg", kSecret, fs::perms::owner_all);
      },
      [](const Tree& tree) {
        EXPECT_EQ(ReadWhole(tree / "netmail/1.msg"), kFirst);
        EXPECT_EQ(ReadWhole(tree / "netmail/1.Msg"), kSecret);
      });
  netmail_case(
      "NetmailNamesNoShortNames",
      "netmail: names that are no short names, one of them 255 bytes long",
      [](Tree& tree) {
        tree.Write("netmail/123456789.msg", kFirst, fs::perms::owner_all);
        tree.Write("netmail/1\x01.msg", kFirst, fs::perms::owner_all);
        tree.Write("netmail/1 2.msg", kFirst, fs::perms::owner_all);
        tree.Write("netmail/" + std::string(251, '7') + ".msg", kFirst, fs::perms::owner_all);
      },
      [](const Tree& tree) {
        for (const std::string& name : {std::string("123456789.msg"), std::string("1\x01.msg"),
                                        std::string("1 2.msg"), std::string(251, '7') + ".msg"}) {
          EXPECT_EQ(ReadWhole(tree / ("netmail/" + name)), kFirst) << name;
        }
      });

  hold_case(
      "HoldLinkToFileOutside", "hold: a link to a file outside at the first hold number",
      [=](Tree& tree) {
        tree.Write("outside/secret.msg", kSecret, owner_rw);
        tree.Link(tree / "outside/secret.msg", "hold/1.msg");
      },
      [](const Tree& tree) {
        EXPECT_EQ(LinkTarget(tree / "hold/1.msg"), tree / "outside/secret.msg");
        EXPECT_EQ(ReadWhole(tree / "outside/secret.msg"), kSecret) << "written through the link";
      });
  hold_case(
      "HoldDanglingLink", "hold: a dangling link at the first hold number",
      [](Tree& tree) { tree.Link("../outside/none.msg", "hold/1.msg"); },
      [](const Tree& tree) {
        EXPECT_EQ(LinkTarget(tree / "hold/1.msg"), "../outside/none.msg");
        EXPECT_FALSE(fs::exists(tree / "outside/none.msg")) << "created through the link";
      });
  hold_case(
      "HoldFifo", "hold: a FIFO at the first hold number",
      [](Tree& tree) { tree.Fifo("hold/1.msg"); },
      [](const Tree& tree) { EXPECT_EQ(TypeOf(tree / "hold/1.msg"), fs::file_type::fifo); });
  hold_case(
      "HoldSocket", "hold: a socket at the first hold number",
      [](Tree& tree) { tree.Socket("hold/1.msg"); },
      [](const Tree& tree) { EXPECT_EQ(TypeOf(tree / "hold/1.msg"), fs::file_type::socket); });
  hold_case(
      "HoldDirectory", "hold: a directory at the first hold number",
      [](Tree& tree) { fs::create_directory(tree / "hold/1.msg"); },
      [](const Tree& tree) { EXPECT_TRUE(fs::is_empty(tree / "hold/1.msg")); });
  hold_case(
      "HoldDevice", "hold: a character device at the first hold number",
      [](Tree& tree) { tree.Device("hold/1.msg"); },
      [](const Tree& tree) { EXPECT_EQ(TypeOf(tree / "hold/1.msg"), fs::file_type::character); },
      true);
  hold_case(
      "HoldCaseTwins", "hold: case twins at the first hold number",
      [](Tree& tree) {
        tree.Write("hold/1.msg", kSecond, fs::perms::owner_all);
        tree.Write("hold/1.Msg", kSecret, fs::perms::owner_all);
      },
      [](const Tree& tree) {
        EXPECT_EQ(ReadWhole(tree / "hold/1.msg"), kSecond);
        EXPECT_EQ(ReadWhole(tree / "hold/1.Msg"), kSecret);
      });

  // Links to the directories themselves, from outside: a path through them
  // is a path like any other.
  cases.push_back({"DirectoriesThroughLinks", "both directories named through links to them",
                   [](Tree& tree) {
                     tree.Write("netmail/1.msg", kFirst, fs::perms::owner_all);
                     tree.Link("netmail", "nm");
                     tree.Link("hold", "hd");
                     tree.Config("nm", "hd");
                   },
                   Head("NM\\") + "\r\nMoving #1 to HD\\1.MSG\r\n" + kFinished,
                   [](const Tree& tree) {
                     EXPECT_EQ(ReadWhole(tree / "hold/1.msg"), kFirst);
                     EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tree / "nm")));
                     EXPECT_TRUE(testing::EmptyButTheLock(tree / "netmail"));
                   }});
  return cases;
}

class HostileEntriesTest : public ::testing::Test {
 protected:
  // Runs msgshift in `tree`, as `uid` when one is given.
  testing::RunResult Run(const Tree& tree, const std::string& binary = {},
                         std::optional<uid_t> uid = std::nullopt) {
    testing::RunOptions options;
    options.binary = binary;
    options.uid = uid;
    options.timeout_seconds = kTimeoutSeconds;
    testing::RunResult result = testing::RunProgram(tree.path(), options);
    EXPECT_FALSE(result.timed_out) << "the run hung";
    EXPECT_EQ(result.exit_code, 0);
    // Anything the host adds is on standard error, each line its own.
    std::string err = result.err;
    for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
      EXPECT_EQ(err.compare(at, 10, "msgshift: "), 0) << err;
      if (err.find('\n', at) == std::string::npos) break;
    }
    return result;
  }
};

void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

class HostileEntryTest : public HostileEntriesTest,
                         public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileEntryTest, IsLeftOrPassedAsTheContractSays) {
  const HostileCase& c = GetParam();
  SCOPED_TRACE(c.name);
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root";
  Tree tree;
  tree.Config("netmail", "hold");
  c.lay(tree);
  testing::RunResult result = Run(tree);
  EXPECT_EQ(Finished(result.out), c.console) << "standard error:\n" << result.err;
  c.remains(tree);
  EXPECT_TRUE(tree.Hidden("hold").empty()) << "a temporary file was left in hold";
}

INSTANTIATE_TEST_SUITE_P(Table, HostileEntryTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.id);
                         });

// The longest paths names can still be formed in, and one character more:
// the run ends with the bad path report before anything is looked at.
TEST_F(HostileEntriesTest, APathTooLongToFormEveryNameInIsABadPathAndNothingMoves) {
  struct PathCase {
    const char* name;
    size_t netmail_length;  // With the backslash the run appends.
    size_t hold_length;
    const char* report;  // Empty when the paths are good.
  };
  const PathCase cases[] = {
      {"netmail path of 67 characters", 67, 70, ""},
      {"netmail path of 68 characters", 68, 10, "Bad netmail path: "},
      {"hold path of 71 characters", 10, 71, "Bad hold path: "},
      {"both too long", 80, 90, "Bad netmail path: "},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    // A directory below the tree, named relatively, its path as the run
    // forms it exactly that long.
    auto make = [&](const std::string& base, size_t length) {
      std::string leaf(length - base.size() - 2, 'd');
      fs::create_directories(tree / (base + "/" + leaf));
      return base + "/" + leaf;
    };
    auto dos_form = [](const std::string& path) {
      std::string dos = Upper(path) + "\\";
      std::replace(dos.begin(), dos.end(), '/', '\\');
      return dos;
    };
    std::string netmail = make("netmail", c.netmail_length);
    std::string hold = make("hold", c.hold_length);
    std::string netmail_dos = dos_form(netmail);
    std::string hold_dos = dos_form(hold);
    ASSERT_EQ(netmail_dos.size(), c.netmail_length);
    tree.Config(netmail_dos.substr(0, netmail_dos.size() - 1),
                hold_dos.substr(0, hold_dos.size() - 1));
    tree.Write(netmail + "/1.msg", kFirst, fs::perms::owner_all);
    testing::RunResult result = Run(tree);
    if (std::string(c.report).empty()) {
      EXPECT_EQ(Finished(result.out),
                Head(netmail_dos) + "\r\nMoving #1 to " + hold_dos + "1.MSG\r\n" + kFinished);
      EXPECT_EQ(ReadWhole(tree / (hold + "/1.msg")), kFirst);
      continue;
    }
    std::string path = std::string(c.report) == "Bad netmail path: " ? netmail_dos : hold_dos;
    EXPECT_EQ(result.out, "\r\n" + std::string(c.report) + path + "\r\n");
    EXPECT_EQ(ReadWhole(tree / (netmail + "/1.msg")), kFirst);
    EXPECT_TRUE(tree.HeldBytes().empty());
    for (const auto& entry : fs::recursive_directory_iterator(tree / "hold")) {
      EXPECT_TRUE(entry.is_directory()) << "something was filed: " << entry.path();
    }
  }
}

// A netmail directory whose messages cannot be deleted: each run copies the
// message, fails to delete it and takes its copy back, so however often the
// run is repeated the message is in netmail once and nowhere else. Root
// deletes whatever the mode bits say, so as root the runs are made as the
// unprivileged user nobody, in a tree that user owns.
TEST_F(HostileEntriesTest, RepeatedRunsOverAnUndeletableMessageLeaveNoCopyBehind) {
  Tree tree;
  tree.Config("netmail", "hold");
  fs::create_directory(tree / "bin");
  fs::copy_file(MSGSHIFT_BINARY, tree / "bin/msgshift");
  tree.Write("netmail/1.msg", kFirst, fs::perms::owner_all);
  std::optional<uid_t> user;
  if (geteuid() == 0) {
    user = kUnprivileged;
    for (const auto& entry : fs::recursive_directory_iterator(tree.path())) {
      ASSERT_EQ(lchown(entry.path().c_str(), kUnprivileged, kUnprivileged), 0);
    }
    ASSERT_EQ(chown(tree.path().c_str(), kUnprivileged, kUnprivileged), 0);
  }
  fs::permissions(tree / "netmail", fs::perms::owner_read | fs::perms::owner_exec);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    testing::RunResult result = Run(tree, tree / "bin/msgshift", user);
    EXPECT_EQ(result.out, Head() + Moving("1", 1) + "\r\nError deleting NETMAIL\\1.MSG\r\n");
    EXPECT_EQ(ReadWhole(tree / "netmail/1.msg"), kFirst);
    EXPECT_TRUE(testing::EmptyButTheLock(tree / "hold")) << "the copy was not taken back";
  }
  fs::permissions(tree / "netmail", fs::perms::owner_all);
}

}  // namespace
}  // namespace msgshift
