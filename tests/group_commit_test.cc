// Copies made durable in batches: where a batch ends, what each failing step
// of its barrier set leaves, and that the console log is the one the
// per-message run writes, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/posix_platform.h"
#include "host/system_calls.h"
#include "main/run_state.h"
#include "message_writer.h"
#include "support/exactly_once.h"
#include "support/files.h"
#include "support/run_here.h"
#include "support/seam_hooks.h"
#include "support/working_dir.h"

namespace msgshift {
namespace {

using testing::Finished;
using testing::LaidMessage;

using Watcher = testing::SeamHooks;

class GroupCommitTest : public testing::WorkingDirTest {
 protected:
  void TearDown() override {
    sys::SetInterceptor(nullptr);
    WorkingDirTest::TearDown();
  }

  // `count` messages, every third one not received, and hold number 1 taken.
  void Lay(int count) {
    std::filesystem::remove_all("netmail");
    std::filesystem::remove_all("hold");
    testing::LayRunTree();
    ASSERT_TRUE(msgwrite::WriteFile("hold/1.msg", kEarlier));
    messages_.clear();
    for (int i = 1; i <= count; ++i) {
      msgwrite::MessageFields fields;
      fields.attribute = i % 3 == 0 ? 0 : msgwrite::kReceived;
      fields.body_size = 100 + 37 * i;
      fields.seed = static_cast<unsigned long>(i);
      std::string name = std::to_string(i) + ".msg";
      std::string bytes = msgwrite::StoredMessage(fields);
      ASSERT_TRUE(msgwrite::WriteFile("netmail/" + name, bytes));
      messages_.push_back({name, bytes, fields.attribute != 0});
    }
  }

  testing::HereRun Run(SyncMode mode, Watcher* watcher = nullptr,
                       size_t batch_messages = kBatchMessages) {
    PosixPlatform host(0, nullptr);
    host.set_sync_mode(mode);
    host.set_batch_messages(batch_messages);
    return testing::RunHere(host, watcher);
  }

  testing::Verdict Judge(Finished finished) const {
    return testing::Judge(messages_, testing::ListDirectory("netmail"),
                          testing::ListDirectory("hold"), {kEarlier}, finished);
  }

  static bool IsTemporaryRename(const sys::Event& event) {
    return event.call == sys::Call::kRenameat2 && event.name != nullptr &&
           std::strncmp(event.name, ".msgshift-tmp-", 14) == 0;
  }

  const std::string kEarlier = msgwrite::StoredMessage({});
  std::vector<LaidMessage> messages_;
};

TEST_F(GroupCommitTest, TheLogIsThePerMessageRunsByteForByteAndEachMessageIsMovedOnce) {
  for (int count : {1, 7, 300}) {
    SCOPED_TRACE(count);
    Lay(count);
    testing::HereRun each = Run(SyncMode::kEach);
    testing::Listing hold_each = testing::ListDirectory("hold");
    Lay(count);
    testing::HereRun batch = Run(SyncMode::kBatch);
    // The elapsed time is the only text that may differ.
    auto without_time = [](std::string log) { return log.substr(0, log.rfind("elapsed time")); };
    EXPECT_EQ(without_time(batch.console), without_time(each.console));
    EXPECT_EQ(testing::ListDirectory("hold"), hold_each);
    EXPECT_TRUE(Judge(Finished::kMoved).Clean()) << Judge(Finished::kMoved).Summary();
  }
}

TEST_F(GroupCommitTest, ABatchEndsAtItsBoundInMessagesAndAtTheEndOfTheRun) {
  Lay(600);  // 400 received: a batch of 256 and one of 144.
  Watcher watcher;
  Run(SyncMode::kBatch, &watcher, 256);
  EXPECT_EQ(watcher.made[sys::Call::kSyncfs], 2);
  EXPECT_EQ(watcher.made[sys::Call::kFsync], 4);  // Hold and netmail, each batch.
  EXPECT_TRUE(Judge(Finished::kMoved).Clean());

  Lay(600);
  Watcher each;
  Run(SyncMode::kEach, &each);
  EXPECT_EQ(each.made[sys::Call::kSyncfs], 0);
  EXPECT_GE(each.made[sys::Call::kFsync], 800);  // Two barriers a message.
}

// A copy held back has no entry yet, but its name is taken: a look for a
// free number passes it, as it passes a copy already in place.
TEST_F(GroupCommitTest, TheHoldNameOfACopyHeldBackIsInUseUntilItsBatchEnds) {
  Lay(9);  // Received: 1, 2, 4, 5, 7, 8, to hold numbers 2 to 7.
  PosixPlatform host(0, nullptr);
  host.set_sync_mode(SyncMode::kBatch);
  std::map<std::string, bool> in_use;
  bool asking = false;
  Watcher watcher;
  watcher.before = [&](const sys::Event& event) {
    // At the batch's end, before its barrier, every copy is still held back.
    if (!asking && in_use.empty() && event.call == sys::Call::kSyncfs) {
      asking = true;
      for (const char* name :
           {"HOLD\\1.MSG", "HOLD\\2.MSG", "hold\\5.msg", "HOLD\\7.MSG", "HOLD\\8.MSG"}) {
        in_use[name] = host.NameInUse(name);
      }
      asking = false;
    }
    return 0;
  };
  testing::RunHere(host, &watcher);
  std::map<std::string, bool> expected = {{"HOLD\\1.MSG", true},
                                          {"HOLD\\2.MSG", true},
                                          {"hold\\5.msg", true},
                                          {"HOLD\\7.MSG", true},
                                          {"HOLD\\8.MSG", false}};
  EXPECT_EQ(in_use, expected);
  EXPECT_EQ(watcher.made[sys::Call::kSyncfs], 1);
  EXPECT_TRUE(Judge(Finished::kMoved).Clean()) << Judge(Finished::kMoved).Summary();
}

// Two descriptors a message: a batch larger than half the usual soft limit
// of 1024 needs the limit raised, and gets it where the hard limit allows.
TEST_F(GroupCommitTest, ABatchHasTheDescriptorsItsMessagesNeed) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 2 * kBatchMessages + kDescriptorsBesideBatch) {
    GTEST_SKIP() << "the hard descriptor limit is " << before.rlim_max;
  }
  rlimit usual{1024, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  Lay(900);  // 600 received, in one batch unless it runs past its second.
  Watcher watcher;
  Run(SyncMode::kBatch, &watcher);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(after.rlim_cur, 2 * kBatchMessages + kDescriptorsBesideBatch);
  EXPECT_GE(watcher.made[sys::Call::kSyncfs], 1);
  EXPECT_TRUE(Judge(Finished::kMoved).Clean()) << Judge(Finished::kMoved).Summary();
}

TEST(BatchRoomTest, TheSoftLimitIsRaisedAsFarAsABatchNeedsAndTheBatchFitsWhatIsLeft) {
  constexpr rlim_t kWanted = 2 * kBatchMessages + kDescriptorsBesideBatch;
  struct Case {
    rlim_t soft, hard;
    size_t messages;
    rlim_t soft_after;
  } cases[] = {
      {1024, 524288, kBatchMessages, kWanted},         // Raised as far as needed.
      {1024, RLIM_INFINITY, kBatchMessages, kWanted},  // No hard limit.
      {65536, 65536, kBatchMessages, 65536},           // Enough already: kept.
      {RLIM_INFINITY, RLIM_INFINITY, kBatchMessages, RLIM_INFINITY},
      {1024, 1024, 384, 1024},  // (1024 - 256) / 2.
      {1024, 2048, 896, 2048},  // Raised to the hard limit.
      {300, 300, 22, 300},
      {256, 256, 1, 256},  // Room for one at a time.
      {16, 16, 1, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.soft) + " of " + std::to_string(c.hard));
    BatchRoom room = BatchRoomFor(c.soft, c.hard);
    EXPECT_EQ(room.messages, c.messages);
    EXPECT_EQ(room.soft, c.soft_after);
  }
}

TEST_F(GroupCommitTest, ABatchEndsAtItsBoundInTime) {
  Lay(6);  // Received: 1, 2, 4, 5.
  Watcher watcher;
  int opens_of_4 = 0;
  watcher.before = [&](const sys::Event& event) {
    // The run is held up before message 4 is judged: the batch of 1 and 2
    // is over its time by then, and ends before the next message.
    if (event.call == sys::Call::kOpenat && event.name != nullptr &&
        std::string(event.name) == "4.msg" && opens_of_4++ == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    return 0;
  };
  Run(SyncMode::kBatch, &watcher);
  EXPECT_EQ(watcher.made[sys::Call::kSyncfs], 2);
  EXPECT_TRUE(Judge(Finished::kMoved).Clean());
}

// A step of the barrier set that fails puts every message not yet in place
// back under its name and reports "Error copying" for the first of them.
TEST_F(GroupCommitTest, AFailingStepOfTheBarrierSetPutsBackEveryMessageNotInPlace) {
  struct Case {
    const char* name;
    std::function<int(const sys::Event&, int& renames)> fail;
    size_t first_back;           // Which moved message is the first put back.
    std::set<std::string> hold;  // What the hold directory holds afterwards.
  };
  const Case cases[] = {
      {"the barrier fails",
       [](const sys::Event& e, int&) { return e.call == sys::Call::kSyncfs ? EIO : 0; },
       0,
       {"1.msg"}},
      {"another program makes the second hold name first",
       [](const sys::Event& e, int& renames) {
         if (IsTemporaryRename(e) && ++renames == 2) {
           msgwrite::WriteFile("hold/3.msg", "another program's file");
         }
         return 0;
       },
       1,
       {"1.msg", "2.msg", "3.msg"}},
      {"the hold directory cannot be made durable",
       [](const sys::Event& e, int& renames) {
         renames += IsTemporaryRename(e) ? 1 : 0;
         return e.call == sys::Call::kFsync && renames == 4 ? EIO : 0;
       },
       0,
       {"1.msg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lay(6);
    Watcher watcher;
    int renames = 0;
    watcher.before = [&](const sys::Event& e) { return c.fail(e, renames); };
    testing::HereRun outcome = Run(SyncMode::kBatch, &watcher);
    // The moved messages in the host's directory order, as the log names them.
    std::vector<std::string> order;
    for (size_t at = 0; (at = outcome.console.find("Moving #", at)) != std::string::npos; ++at) {
      order.push_back(outcome.console.substr(at + 8, outcome.console.find(' ', at + 8) - at - 8));
    }
    ASSERT_EQ(order.size(), 4u) << outcome.console;
    std::string report = "Error copying NETMAIL\\" + order[c.first_back] + ".MSG to HOLD\\" +
                         std::to_string(c.first_back + 2) + ".MSG";
    EXPECT_TRUE(outcome.console.ends_with("\r\n\r\n" + report + "\r\n")) << outcome.console;
    std::set<std::string> hold;
    for (const auto& [name, bytes] : testing::ListDirectory("hold")) {
      if (name != ".msgshift.lock") hold.insert(name);
    }
    EXPECT_EQ(hold, c.hold);
    // Every message whole in exactly one place, none left hidden.
    testing::Listing netmail = testing::ListDirectory("netmail");
    for (const LaidMessage& m : messages_) {
      int copies = 0;
      for (const auto& [name, bytes] : testing::ListDirectory("hold")) copies += bytes == m.bytes;
      EXPECT_EQ(static_cast<int>(netmail.count(m.name)) + copies, 1) << m.name;
    }
    for (const auto& [name, bytes] : netmail) {
      EXPECT_TRUE(!name.starts_with(".") || name == ".msgshift.lock") << name;
    }
  }
}

}  // namespace
}  // namespace msgshift
