// What a lookup of a DOS name costs on the host, counted at the system-call
// seam, and that the names it keeps never hide a change made by someone else.
#include "host/host_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "host/system_calls.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using testing::TempDir;

// Counts the system calls of the host layer while it lives.
class CallCounter : public sys::Interceptor {
 public:
  CallCounter() { sys::SetInterceptor(this); }
  ~CallCounter() override { sys::SetInterceptor(nullptr); }
  CallCounter(const CallCounter&) = delete;
  CallCounter& operator=(const CallCounter&) = delete;

  int Before(sys::Call call) override {
    ++counts_[static_cast<size_t>(call)];
    return 0;
  }
  size_t operator[](sys::Call call) const { return counts_[static_cast<size_t>(call)]; }

 private:
  std::array<size_t, sys::kCallKinds> counts_{};
};

class HostPathsTest : public ::testing::Test {
 protected:
  void Put(const std::string& relative) const { std::ofstream(dir_ / relative) << relative; }
  void MakeDir(const std::string& relative) const {
    ASSERT_EQ(mkdir((dir_ / relative).c_str(), 0755), 0);
  }
  std::string Dos(const std::string& relative) const { return dir_.path() + "\\" + relative; }
  // Names read in the same tick of the file system's clock as a change are
  // read again at the next lookup whatever its stamp says; after this pause
  // only the stamps tell the index that something changed.
  static void LetTheClockMoveOn() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
  std::string Found(const std::string& relative) {
    HostName name = paths_.Resolve(Dos(relative));
    return name.exists ? name.path().substr(dir_.path().size() + 1) : "not found";
  }

  TempDir dir_;
  HostPaths paths_;
};

size_t DirectoriesOnTheWay(const std::string& path) {
  size_t count = 0;
  for (size_t at = 0; at < path.size(); ++at) {
    if (path[at] != '/' && (at == 0 || path[at - 1] == '/')) ++count;
  }
  return count;
}

TEST_F(HostPathsTest, EachDirectoryIsReadOnceAndALookupCostsOneStatPerDirectory) {
  constexpr int kMessages = 3000;
  MakeDir("netmail");
  MakeDir("hold");
  for (int i = 1; i <= kMessages; ++i) Put("netmail/" + std::to_string(i) + ".msg");
  for (int i = 1; i <= kMessages; i += 2) Put("hold/" + std::to_string(i) + ".Msg");
  LetTheClockMoveOn();

  CallCounter calls;
  // The first lookups read the names of the directories they look in.
  ASSERT_TRUE(paths_.Resolve(Dos("NETMAIL\\1.MSG")).exists);
  ASSERT_FALSE(paths_.Resolve(Dos("HOLD\\2.MSG")).exists);
  size_t stats_before = calls[sys::Call::kStat];
  size_t found = 0;
  for (int i = 1; i <= kMessages; ++i) {
    std::string number = std::to_string(i);
    found += paths_.Resolve(Dos("NETMAIL\\" + number + ".MSG")).exists ? 1 : 0;
    found += paths_.Resolve(Dos("HOLD\\" + number + ".MSG")).exists ? 1 : 0;
  }
  EXPECT_EQ(found, kMessages + kMessages / 2);
  EXPECT_EQ(calls[sys::Call::kFdopendir], 3u) << "the directory above, netmail and hold";
  EXPECT_EQ(calls[sys::Call::kStat] - stats_before,
            2 * kMessages * (DirectoriesOnTheWay(dir_.path()) + 1));
}

TEST_F(HostPathsTest, AnExactNameMadeOnTheWayLaterWins) {
  MakeDir("netmail");
  Put("netmail/a.msg");
  LetTheClockMoveOn();
  EXPECT_EQ(Found("NETMAIL\\A.MSG"), "netmail/a.msg");
  LetTheClockMoveOn();
  MakeDir("NETMAIL");
  Put("NETMAIL/A.MSG");
  EXPECT_EQ(Found("NETMAIL\\A.MSG"), "NETMAIL/A.MSG");
  LetTheClockMoveOn();
  ASSERT_EQ(rename((dir_ / "NETMAIL").c_str(), (dir_ / "NetMail").c_str()), 0);
  EXPECT_EQ(Found("NETMAIL\\A.MSG"), "not found") << "netmail and NetMail are both there";
  LetTheClockMoveOn();
  std::filesystem::remove_all(dir_ / "netmail");
  EXPECT_EQ(Found("NETMAIL\\A.MSG"), "NetMail/A.MSG");
  EXPECT_EQ(Found("NETMAIL\\A.MSG\\B"), "not found") << "a file on the way";
  EXPECT_EQ(paths_.Resolve(Dos("NETMAIL\\A.MSG\\B")).error, 3);
}

}  // namespace
}  // namespace msgshift
