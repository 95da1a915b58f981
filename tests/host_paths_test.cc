// What a lookup of a DOS name costs on the host, counted at the system-call
// seam; that the names it keeps never hide a change made by someone else; and
// that a directory, once resolved, is the one the run works in.
#include "host/host_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/system_calls.h"
#include "support/call_counter.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using testing::CallCounter;
using testing::TempDir;

class HostPathsTest : public ::testing::Test {
 protected:
  void Put(const std::string& relative, const std::string& text = "") const {
    std::ofstream(dir_ / relative) << (text.empty() ? relative : text);
  }
  void MakeDir(const std::string& relative) const {
    ASSERT_EQ(mkdir((dir_ / relative).c_str(), 0755), 0);
  }
  std::string Dos(const std::string& relative) const { return dir_.path() + "\\" + relative; }
  // Names read in the same tick of the file system's clock as a change are
  // read again at the next lookup whatever its stamp says; after this pause
  // only the stamps tell the index that something changed.
  static void LetTheClockMoveOn() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
  // The spelling of the entry a DOS name is found as, or "not found".
  std::string Found(const std::string& relative) {
    HostName name = paths_.Resolve(Dos(relative));
    return name.exists ? name.leaf : "not found";
  }
  // The inode of the directory that `name` was found in.
  static ino_t DirectoryOf(const HostName& name) {
    struct stat status {};
    EXPECT_EQ(fstat(name.dir->fd, &status), 0);
    return status.st_ino;
  }
  ino_t InodeOf(const std::string& relative) const {
    struct stat status {};
    EXPECT_EQ(stat((dir_ / relative).c_str(), &status), 0);
    return status.st_ino;
  }

  TempDir dir_;
  HostPaths paths_;
};

TEST_F(HostPathsTest, EachDirectoryIsReadOnceAndAMessageCostsOneFstatPerDirectory) {
  constexpr int kMessages = 3000;
  MakeDir("netmail");
  MakeDir("hold");
  for (int i = 1; i <= kMessages; ++i) Put("netmail/" + std::to_string(i) + ".msg");
  for (int i = 1; i <= kMessages; i += 2) Put("hold/" + std::to_string(i) + ".Msg");
  LetTheClockMoveOn();

  CallCounter calls;
  // The first lookups resolve the directories and read their names.
  ASSERT_TRUE(paths_.Resolve(Dos("NETMAIL\\1.MSG")).exists);
  ASSERT_FALSE(paths_.Resolve(Dos("HOLD\\2.MSG")).exists);
  // The directory above for the spelling of each, then netmail and hold.
  EXPECT_EQ(calls.reads(), 4u);
  size_t by_name_before = calls.ByName();
  size_t fstats_before = calls[sys::Call::kFstat];
  size_t found = 0;
  for (int i = 1; i <= kMessages; ++i) {
    paths_.BeginEpoch();  // A message in hand.
    std::string number = std::to_string(i);
    for (int again = 0; again < 2; ++again) {
      found += paths_.Resolve(Dos("NETMAIL\\" + number + ".MSG")).exists ? 1 : 0;
      found += paths_.Resolve(Dos("HOLD\\" + number + ".MSG")).exists ? 1 : 0;
    }
  }
  EXPECT_EQ(found, 2 * (kMessages + kMessages / 2));
  EXPECT_EQ(calls.reads(), 4u) << "no directory read again";
  EXPECT_EQ(calls.ByName(), by_name_before) << "no path walked, no entry looked at by name";
  EXPECT_EQ(calls[sys::Call::kFstat] - fstats_before, 2u * kMessages)
      << "one fstat of each handle per message, however often it is looked in";
}

// Reading the names for their order again is needed only when something
// changed them since they were read: the platform itself, or another
// program, as the directory's times tell.
TEST_F(HostPathsTest, ANameListIsReadAgainOnlyWhenTheDirectoryChangedSince) {
  MakeDir("netmail");
  for (const char* name : {"1.msg", "2.msg", "3.msg"}) Put(std::string("netmail/") + name);
  LetTheClockMoveOn();
  HostDir* dir = nullptr;
  ASSERT_EQ(paths_.ResolveDirectory(Dos("NETMAIL"), dir), 0);
  auto listed = [&] {
    NameIndex::Snapshot names;
    EXPECT_EQ(paths_.ReadDirectory(*dir, names), 0);
    std::string all;
    size_t position = 0;
    std::string_view name;
    while (names.Next(position, name)) all += std::string(name) + " ";
    return all;
  };
  CallCounter calls;
  std::string first = listed();
  EXPECT_EQ(calls.reads(), 1u);
  EXPECT_EQ(listed(), first);
  EXPECT_EQ(calls.reads(), 1u) << "unchanged since: the names as read";

  Put("netmail/4.msg");  // Another program's new message.
  LetTheClockMoveOn();
  EXPECT_NE(listed().find("4.msg"), std::string::npos);
  EXPECT_EQ(calls.reads(), 2u);

  // The platform's own change keeps the names right but not the host's order.
  ASSERT_EQ(rename((dir_ / "netmail/1.msg").c_str(), (dir_ / "netmail/9.msg").c_str()), 0);
  paths_.NoteChange(*dir, "9.msg", "1.msg");
  std::string after = listed();
  EXPECT_EQ(calls.reads(), 3u);
  EXPECT_EQ(after.find("1.msg"), std::string::npos);
  EXPECT_NE(after.find("9.msg"), std::string::npos);
}

// The entry a search step found is what the lookup of its name that follows
// finds, under any spelling, only where no other entry could be meant.
TEST_F(HostPathsTest, AFoundEntryIsCarriedToItsLookupOnlyWhileItIsTheOneMeant) {
  MakeDir("netmail");
  for (const char* name : {"a.msg", "A.MSG", "b.msg", "c.msg"}) Put(std::string("netmail/") + name);
  LetTheClockMoveOn();
  HostDir* dir = nullptr;
  ASSERT_EQ(paths_.ResolveDirectory(Dos("NETMAIL"), dir), 0);
  NameIndex::Snapshot listed;
  ASSERT_EQ(paths_.ReadDirectory(*dir, listed), 0);
  auto step_then_find = [&](const char* found, const char* asked) {
    paths_.BeginEpoch();
    bool there = false;
    EXPECT_EQ(paths_.StillThere(*dir, listed, {found, DT_REG}, there), 0);
    EXPECT_TRUE(there) << found;
    return Found(std::string("NETMAIL\\") + asked);
  };
  ASSERT_EQ(Found("NETMAIL\\C.MSG"), "c.msg");  // The way to it walked once.
  {
    CallCounter calls;
    EXPECT_EQ(step_then_find("b.msg", "B.MSG"), "b.msg");
    EXPECT_EQ(calls[sys::Call::kOpenat], 1u) << "the step opens it, for the open that follows";
    EXPECT_EQ(calls[sys::Call::kFstat], 0u) << "no time of the directory asked";
  }
  EXPECT_EQ(step_then_find("a.msg", "A.MSG"), "A.MSG") << "the exact spelling wins";
  EXPECT_EQ(step_then_find("A.MSG", "a.msg"), "a.msg");
  EXPECT_EQ(Found("NETMAIL\\A.msg"), "not found") << "two entries equal to it ignoring case";
  {
    // A second step in the same epoch, to an entry that has a twin: the
    // first step's entry is carried no more.
    paths_.BeginEpoch();
    bool there = false;
    ASSERT_EQ(paths_.StillThere(*dir, listed, {"b.msg", DT_REG}, there), 0);
    ASSERT_EQ(paths_.StillThere(*dir, listed, {"a.msg", DT_REG}, there), 0);
    EXPECT_EQ(Found("NETMAIL\\A.MSG"), "A.MSG");
    EXPECT_EQ(Found("NETMAIL\\B.MSG"), "b.msg");
  }

  // Taken away by the platform between the step and the lookup.
  paths_.BeginEpoch();
  bool there = false;
  ASSERT_EQ(paths_.StillThere(*dir, listed, {"c.msg", DT_REG}, there), 0);
  ASSERT_EQ(rename((dir_ / "netmail/c.msg").c_str(), (dir_ / "netmail/d.msg").c_str()), 0);
  paths_.NoteChange(*dir, "d.msg", "c.msg");
  EXPECT_EQ(Found("NETMAIL\\C.MSG"), "not found");
}

// The leaf a search step opened, of any length, is the one the open of its
// message takes the descriptor by.
TEST_F(HostPathsTest, TheEntryAStepOpenedIsTakenByItsLeafOfAnyLength) {
  MakeDir("netmail");
  std::vector<std::string> names;
  for (size_t length = 1; length <= 20; ++length) {
    std::string name;
    for (size_t i = 0; i < length; ++i) name += static_cast<char>('a' + i);
    names.push_back(name);
    Put("netmail/" + name);
  }
  LetTheClockMoveOn();
  HostDir* dir = nullptr;
  ASSERT_EQ(paths_.ResolveDirectory(Dos("NETMAIL"), dir), 0);
  NameIndex::Snapshot listed;
  ASSERT_EQ(paths_.ReadDirectory(*dir, listed), 0);
  for (const std::string& name : names) {
    paths_.BeginEpoch();
    bool there = false;
    ASSERT_EQ(paths_.StillThere(*dir, listed, {name, DT_REG}, there), 0);
    ASSERT_TRUE(there) << name;
    int fd = -1;
    int err = 0;
    std::string other = name.substr(0, name.size() - 1) + "z";
    EXPECT_FALSE(paths_.TakeOpenedEntry(*dir, other, fd, err)) << name;
    ASSERT_TRUE(paths_.TakeOpenedEntry(*dir, name, fd, err)) << name;
    EXPECT_GE(fd, 0) << name;
    if (fd >= 0) sys::Close(fd);
  }
}

TEST_F(HostPathsTest, ADirectoryRenamedOnTheWayDoesNotRedirectTheRun) {
  MakeDir("netmail");
  Put("netmail/a.msg", "held");
  LetTheClockMoveOn();
  HostName first = paths_.Resolve(Dos("NETMAIL\\A.MSG"));
  ASSERT_TRUE(first.exists);
  ino_t held = InodeOf("netmail");
  EXPECT_EQ(DirectoryOf(first), held);

  // The directory moves away and another takes its name, with a message of
  // the same name in it.
  ASSERT_EQ(rename((dir_ / "netmail").c_str(), (dir_ / "moved").c_str()), 0);
  MakeDir("netmail");
  Put("netmail/a.msg", "another");
  Put("netmail/b.msg", "another");
  LetTheClockMoveOn();
  paths_.BeginEpoch();
  HostName again = paths_.Resolve(Dos("NETMAIL\\A.MSG"));
  ASSERT_TRUE(again.exists);
  EXPECT_EQ(again.dir, first.dir);
  EXPECT_EQ(DirectoryOf(again), held);
  EXPECT_EQ(Found("NETMAIL\\B.MSG"), "not found") << "only in the new directory";
  HostDir* dir = nullptr;
  ASSERT_EQ(paths_.ResolveDirectory(Dos("NETMAIL\\"), dir), 0);
  EXPECT_EQ(dir, first.dir);

  // Changes made in the held directory under its new name are still seen.
  Put("moved/c.msg");
  ASSERT_EQ(unlink((dir_ / "moved/a.msg").c_str()), 0);
  LetTheClockMoveOn();
  paths_.BeginEpoch();
  EXPECT_EQ(Found("NETMAIL\\C.MSG"), "c.msg");
  EXPECT_EQ(Found("NETMAIL\\A.MSG"), "not found");
  // Removed altogether: nothing is found in it, nor in the new one.
  ASSERT_EQ(unlink((dir_ / "moved/c.msg").c_str()), 0);
  ASSERT_EQ(rmdir((dir_ / "moved").c_str()), 0);
  paths_.BeginEpoch();
  EXPECT_EQ(Found("NETMAIL\\A.MSG"), "not found");
}

TEST_F(HostPathsTest, NamesEqualIgnoringCaseAreNotGuessedBetweenAndAnExactOneWins) {
  MakeDir("netmail");
  Put("netmail/a.msg");
  LetTheClockMoveOn();
  EXPECT_EQ(Found("NETMAIL\\A.MSG"), "a.msg");
  Put("netmail/A.Msg");
  LetTheClockMoveOn();
  paths_.BeginEpoch();
  EXPECT_EQ(Found("NETMAIL\\A.MSG"), "not found") << "a.msg and A.Msg are both there";
  EXPECT_TRUE(paths_.Resolve(Dos("NETMAIL\\A.MSG")).ambiguous);
  EXPECT_EQ(Found("NETMAIL\\a.msg"), "a.msg") << "spelled exactly";
  Put("netmail/A.MSG");
  LetTheClockMoveOn();
  paths_.BeginEpoch();
  EXPECT_EQ(Found("NETMAIL\\A.MSG"), "A.MSG");
  EXPECT_EQ(Found("NETMAIL\\A.MSG\\B"), "not found") << "a file on the way";
  EXPECT_EQ(paths_.Resolve(Dos("NETMAIL\\A.MSG\\B")).error, 3);
  EXPECT_EQ(paths_.Resolve(Dos("NOWHERE\\A.MSG")).error, 3);
}

// The host path a DOS name is shown as: each component as the lookup finds
// it, the rest as written, a missing last one as a new file would be made.
TEST_F(HostPathsTest, TheHostPathOfANameIsSpelledAsTheLookupFindsIt) {
  MakeDir("hold");
  MakeDir("both");
  MakeDir("BOTH");
  MakeDir("Two");
  MakeDir("two");
  MakeDir("net");
  Put("net/A.msg");
  Put("afile");
  const std::string root = dir_.path();
  const struct {
    std::string dos_name;
    std::string host_path;
  } cases[] = {
      {"HOLD\\1.MSG", root + "/hold/1.msg"},
      {"hold/1.msg", root + "/hold/1.msg"},
      {"BOTH\\1.MSG", root + "/BOTH/1.msg"},  // An exact spelling wins.
      {"both\\1.MSG", root + "/both/1.msg"},
      {"TWO\\1.MSG", root + "/TWO/1.msg"},  // Ambiguous: as written.
      {"NET\\A.MSG", root + "/net/A.msg"},
      {"NET\\", root + "/net"},
      {"NOPE\\SUB\\X.MSG", root + "/NOPE/SUB/x.msg"},
      {"AFILE\\X.MSG", root + "/afile/x.msg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_.HostPathOf(Dos(c.dos_name), ""), c.host_path) << c.dos_name;
  }
  EXPECT_EQ(paths_.HostPathOf("C:" + root + "\\hold\\..\\NET\\a.msg", ""),
            root + "/hold/../net/A.msg");
  // A relative name is given from the working directory it is passed.
  EXPECT_EQ(paths_.HostPathOf("X:\\", "/elsewhere"), "/");
  EXPECT_EQ(paths_.HostPathOf("", "/elsewhere"), "/elsewhere");
  EXPECT_EQ(paths_.HostPathOf("NOWHERE\\1.MSG", "/elsewhere"), "/elsewhere/NOWHERE/1.msg");
}

// A lookup for what the sysop is told changes nothing, holds nothing and
// leaves the directories the run holds as they were.
TEST_F(HostPathsTest, TheHostPathIsFoundWithoutHoldingOrChangingAnything) {
  MakeDir("hold");
  HostDir* held = nullptr;
  ASSERT_EQ(paths_.ResolveDirectory(Dos("HOLD\\"), held), 0);
  {
    CallCounter counter;
    EXPECT_EQ(paths_.HostPathOf(Dos("HOLD\\"), ""), dir_.path() + "/hold");
    EXPECT_EQ(counter.Total(), 0u) << "a held directory is named as it was found";
  }
  auto open_descriptors = [] {
    auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return std::distance(begin(entries), end(entries));
  };
  auto descriptors = open_descriptors();
  CallCounter counter;
  EXPECT_EQ(paths_.HostPathOf(Dos("NEW\\1.MSG"), ""), dir_.path() + "/NEW/1.msg");
  EXPECT_EQ(paths_.HostPathOf(Dos("HOLD\\2.MSG"), ""), dir_.path() + "/hold/2.msg");
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(counter[sys::Call::kUnlinkat] + counter[sys::Call::kRenameat2] +
                counter[sys::Call::kLinkat] + counter[sys::Call::kWrite],
            0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "hold"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "NEW"));
  EXPECT_EQ(Found("HOLD\\2.MSG"), "not found");
}

// Why a directory is not found, in the words that follow its name.
TEST_F(HostPathsTest, WhyADirectoryIsNotFoundIsToldExactly) {
  MakeDir("hold");
  MakeDir("Two");
  MakeDir("two");
  Put("afile");
  const std::string root = dir_.path();
  const struct {
    std::string dos_dir;
    std::string words;
  } cases[] = {
      {"HOLD\\", ""},
      {"HOLD", ""},
      {"NOPE\\", "does not exist"},
      {"AFILE\\", "is not a directory"},
      {"AFILE\\SUB\\", "does not exist: \"" + root + "/afile\" is not a directory"},
      {"NOPE\\SUB\\", "does not exist: \"" + root + "/NOPE\" does not exist"},
      {"TWO\\", "is not found: two entries in \"" + root + "\" differ only in case ("},
  };
  for (const auto& c : cases) {
    std::string words = paths_.WhyNotFound(Dos(c.dos_dir), "");
    if (c.dos_dir == "TWO\\") {
      EXPECT_TRUE(words.starts_with(c.words)) << words;
      EXPECT_TRUE(words.ends_with("(\"Two\", \"two\")") || words.ends_with("(\"two\", \"Two\")"))
          << words;
    } else {
      EXPECT_EQ(words, c.words) << c.dos_dir;
    }
  }
}

}  // namespace
}  // namespace msgshift
