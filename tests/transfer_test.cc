// The transfer over the scriptable platform: how often the free-number search
// asks the host once the hold numbers have run out, and the reasons standard
// error gives for a copy or a delete that failed, in the host's own words.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "host/posix_platform.h"
#include "host/system_calls.h"
#include "main/run_state.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/test_platform.h"
#include "support/working_dir.h"

namespace msgshift {
namespace {

using Call = TestPlatform::Call;

const std::string kHead =
    "MSGSHIFT 1.1 - moves received netmail to the hold directory\r\n\r\n"
    "Reading NETMAIL\\ ...\r\n\r\n";

// The double with a hold directory whose numbers below `first_free` are
// all in use, without 32766 files to lay, and with the host's words for a
// failure scripted: they are what TakeFailure gives after the call that
// failed, as the host gives its own.
class ScriptedHost : public TestPlatform {
 public:
  using TestPlatform::TestPlatform;

  bool NameInUse(const char* name) override {
    ++names_asked;
    std::string text(name);
    if (text.starts_with("HOLD\\") && text.ends_with(".MSG")) {
      long number = std::stol(text.substr(5));
      if (number < first_free) return true;
    }
    return TestPlatform::NameInUse(name);
  }
  uint16_t Delete(const char* name) override {
    uint16_t answer = TestPlatform::Delete(name);
    if (answer != 0) words_ = delete_words;
    return answer;
  }
  uint16_t CommitReplacement(Handle handle) override {
    uint16_t answer = TestPlatform::CommitReplacement(handle);
    if (answer != 0) words_ = commit_words;
    return answer;
  }
  std::string TakeFailure() override {
    std::string inner = TestPlatform::TakeFailure();
    return words_.empty() ? inner : std::exchange(words_, std::string());
  }
  // Words left over from a call whose failure the run does not tell.
  void LeaveStaleWords(std::string words) { words_ = std::move(words); }

  long first_free = 1;
  int names_asked = 0;
  std::string delete_words;
  std::string commit_words;

 private:
  std::string words_;
};

class TransferTest : public testing::WorkingDirTest {
 protected:
  void SetUp() override {
    WorkingDirTest::SetUp();
    testing::LayRunTree();
  }

  void Run() {
    try {
      run_.Run();
    } catch (const ProcessEnded&) {
    }
  }

  PosixPlatform host_{0, nullptr};
  ScriptedHost platform_{host_};
  RunState run_{platform_};
};

// Once 32767 is used, or found taken, no number is left: each later message
// stays where it is without another look at the hold directory.
TEST_F(TransferTest, NoNumberIsAskedForOnceTheNumbersHaveRunOut) {
  for (long first_free : {32767L, 32768L}) {
    SCOPED_TRACE(first_free);
    for (int i = 1; i <= 3; ++i) testing::LayMessage("netmail/" + std::to_string(i) + ".msg");
    PosixPlatform host(0, nullptr);  // Its own, for directories made afresh.
    ScriptedHost platform(host);
    platform.first_free = first_free;
    RunState run(platform);
    try {
      run.Run();
    } catch (const ProcessEnded&) {
    }
    // Each number from 1 to 32767 is asked once, for the first message only.
    EXPECT_EQ(platform.names_asked, 32767);
    bool used = first_free == 32767;
    EXPECT_EQ(platform.console.find("Moving #") != std::string::npos, used) << platform.console;
    EXPECT_EQ(std::filesystem::exists("hold/32767.msg"), used);
    size_t left = 0;
    for (const std::string& line : platform.diagnostics) {
      if (line.find("left in place: no hold number up to 32767 is left in this run") !=
          std::string::npos) {
        ++left;
      }
    }
    EXPECT_EQ(left, used ? 2u : 3u);
    EXPECT_EQ(run.NextHoldNumber, first_free == 32767 ? 32768 : 1);
    std::filesystem::remove_all("netmail");
    std::filesystem::remove_all("hold");
    std::filesystem::create_directory("netmail");
    std::filesystem::create_directory("hold");
  }
}

// The numbers are tried in turn, also where they gain a digit: each name is
// asked once, and the moves go to the free ones, named in full.
TEST_F(TransferTest, HoldNumbersAreTriedInTurnAcrossAnExtraDigit) {
  const struct {
    long first_free;
    long taken;
    std::vector<long> moved;
  } cases[] = {
      {1, 3, {1, 2, 4}},
      {9, 10, {9, 11, 12}},
      {18, 19, {18, 20, 21}},
      {98, 99, {98, 100, 101}},
      {9999, 10001, {9999, 10000, 10002}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_free);
    for (int i = 1; i <= 3; ++i) testing::LayMessage("netmail/" + std::to_string(i) + ".msg");
    ASSERT_TRUE(msgwrite::WriteFile("hold/" + std::to_string(c.taken) + ".msg", ""));
    PosixPlatform host(0, nullptr);
    ScriptedHost platform(host);
    platform.first_free = c.first_free;
    RunState run(platform);
    try {
      run.Run();
    } catch (const ProcessEnded&) {
    }
    std::vector<std::string> asked;
    for (const auto& record : platform.CallsOf(Call::kNameInUse)) asked.push_back(record.name);
    std::vector<std::string> expected_asked;
    for (long n = c.first_free; n <= c.moved.back(); ++n) {
      expected_asked.push_back("HOLD\\" + std::to_string(n) + ".MSG");
    }
    EXPECT_EQ(asked, expected_asked);
    for (long n : c.moved) {
      std::string name = std::to_string(n);
      EXPECT_NE(platform.console.find(" to HOLD\\" + name + ".MSG\r\n"), std::string::npos)
          << platform.console;
      EXPECT_TRUE(std::filesystem::exists("hold/" + name + ".msg")) << name;
    }
    std::filesystem::remove_all("netmail");
    std::filesystem::remove_all("hold");
    std::filesystem::create_directory("netmail");
    std::filesystem::create_directory("hold");
  }
}

// The line for a failed copy or delete carries the host's words for the
// call that failed, and never words left from an earlier call.
TEST_F(TransferTest, AFailedCopyOrDeleteIsToldInTheHostsWords) {
  const struct {
    const char* name;
    Call call;
    int err;
    std::string config;
    std::string line;
  } cases[] = {
      {"a commit on a full disk", Call::kCommitReplacement, ENOSPC, "netmail\r\nhold\r\n",
       "cannot copy NETMAIL\\5.MSG (\"<dir>/netmail/5.msg\") to HOLD\\1.MSG "
       "(\"<dir>/hold/1.msg\"): "
       "the commit words; the message stays where it is"},
      {"a delete refused", Call::kDelete, EACCES, "netmail\r\nhold\r\nKILL\r\n",
       "cannot delete NETMAIL\\5.MSG (\"<dir>/netmail/5.msg\"): the delete words; the message "
       "stays where it is"},
  };
  const std::string here = std::filesystem::current_path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(msgwrite::WriteFile("MSGSHIFT.CFG", c.config));
    testing::LayMessage("netmail/5.msg");
    ScriptedHost platform(host_);
    platform.commit_words = "the commit words";
    platform.delete_words = "the delete words";
    platform.FailCall(c.call, 1, c.err);
    // Stale words from the scan, which the line must not take for its own.
    platform.before_call = [&](Call call) {
      if (call == Call::kNameInUse) platform.LeaveStaleWords("stale words");
    };
    RunState run(platform);
    try {
      run.Run();
    } catch (const ProcessEnded&) {
    }
    std::string line = c.line;
    for (size_t at; (at = line.find("<dir>")) != std::string::npos;) line.replace(at, 5, here);
    ASSERT_EQ(platform.diagnostics.size(), 1u) << platform.diagnostics[0];
    EXPECT_EQ(platform.diagnostics[0], line);
    EXPECT_TRUE(std::filesystem::exists("netmail/5.msg"));
  }
}

// Fails every open for writing once armed: a netmail directory on a file
// system mounted read-only.
class ReadOnlyFileSystem : public sys::Interceptor {
 public:
  int Before(const sys::Event& event) override {
    return armed && (event.call == sys::Call::kOpenat || event.call == sys::Call::kOpen) ? EROFS
                                                                                         : 0;
  }
  bool armed = false;
};

// A read-only file system is said as such, not as "Permission denied"; the
// console log is the report of error 70 as specified.
TEST_F(TransferTest, AReadOnlyFileSystemIsSaidAsSuch) {
  testing::LayMessage("netmail/5.msg");
  ReadOnlyFileSystem read_only;
  bool searched = false;
  platform_.before_call = [&](Call call) {
    // The message's open, which the search step that finds it makes.
    searched = searched || call == Call::kFindFirst;
    read_only.armed = searched;
  };
  sys::SetInterceptor(&read_only);
  Run();
  sys::SetInterceptor(nullptr);
  EXPECT_EQ(platform_.console, kHead + "\r\n\a Unexpected Error  70 at  2\r\n\r\n");
  ASSERT_FALSE(platform_.diagnostics.empty());
  const std::string& line = platform_.diagnostics.back();
  EXPECT_TRUE(line.starts_with("the file system is read-only: ")) << line;
  EXPECT_TRUE(
      line.ends_with("Read-only file system; the run ends with error 70 at 2 (a "
                     "write-protected disk)"))
      << line;
  EXPECT_EQ(line.find("Permission denied"), std::string::npos) << line;
}

}  // namespace
}  // namespace msgshift
