// The netmail and hold directories held as handles for a run, on real
// directories: a directory renamed mid-run does not redirect the run;
// another program's creates and deletes between two messages are seen as
// the run needs them; and a hold number in use costs no system call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/run_error.h"
#include "host/posix_platform.h"
#include "host/system_calls.h"
#include "main/run_state.h"
#include "message_writer.h"
#include "support/call_counter.h"
#include "support/files.h"
#include "support/flock_holder.h"
#include "support/test_platform.h"
#include "support/working_dir.h"

namespace msgshift {
namespace {

namespace fs = std::filesystem;
using Call = TestPlatform::Call;
using testing::CallCounter;
using testing::HostOrder;
using testing::ReadWhole;

std::string ReceivedMessage(unsigned long seed) {
  msgwrite::MessageFields fields;
  fields.attribute = msgwrite::kReceived;
  fields.body_size = 200;
  fields.seed = seed;
  return msgwrite::StoredMessage(fields);
}

std::string Moving(const std::string& number, int hold_number) {
  return "\r\nMoving #" + number + " to HOLD\\" + std::to_string(hold_number) + ".MSG\r\n";
}

class DirectoryHandlesTest : public testing::WorkingDirTest {
 protected:
  void SetUp() override {
    WorkingDirTest::SetUp();
    fs::create_directory("netmail");
    fs::create_directory("hold");
    ASSERT_TRUE(msgwrite::WriteFile("MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
  }

  // Lays received messages 1 to `count` in `dir` and gives their bytes.
  std::map<std::string, std::string> LayMessages(const std::string& dir, int count,
                                                 unsigned long seed = 1) {
    std::map<std::string, std::string> laid;
    for (int i = 1; i <= count; ++i) {
      std::string name = std::to_string(i) + ".msg";
      laid[name] = ReceivedMessage(seed + i);
      EXPECT_TRUE(msgwrite::WriteFile(dir + "/" + name, laid[name]));
    }
    return laid;
  }

  // One whole run in this process; `before` is called before each DOS call
  // with the number of messages deleted so far. Gives the console.
  std::string Run(const std::function<void(Call, int deleted)>& before) {
    PosixPlatform host(0, nullptr);
    TestPlatform platform(host);
    int deleted = 0;
    platform.before_call = [&](Call call) {
      if (before) before(call, deleted);
      if (call == Call::kDelete) ++deleted;
    };
    RunState run(platform);
    try {
      run.Run();
    } catch (const ProcessEnded&) {
    }
    opened_.clear();
    for (const TestPlatform::Record& record : platform.calls()) {
      if (record.call == Call::kOpen) opened_.push_back(record.name);
    }
    return platform.console;
  }

  // Whether the last run opened the DOS name `name`.
  bool Opened(const std::string& name) const {
    return std::find(opened_.begin(), opened_.end(), name) != opened_.end();
  }

  // The console of a run that moved `numbers`, in that order, to hold
  // numbers from 1 on, skipping those in `taken`.
  static std::string MovedConsole(const std::vector<std::string>& numbers,
                                  const std::vector<int>& taken = {}) {
    std::string console =
        "MSGSHIFT 1.1 - moves received netmail to the hold directory\r\n\r\n"
        "Reading NETMAIL\\ ...\r\n\r\n";
    int hold_number = 1;
    for (const std::string& number : numbers) {
      while (std::find(taken.begin(), taken.end(), hold_number) != taken.end()) ++hold_number;
      console += Moving(number, hold_number++);
    }
    return console + "\r\nFinished  - elapsed time 00:00:00\r\n";
  }

  // The number texts of the messages of `dir` in the host's order.
  static std::vector<std::string> NumbersInOrder(const std::string& dir) {
    std::vector<std::string> numbers;
    for (const std::string& name : HostOrder(dir))
      numbers.push_back(name.substr(0, name.find('.')));
    return numbers;
  }

  std::vector<std::string> opened_;  // The names the last run opened.
};

// The netmail directory is renamed away while the run is in it, and a new
// one with other messages takes its name: the run goes on in the directory
// it holds and locked, and never touches the new one.
TEST_F(DirectoryHandlesTest, ADirectoryRenamedMidRunIsTheOneTheRunGoesOnIn) {
  std::map<std::string, std::string> held = LayMessages("netmail", 4);
  std::vector<std::string> order = NumbersInOrder("netmail");
  std::map<std::string, std::string> newcomers;
  bool renamed = false;
  bool new_one_was_free = false;
  bool held_one_was_locked = false;
  std::string console = Run([&](Call call, int deleted) {
    if (call != Call::kDelete || deleted != 1 || renamed) return;
    renamed = true;
    fs::rename("netmail", "netmail.old");
    fs::create_directory("netmail");
    newcomers = LayMessages("netmail", 4, 100);
    // The lock is the held directory's: the new one has no lock file, the
    // old one's is still locked.
    new_one_was_free = !fs::exists("netmail/" + std::string(kLockFileName));
    held_one_was_locked = testing::Flocked("netmail.old/" + std::string(kLockFileName));
  });
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(new_one_was_free);
  EXPECT_TRUE(held_one_was_locked);
  EXPECT_EQ(console, MovedConsole(order));
  EXPECT_TRUE(HostOrder("netmail.old").empty()) << "every message of the held directory moved";
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(ReadWhole("hold/" + std::to_string(i + 1) + ".msg"), held[order[i] + ".msg"]);
  }
  EXPECT_EQ(HostOrder("hold").size(), order.size());
  for (const auto& [name, bytes] : newcomers) {
    EXPECT_EQ(ReadWhole("netmail/" + name), bytes) << "the new directory was touched";
  }
  EXPECT_EQ(HostOrder("netmail").size(), newcomers.size());
}

// Another program acts between two messages, straight after the run's own
// change (in the same tick of the file system's clock as a rule): what it
// made or took away is seen as the run needs it.
TEST_F(DirectoryHandlesTest, AnotherProgramsCreateOrDeleteBetweenTwoMessagesIsSeen) {
  enum class Act { kNewMessage, kMessageDeleted, kHoldFileMade };
  struct Case {
    const char* name;
    Act act;
  } cases[] = {
      {"a message made after the search began is not delivered", Act::kNewMessage},
      {"a message deleted before it is judged is left alone", Act::kMessageDeleted},
      {"a hold file made between two messages is a number in use", Act::kHoldFileMade},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("netmail");
    fs::remove_all("hold");
    fs::create_directory("netmail");
    fs::create_directory("hold");
    std::map<std::string, std::string> laid = LayMessages("netmail", 4);
    std::vector<std::string> order = NumbersInOrder("netmail");
    const std::string others = "another program's file";
    std::vector<std::string> moved = order;
    std::vector<int> taken;
    bool acted = false;
    std::string console = Run([&](Call call, int deleted) {
      // Right after the first message's delete, before the next is opened.
      if (acted || deleted != 1 || call == Call::kDelete) return;
      acted = true;
      switch (c.act) {
        case Act::kNewMessage:
          ASSERT_TRUE(msgwrite::WriteFile("netmail/99.msg", ReceivedMessage(99)));
          break;
        case Act::kMessageDeleted:
          fs::remove("netmail/" + order.back() + ".msg");
          break;
        case Act::kHoldFileMade:
          ASSERT_TRUE(msgwrite::WriteFile("hold/2.msg", others));
          break;
      }
    });
    ASSERT_TRUE(acted);
    if (c.act == Act::kMessageDeleted) {
      // Not delivered at all: the run never even tried to open it.
      EXPECT_FALSE(Opened("NETMAIL\\" + order.back() + ".MSG"));
      EXPECT_TRUE(Opened("NETMAIL\\" + order.front() + ".MSG"));
      moved.pop_back();
    }
    if (c.act == Act::kHoldFileMade) taken.push_back(2);
    EXPECT_EQ(console, MovedConsole(moved, taken));
    int hold_number = 1;
    for (const std::string& number : moved) {
      if (hold_number == 2 && c.act == Act::kHoldFileMade) ++hold_number;
      EXPECT_EQ(ReadWhole("hold/" + std::to_string(hold_number++) + ".msg"), laid[number + ".msg"]);
    }
    if (c.act == Act::kHoldFileMade) {
      EXPECT_EQ(ReadWhole("hold/2.msg"), others);
    }
    std::vector<std::string> left = HostOrder("netmail");
    if (c.act == Act::kNewMessage) {
      EXPECT_EQ(left, std::vector<std::string>{"99.msg"});
      EXPECT_EQ(ReadWhole("netmail/99.msg"), ReceivedMessage(99));
    } else {
      EXPECT_TRUE(left.empty());
    }
  }
}

// A hold number in use is answered from the index: an ordinary entry costs
// no call at all, before the run's own changes and after them; only a
// number found free after an own change is asked of the directory, once.
TEST_F(DirectoryHandlesTest, AHoldNumberInUseIsAnsweredWithoutASystemCall) {
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(msgwrite::WriteFile("hold/" + std::to_string(i) + (i % 2 ? ".msg" : ".MSG"), "x"));
  }
  ASSERT_TRUE(msgwrite::WriteFile("netmail/1.msg", ReceivedMessage(1)));
  PosixPlatform host(0, nullptr);
  ASSERT_TRUE(host.NameInUse("HOLD\\1.MSG"));  // Resolves and reads the hold directory.

  auto in_use_costs = [&](const char* when) {
    SCOPED_TRACE(when);
    CallCounter calls;
    for (int i = 1; i <= 50; ++i) {
      EXPECT_TRUE(host.NameInUse(("HOLD\\" + std::to_string(i) + ".MSG").c_str())) << i;
    }
    EXPECT_EQ(calls[sys::Call::kOpenat], 0u);
    EXPECT_EQ(calls[sys::Call::kFstatat], 0u);
    EXPECT_LE(calls.Total(), 1u) << "at most the one fstat of the hold directory";
  };
  in_use_costs("before an own change");

  // An own change: a copy committed under 51.
  Answer copy = host.CreateReplacement("HOLD\\51.MSG");
  ASSERT_TRUE(copy.ok());
  ASSERT_EQ(host.Write(copy.value, "copy", 4).value, 4);
  ASSERT_EQ(host.CommitReplacement(copy.value), 0);
  in_use_costs("after an own change");

  CallCounter calls;
  EXPECT_TRUE(host.NameInUse("HOLD\\51.MSG")) << "the own copy";
  EXPECT_EQ(calls.Total(), 0u);
  EXPECT_FALSE(host.NameInUse("HOLD\\52.MSG"));
  EXPECT_EQ(calls[sys::Call::kFstatat], 1u) << "a free number after an own change is asked";
  EXPECT_EQ(calls[sys::Call::kOpenat], 0u);
}

// Once the run has changed the netmail directory, a search step learns
// that the entry it delivers is still there by opening it, and the open of
// the message that follows is that open: one openat per message, no look
// by name, and the bytes read are the delivered message's.
TEST_F(DirectoryHandlesTest, AfterAnOwnChangeASearchStepOpensTheMessageItDelivers) {
  std::map<std::string, std::string> laid = LayMessages("netmail", 5);
  PosixPlatform host(0, nullptr);
  char dta[128] = {};
  host.SetDta(dta);
  auto delivered = [&] { return "NETMAIL\\" + std::string(dta + kDtaName); };
  ASSERT_EQ(host.FindFirst("NETMAIL\\*.MSG", 0), 0);
  std::string first = delivered();
  Answer opened = host.Open(first.c_str(), dos::kReadWriteAccess);
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(host.Close(opened.value), 0);
  ASSERT_EQ(host.Delete(first.c_str()), 0);  // The run's own change.

  int messages = 0;
  while (true) {
    CallCounter calls;
    if (host.FindNext() != 0) break;
    std::string name = delivered();
    opened = host.Open(name.c_str(), dos::kReadWriteAccess);
    ASSERT_TRUE(opened.ok()) << name;
    char header[190];
    ASSERT_EQ(host.Read(opened.value, header, sizeof header).value, 190);
    ASSERT_EQ(host.Close(opened.value), 0);
    SCOPED_TRACE(name);
    std::string leaf = name.substr(name.find('\\') + 1);
    std::transform(leaf.begin(), leaf.end(), leaf.begin(), ::tolower);
    EXPECT_EQ(std::string(header, sizeof header), laid[leaf].substr(0, 190));
    EXPECT_EQ(calls[sys::Call::kOpenat], 1u) << "the search step's open serves the message";
    EXPECT_EQ(calls[sys::Call::kFstatat], 0u);
    ++messages;
  }
  EXPECT_EQ(messages, 4);
}

}  // namespace
}  // namespace msgshift
