// The transaction of one message, where a fault would go unseen by a whole
// run's checks: what a take-back removes, what the check without a lease
// compares, the bits a copy gets, a copy interrupted by a signal, and the
// settling of what ended runs left, which only a run holding the lock does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/hidden_names.h"
#include "host/posix_platform.h"
#include "host/system_calls.h"
#include "main/run_state.h"
#include "message_writer.h"
#include "support/files.h"
#include "support/flock_holder.h"
#include "support/run_here.h"
#include "support/seam_hooks.h"
#include "support/working_dir.h"

namespace msgshift {
namespace {

using testing::ReadWhole;

using Acting = testing::SeamHooks;

bool Named(const sys::Event& event, sys::Call call, const char* prefix) {
  return event.call == call && event.name != nullptr &&
         std::strncmp(event.name, prefix, std::strlen(prefix)) == 0;
}

class TransactionTest : public testing::WorkingDirTest {
 protected:
  void SetUp() override {
    WorkingDirTest::SetUp();
    testing::LayRunTree();
    msgwrite::MessageFields fields;
    fields.attribute = msgwrite::kReceived;
    fields.body_size = 40000;  // More than a block: the rest moves in the kernel.
    message_ = msgwrite::StoredMessage(fields);
    ASSERT_TRUE(msgwrite::WriteFile("netmail/1.msg", message_));
  }
  void TearDown() override {
    sys::SetInterceptor(nullptr);
    WorkingDirTest::TearDown();
  }

  std::string Run(Acting* acting, time_t quiet_seconds = 2,
                  std::vector<std::string>* diagnostics = nullptr) {
    PosixPlatform host(0, nullptr);
    host.set_quiet_seconds(quiet_seconds);
    testing::HereRun run = testing::RunHere(host, acting);
    if (diagnostics != nullptr) *diagnostics = run.diagnostics;
    return run.console;
  }

  std::string message_;
};

// The delete fails once the copy is in place, and the copy is taken back:
// but only if the hold name still holds that copy, not another file that a
// program put there meanwhile on the same disk.
TEST_F(TransactionTest, ATakeBackRemovesOnlyTheCopyItMadeNotAFileOfTheSameDisk) {
  Acting acting;
  acting.before = [](const sys::Event& e) {
    if (!Named(e, sys::Call::kUnlinkat, ".msgshift-move-")) return 0;
    // Another program's file under the copy's name, then the release fails.
    msgwrite::WriteFile("hold/other", "another program's file");
    std::filesystem::rename("hold/other", "hold/1.msg");
    return EACCES;
  };
  std::string console = Run(&acting);
  EXPECT_TRUE(console.ends_with("\r\nError deleting NETMAIL\\1.MSG\r\n")) << console;
  EXPECT_EQ(ReadWhole("hold/1.msg"), "another program's file");
  EXPECT_TRUE(ReadWhole("netmail/1.msg") == message_);
}

// Without a lease the message is checked by its stat: a change of its mode
// alone moves only its change time, and is a change all the same, whether
// it comes as the copy opens the message or after the message is claimed.
TEST_F(TransactionTest, WithoutALeaseAChangeOfTheModeAloneKeepsTheMessageInPlace) {
  for (bool after_the_claim : {false, true}) {
    SCOPED_TRACE(after_the_claim ? "after the claim" : "as the copy opens it");
    std::filesystem::remove_all("hold");
    std::filesystem::create_directory("hold");
    ASSERT_TRUE(msgwrite::WriteFile("netmail/1.msg", message_));
    Acting acting;
    acting.before = [&](const sys::Event& e) {
      bool lease = e.call == sys::Call::kFcntl && e.flags == F_SETLEASE;
      if (after_the_claim ? Named(e, sys::Call::kOpenat, ".msgshift-tmp-") : lease) {
        for (const auto& entry : std::filesystem::directory_iterator("netmail")) {
          if (entry.path().filename() != kLockFileName) chmod(entry.path().c_str(), 0640);
        }
      }
      return lease ? EACCES : 0;
    };
    std::string console = Run(&acting, 0);
    EXPECT_TRUE(console.ends_with("\r\nError copying NETMAIL\\1.MSG to HOLD\\1.MSG\r\n"))
        << console;
    EXPECT_TRUE(ReadWhole("netmail/1.msg") == message_);
    EXPECT_TRUE(testing::EmptyButTheLock("hold"));
  }
}

TEST_F(TransactionTest, ACopyNeverKeepsASetUserSetGroupOrStickyBit) {
  ASSERT_EQ(chmod("netmail/1.msg", 07640), 0);
  std::string console = Run(nullptr);
  struct stat status;
  ASSERT_EQ(stat("hold/1.msg", &status), 0) << console;
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// A full disk is a short write, and the sysop is told the host's reason.
TEST_F(TransactionTest, ACopyOntoAFullDiskSaysSo) {
  Acting acting;
  acting.before = [](const sys::Event& e) { return e.call == sys::Call::kPwrite ? ENOSPC : 0; };
  std::vector<std::string> told;
  std::string console = Run(&acting, 2, &told);
  EXPECT_TRUE(console.ends_with("\r\nError copying NETMAIL\\1.MSG to HOLD\\1.MSG\r\n")) << console;
  ASSERT_FALSE(told.empty());
  EXPECT_NE(told.back().find("No space left on device"), std::string::npos) << told.back();
  EXPECT_TRUE(ReadWhole("netmail/1.msg") == message_);
}

// A netmail directory on a file system mounted read-only: the message's
// open for reading and writing meets it at once, before anything is copied.
TEST_F(TransactionTest, AReadOnlyNetmailFileSystemEndsTheRunAtTheOpenWithNothingCopied) {
  Acting acting;
  acting.after = [](const sys::Event& e) {
    if (e.call != sys::Call::kFstatvfs || e.result != 0) return;
    auto* status = static_cast<struct statvfs*>(const_cast<void*>(e.data));
    status->f_flag |= ST_RDONLY;
  };
  std::string console = Run(&acting);
  EXPECT_TRUE(console.ends_with("\r\n\r\n\a Unexpected Error  70 at  2\r\n\r\n")) << console;
  EXPECT_EQ(console.find("Moving"), std::string::npos) << console;
  EXPECT_TRUE(testing::EmptyButTheLock("hold"));
  EXPECT_TRUE(ReadWhole("netmail/1.msg") == message_);
}

// A message with holes is copied with them: no block is written for a hole.
TEST_F(TransactionTest, ASparseMessageIsCopiedWithItsHoles) {
  constexpr off_t kSize = 8 << 20;
  ASSERT_EQ(truncate("netmail/1.msg", kSize), 0);
  std::string console = Run(nullptr);
  struct stat copy;
  ASSERT_EQ(stat("hold/1.msg", &copy), 0) << console;
  EXPECT_EQ(copy.st_size, kSize);
  EXPECT_LT(copy.st_blocks * 512, kSize / 8);
  std::string bytes = ReadWhole("hold/1.msg");
  EXPECT_TRUE(bytes.compare(0, message_.size(), message_) == 0);
  EXPECT_EQ(bytes.find_first_not_of('\0', message_.size()), std::string::npos);
}

TEST_F(TransactionTest, ACopyInterruptedByASignalGoesOn) {
  Acting acting;
  bool interrupted = false;
  acting.before = [&](const sys::Event& e) {
    if (e.call != sys::Call::kCopyFileRange || interrupted) return 0;
    interrupted = true;
    return EINTR;
  };
  std::string console = Run(&acting);
  EXPECT_TRUE(interrupted);
  EXPECT_NE(console.find("\r\nFinished  - elapsed time "), std::string::npos) << console;
  EXPECT_TRUE(ReadWhole("hold/1.msg") == message_);
}

// What an ended run left is settled only by a run that holds the lock: while
// another holds it, a claimed message stays as it is.
TEST_F(TransactionTest, NothingIsSettledWithoutTheLock) {
  std::string claim = "netmail/" + MoveClaimName(1, "2.msg");
  ASSERT_TRUE(msgwrite::WriteFile(claim, message_));
  ASSERT_TRUE(msgwrite::WriteFile("hold/" + TemporaryName(1, 1), "half"));
  {
    PosixPlatform host(0, nullptr);
    ASSERT_EQ(host.LockDirectories("HOLD\\", "NETMAIL\\", 0), 0);
  }
  std::filesystem::rename("netmail/2.msg", claim);
  ASSERT_TRUE(msgwrite::WriteFile("hold/" + TemporaryName(1, 1), "half"));
  testing::FlockHolder holder("netmail/" + std::string(kLockFileName));
  PosixPlatform host(0, nullptr);
  EXPECT_EQ(host.LockDirectories("HOLD\\", "NETMAIL\\", 0), dos::kLockViolation);
  EXPECT_TRUE(ReadWhole(claim) == message_);
  EXPECT_EQ(ReadWhole("hold/" + TemporaryName(1, 1)), "half");
}

}  // namespace
}  // namespace msgshift
