// The removal of temporary files that ended runs left: exactly the host's
// own temporary names, only regular files, and nothing else in the
// directory, whatever its name.
#include "host/stale_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "host/system_calls.h"
#include "message_writer.h"
#include "support/error_of.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

// Counts the entries of /proc/self/fd. The descriptor that the iterator itself opens is among
// them, so a single result is one too high and only the comparison of two calls means something.
size_t OpenDescriptors() {
  auto fds = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

TEST(StaleFilesTest, OnlyTheHostsOwnTemporaryNamesAreTakenForItsOwn) {
  struct Case {
    const char* name;
    bool own;
  };
  // Each rejected name breaks the accepted shape in one place: ".msgshift--3.tmp" lacks the first
  // number, ".msgshift-1-2-3.tmp" has one too many, and ".msgshift-12-3.tmp~" goes on after the
  // ending.
  const Case cases[] = {
      {".msgshift-12-3.tmp", true},    {".msgshift-4194304-4294967295.tmp", true},
      {".msgshift-12-3.tmp~", false},  {".msgshift-12-3.TMP", false},
      {".MSGSHIFT-12-3.tmp", false},   {"msgshift-12-3.tmp", false},
      {".msgshift-x-3.tmp", false},    {".msgshift--3.tmp", false},
      {".msgshift-12-.tmp", false},    {".msgshift-12.tmp", false},
      {".msgshift-1-2-3.tmp", false},  {".msgshift-1-2.tmp.tmp", false},
      {".msgshift-.tmp", false},       {".msgshift-", false},
      {".msgshift-12-3.tmp/x", false}, {".msgshift- 12-3.tmp", false},
      {".msgshift-lock", false},       {"1.msg", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOwnTemporaryName(c.name), c.own) << c.name;
}

class StaleFilesRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs, then with fd_ at -1.
    ASSERT_FALSE(dir_.path().empty());
    fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // The interceptor is a local object of a test, so the pointer must not outlast a test that
    // ends early.
    sys::SetInterceptor(nullptr);
    close(fd_);
  }

  // The assertion returns from this helper only; the calling test goes on after a failed write.
  void File(const std::string& name) { ASSERT_TRUE(msgwrite::WriteFile(dir_ / name, "x")); }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  testing::TempDir dir_;
  int fd_ = -1;
};

TEST_F(StaleFilesRemovalTest, RemovesTheOwnTemporaryFilesAndTellsEachAndLeavesEverythingElse) {
  File(".msgshift-100-1.tmp");
  File(".msgshift-200-7.tmp");
  File("1.msg");
  File(".msgshift-100-1.tmp.keep");
  File(".msgshift-lock");
  File("other.tmp");
  // This directory, the link and the fifo bear names of the accepted shape, so only their file
  // type can spare them.
  std::filesystem::create_directory(dir_ / ".msgshift-300-1.tmp");
  // The link leads to a regular file, so a type check that followed links would take it for one.
  std::filesystem::create_symlink("1.msg", dir_ / ".msgshift-300-2.tmp");
  ASSERT_EQ(mkfifo((dir_ / ".msgshift-300-3.tmp").c_str(), 0644), 0);
  // Taken before the removal, so the later comparison shows both a file wrongly left and one
  // wrongly removed.
  std::set<std::string> others = Names();
  others.erase(".msgshift-100-1.tmp");
  others.erase(".msgshift-200-7.tmp");

  std::vector<std::string> told;
  size_t removed =
      RemoveStaleTemporaries(fd_, [&](const std::string& name) { told.push_back(name); });
  EXPECT_EQ(removed, 2u);
  // Directory order is not specified, so the names are sorted before they are compared.
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{".msgshift-100-1.tmp", ".msgshift-200-7.tmp"}));
  EXPECT_EQ(Names(), others);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / ".msgshift-300-2.tmp"));
  EXPECT_EQ(RemoveStaleTemporaries(fd_, {}), 0u) << "a second call finds none";
}

// Fails one kind of system call with one errno.
class FailingCall : public sys::Interceptor {
 public:
  FailingCall(sys::Call call, int err) : call_(call), err_(err) {}
  // Every call of the chosen kind fails, not just the first; 0 lets the others through.
  int Before(const sys::Event& event) override { return event.call == call_ ? err_ : 0; }

 private:
  sys::Call call_;
  int err_;
};

// A file that cannot be listed or removed is passed over; a failing device
// is the run's error as anywhere else.
TEST_F(StaleFilesRemovalTest, AFailureIsPassedOverUnlessItIsCritical) {
  File(".msgshift-100-1.tmp");
  struct Case {
    sys::Call call;
    int err;
    int16_t run_error;
  };
  // The errno decides as well as the call: unlinkat with EACCES gives 0, with EIO 57.
  const Case cases[] = {
      {sys::Call::kUnlinkat, EACCES, 0}, {sys::Call::kUnlinkat, EIO, 57},
      {sys::Call::kOpenat, EMFILE, 0},   {sys::Call::kOpenat, EROFS, 70},
      {sys::Call::kReaddir, EIO, 57},    {sys::Call::kFdopendir, ENOMEM, 57},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sys::NameOf(c.call)) + " failing with " + std::to_string(c.err));
    FailingCall failing(c.call, c.err);
    sys::SetInterceptor(&failing);
    // A value no case expects, so that a 0 below can only come from a call that returned.
    size_t removed = 99;
    EXPECT_EQ(testing::ErrorOf([&] { removed = RemoveStaleTemporaries(fd_, {}); }), c.run_error);
    // Must come before `failing` goes out of scope at the end of this round.
    sys::SetInterceptor(nullptr);
    if (c.run_error == 0) {
      EXPECT_EQ(removed, 0u);
    }
    // The file has to survive each case, since the next one needs it to reach its failure.
    EXPECT_TRUE(Names().count(".msgshift-100-1.tmp"));
  }
  size_t fds_before = OpenDescriptors();
  // With the failures gone, the same descriptor must still list the directory from its start,
  // after all the earlier calls on it.
  EXPECT_EQ(RemoveStaleTemporaries(fd_, {}), 1u);
  EXPECT_EQ(OpenDescriptors(), fds_before) << "a descriptor was left open";
}

}  // namespace
}  // namespace msgshift
