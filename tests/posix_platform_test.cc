/*
 * Checks that PosixPlatform gives DOS-style answers (error numbers, handles, upper-cased names,
 * search records) when it works on real host files. Most tests set up files with direct host
 * calls, act through the platform with back-slashed names, and then look at the host side again.
 * The fixture's platform keeps state between calls: FindNext continues what FindFirst began, and
 * both deliver into the current DTA, so a result must be copied before the next step. Error 0
 * means success throughout. The last test builds its own platforms and changes process-wide state,
 * namely signal handlers and descriptor 1, which it puts back.
 */
#include "host/posix_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/run_error.h"
#include "host/dos_names.h"
#include "host/dos_time.h"
#include "host/host_errors.h"
#include "host/name_index.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using testing::HostOrder;
using testing::ReadWhole;
using testing::TempDir;

// A writable array, because the elements of an argv are plain char pointers and a string literal
// does not convert to one.
char kProgramName[] = "msgshift";
char* kArgv[] = {kProgramName, nullptr};

// The access part of the mode byte given to Open. The handle test adds 0x40 or 0x20 on top of it
// and uses 3 as a value outside the range.
constexpr uint8_t kRead = 0;
constexpr uint8_t kWrite = 1;
constexpr uint8_t kReadWrite = 2;

// Reads a 16-bit value stored low byte first: the bytes 0x70 0x11 give 0x1170. The casts to
// uint8_t come before the shift and the OR because a signed char of 0x80 or more would otherwise
// spread its sign over the high byte.
uint16_t Word(const char* at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(at[0]) | static_cast<uint8_t>(at[1]) << 8);
}

// gtest builds a new fixture for each test, so no test sees the files, open handles or search
// position of another.
class PosixPlatformTest : public ::testing::Test {
 protected:
  // `relative` under the temporary directory, as a DOS name with back-slashes.
  std::string Dos(const std::string& relative) const {
    std::string name = dir_.path() + "\\" + relative;
    // The replacement runs over the whole name, so the separators of the temporary path are turned
    // too: "/tmp/t" with "hold/1.msg" becomes "\tmp\t\hold\1.msg".
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
  }
  // The spelling is kept as given, so set-up and checks must name a file exactly as it stands on
  // the host, in contrast to names made by Dos().
  std::string Host(const std::string& relative) const { return dir_ / relative; }
  void Put(const std::string& relative, const std::string& content = "data") const {
    // The stream is a temporary and closes at the end of the statement, so the content has reached
    // the file before the next platform call looks at it.
    std::ofstream(Host(relative), std::ios::binary) << content;
  }
  void MakeDir(const std::string& relative) const {
    // ASSERT_EQ needs a function returning void, and on failure it leaves this helper, not the
    // test that called it.
    ASSERT_EQ(mkdir(Host(relative).c_str(), 0755), 0);
  }
  // An empty argument lists the temporary directory itself. The set drops the order, so
  // comparisons depend on the names alone.
  std::set<std::string> Listing(const std::string& relative = "") const {
    std::vector<std::string> names = HostOrder(relative.empty() ? dir_.path() : Host(relative));
    return std::set<std::string>(names.begin(), names.end());
  }
  // The whole content of a DOS name read through the platform, or "error N".
  std::string ReadThrough(const std::string& dos_name) {
    Answer opened = host_.Open(dos_name.c_str(), kRead);
    if (!opened.ok()) return "error " + std::to_string(opened.error);
    // One Read has to bring the whole file, so this suits test files of at most 256 bytes.
    char buffer[256];
    Answer got = host_.Read(opened.value, buffer, sizeof buffer);
    host_.Close(opened.value);
    return std::string(buffer, got.value);
  }
  // Returns 0 when the open succeeds. The handle is closed at once, so repeated probes in a loop
  // do not pile up open handles.
  uint16_t OpenError(const std::string& dos_name, uint8_t mode) {
    Answer opened = host_.Open(dos_name.c_str(), mode);
    if (opened.ok()) host_.Close(opened.value);
    return opened.error;
  }
  // The names a search delivers, in order, and their attribute bytes.
  std::vector<std::string> Search(const std::string& pattern, uint16_t mask,
                                  std::vector<int>* attributes = nullptr) {
    std::vector<std::string> names;
    // A FindFirst that fails ends the loop before it starts, so "nothing found" and "no such
    // directory" both come back as an empty list. Tests that need the difference call FindFirst
    // themselves.
    for (uint16_t status = host_.FindFirst(pattern.c_str(), mask); status == 0;
         status = host_.FindNext()) {
      // Copied into a string because the next step writes over the same DTA. GetDta is asked again
      // on each round, so the loop follows whichever DTA is current.
      names.push_back(host_.GetDta() + kDtaName);
      if (attributes) attributes->push_back(host_.GetDta()[kDtaAttribute]);
    }
    return names;
  }

  // Declared before the platform and so destroyed after it: the directory outlives the object that
  // works in it.
  TempDir dir_;
  PosixPlatform host_{1, kArgv};
};

TEST_F(PosixPlatformTest, DosNamesFindHostNamesWhateverTheirCase) {
  MakeDir("netmail");
  Put("netmail/0012.msg", "twelve");
  // The drive letter must be ignored, and the next name adds doubled forward slashes and mixed
  // case. The last one in the list steps through "." and "..".
  std::string drive_path = "C:" + Dos("NETMAIL\\0012.MSG");
  std::string slashes = dir_.path() + "//NetMail//0012.Msg";
  for (const std::string& name :
       {Dos("NETMAIL\\0012.MSG"), drive_path, slashes, Dos("NETMAIL\\.\\..\\NETMAIL\\0012.MSG")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadThrough(name), "twelve");
  }
  EXPECT_EQ(Search(Dos("NETMAIL\\*.MSG"), 0), std::vector<std::string>{"0012.MSG"});
  // The two numbers tell apart what is missing: 2 when the directory exists but the file does not,
  // 3 when a component on the way is absent or is no directory.
  EXPECT_EQ(OpenError(Dos("NETMAIL\\0013.MSG"), kRead), 2);
  EXPECT_EQ(OpenError(Dos("HOLD\\0012.MSG"), kRead), 3);
  EXPECT_EQ(OpenError(Dos("NETMAIL\\0012.MSG\\X"), kRead), 3) << "a file as a directory";
  EXPECT_TRUE(host_.NameInUse(Dos("NETMAIL\\0012.MSG").c_str()));
  EXPECT_TRUE(host_.NameInUse(Dos("NETMAIL").c_str())) << "a directory is a name in use";

  // A drive letter without a separator stays in the current directory.
  int here = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // The result is kept and compared after the way back, so the check itself runs in the original
  // directory.
  std::string relative = ReadThrough("X:NETMAIL\\0012.MSG");
  ASSERT_EQ(fchdir(here), 0);
  close(here);
  EXPECT_EQ(relative, "twelve");
}

// The open of the name a search step delivered takes the entry the step
// found; any other name, spelling or moment is looked up as ever.
TEST_F(PosixPlatformTest, TheNameASearchDeliveredOpensTheEntryItFoundAndNoOther) {
  MakeDir("netmail");
  Put("netmail/1.msg", "one");
  Put("netmail/Ab.msg", "first twin");
  Put("netmail/aB.msg", "second twin");
  Put("netmail/2.msg", "two");
  std::map<std::string, std::string> opened;
  for (uint16_t status = host_.FindFirst(Dos("NETMAIL\\*.MSG").c_str(), 0); status == 0;
       status = host_.FindNext()) {
    std::string name = host_.GetDta() + kDtaName;
    // Appending instead of assigning shows how often a name was delivered: both twins arrive as
    // AB.MSG and each open fails, which gives "error 2;" twice. The opens also happen in
    // mid-search and must not disturb the following FindNext.
    opened[name] += ReadThrough(Dos("NETMAIL\\" + name)) + ";";
  }
  // Twins are no entry of their own under the name the DTA gives.
  EXPECT_EQ(opened, (std::map<std::string, std::string>{
                        {"1.MSG", "one;"}, {"2.MSG", "two;"}, {"AB.MSG", "error 2;error 2;"}}));

  // Delivered under another spelling of the directory, or opened under one.
  ASSERT_EQ(host_.FindFirst(Dos("netmail\\1.msg").c_str(), 0), 0);
  EXPECT_EQ(ReadThrough(Dos("NETMAIL\\1.MSG")), "one");
  ASSERT_EQ(host_.FindFirst(Dos("NETMAIL\\1.MSG").c_str(), 0), 0);
  EXPECT_EQ(ReadThrough(Dos("NetMail\\1.msg")), "one");

  // Deleted between the step and the open: not there.
  ASSERT_EQ(host_.FindFirst(Dos("NETMAIL\\2.MSG").c_str(), 0), 0);
  ASSERT_EQ(host_.Delete(Dos("NETMAIL\\2.MSG").c_str()), 0);
  // An entry remembered from the search step must not be reported as present once it has gone.
  EXPECT_EQ(ReadThrough(Dos("NETMAIL\\2.MSG")), "error 2");
}

// A name that matches several entries by case alone resolves to none of them. What the caller sees
// depends on the use: 2 for opening a file, 3 for a directory on the path, 5 for creating, and "in
// use" for NameInUse.
TEST_F(PosixPlatformTest, TwoEntriesEqualIgnoringCaseAreNotGuessedBetween) {
  Put("Ab.msg", "one");
  Put("aB.msg", "two");
  MakeDir("sub");
  MakeDir("Sub");
  // Just one of the two directories holds the file, yet SUB\X still fails below: the platform does
  // not look inside both to settle the choice.
  Put("sub/x", "x");
  EXPECT_EQ(OpenError(Dos("AB.MSG"), kRead), 2);
  EXPECT_EQ(ReadThrough(Dos("aB.msg")), "two") << "the exact spelling wins";
  EXPECT_TRUE(host_.NameInUse(Dos("AB.MSG").c_str())) << "case twins are a name in use";
  EXPECT_EQ(OpenError(Dos("SUB\\X"), kRead), 3);
  // Creating the name must not cut either of them to nothing.
  EXPECT_EQ(host_.Create(Dos("AB.MSG").c_str(), 0).error, 5);
  EXPECT_EQ(host_.CreateReplacement(Dos("AB.MSG").c_str()).error, 5);
  EXPECT_EQ(ReadWhole(Host("Ab.msg")), "one");
  EXPECT_EQ(ReadWhole(Host("aB.msg")), "two");
}

TEST_F(PosixPlatformTest, NewFilesAreSpelledInLowerCaseReplacedOnesKeepTheirSpelling) {
  Put("Cut.Msg", "old content");
  Put("Old.Msg", "old content");
  Answer created = host_.Create(Dos("NEW.MSG").c_str(), 0);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(host_.Write(created.value, "abc", 3).value, 3);
  host_.Close(created.value);
  // Create on an existing file empties it but keeps the host entry, so "Cut.Msg" stays as spelled
  // and does not become "cut.msg".
  Answer cut = host_.Create(Dos("CUT.MSG").c_str(), 0);
  ASSERT_TRUE(cut.ok());
  host_.Close(cut.value);
  // 5.MSG has no entry yet and gets the lower-case name; OLD.MSG replaces "Old.Msg" and must take
  // over that spelling.
  for (const char* target : {"5.MSG", "OLD.MSG"}) {
    Answer replacement = host_.CreateReplacement(Dos(target).c_str());
    ASSERT_TRUE(replacement.ok());
    EXPECT_EQ(host_.Write(replacement.value, "new", 3).value, 3);
    EXPECT_EQ(host_.CommitReplacement(replacement.value), 0);
  }

  // Comparing the full listing also proves that no second spelling and no temporary file is left
  // behind.
  EXPECT_EQ(Listing(), (std::set<std::string>{"new.msg", "Cut.Msg", "5.msg", "Old.Msg"}));
  EXPECT_EQ(ReadWhole(Host("new.msg")), "abc");
  EXPECT_EQ(ReadWhole(Host("Cut.Msg")), "");
  EXPECT_EQ(ReadWhole(Host("Old.Msg")), "new");
}

// The kernel lets root write to a file of mode 0444, so under root these refusals can come only
// from the platform looking at the mode itself.
TEST_F(PosixPlatformTest, ReadOnlyFilesAreRefusedEvenToRoot) {
  Put("ro.msg", "keep");
  ASSERT_EQ(chmod(Host("ro.msg").c_str(), 0444), 0);
  EXPECT_EQ(OpenError(Dos("RO.MSG"), kReadWrite), 5);
  EXPECT_EQ(OpenError(Dos("RO.MSG"), kWrite), 5);
  EXPECT_EQ(OpenError(Dos("RO.MSG"), kRead), 0);
  // On a POSIX host, removing a file depends on the rights to its directory, not on the file's own
  // mode, so a bare unlink would succeed here. DOS refuses, and so must the platform.
  EXPECT_EQ(host_.Delete(Dos("RO.MSG").c_str()), 5);
  EXPECT_EQ(host_.Create(Dos("RO.MSG").c_str(), 0).error, 5);
  EXPECT_EQ(ReadWhole(Host("ro.msg")), "keep");
}

TEST_F(PosixPlatformTest, DirectoriesFifosAndDevicesAreNoOrdinaryFiles) {
  MakeDir("d.msg");
  ASSERT_EQ(mkfifo(Host("f.msg").c_str(), 0644), 0);
  EXPECT_EQ(OpenError(Dos("D.MSG"), kRead), 5);
  EXPECT_EQ(OpenError(Dos("D.MSG"), kReadWrite), 5);
  EXPECT_EQ(host_.Delete(Dos("D.MSG").c_str()), 5);
  EXPECT_EQ(host_.Create(Dos("D.MSG").c_str(), 0).error, 5);
  // Neither open waits for the other end of the FIFO; one that did would be
  // ended by the alarm.
  alarm(10);
  // A plain blocking open of a FIFO for reading waits for a writer, and one for writing waits for
  // a reader. Neither exists here, so both calls have to answer without waiting.
  EXPECT_EQ(OpenError(Dos("F.MSG"), kRead), 0);
  EXPECT_EQ(OpenError(Dos("F.MSG"), kWrite), 5);
  EXPECT_EQ(host_.Create(Dos("F.MSG").c_str(), 0).error, 5);
  // Cancels the pending alarm, which would otherwise end the process during a later test.
  alarm(0);
  EXPECT_TRUE(host_.NameInUse(Dos("F.MSG").c_str())) << "a FIFO is a name in use";

  // A full disk is a short write, not an error.
  Answer full = host_.Open("/dev/full", kWrite);
  ASSERT_TRUE(full.ok());
  // Writes to /dev/full fail on the host for lack of space. The answer is still ok with a count of
  // 0, so a caller has to compare the count with what it asked for to notice a full disk.
  Answer written = host_.Write(full.value, "abc", 3);
  EXPECT_TRUE(written.ok());
  EXPECT_EQ(written.value, 0);
  host_.Close(full.value);
}

TEST_F(PosixPlatformTest, HandlesAreSmallNumbersAndAnUnknownOneIsRefused) {
  Put("a.msg", "abcdef");
  // The file exists, so 12 is about the mode: 3 is one past kReadWrite.
  EXPECT_EQ(OpenError(Dos("A.MSG"), 3), 12);
  // The added 0x40 must not change the access part: the handle reads, and the write below is
  // refused with 5.
  Answer reading = host_.Open(Dos("A.MSG").c_str(), 0x40 | kRead);
  ASSERT_TRUE(reading.ok());
  // DOS keeps the handles 0 to 4 for its standard devices, so files start at 5.
  EXPECT_GE(reading.value, 5);
  EXPECT_EQ(host_.Write(reading.value, "x", 1).error, 5);
  Answer writing = host_.Open(Dos("A.MSG").c_str(), 0x20 | kWrite);
  ASSERT_TRUE(writing.ok());
  EXPECT_NE(writing.value, reading.value);
  char buffer[8];
  EXPECT_EQ(host_.Read(writing.value, buffer, 1).error, 5);
  EXPECT_EQ(host_.Write(writing.value, "XY", 2).value, 2);
  // The file held "abcdef" and "XY" overwrote its start, giving "XYcdef" with the position at 2.
  // Writing zero bytes cuts the file there, which leaves "XY".
  EXPECT_EQ(host_.Write(writing.value, "", 0).error, 0) << "a write of nothing sets the end";
  EXPECT_EQ(host_.Close(writing.value), 0);
  // This handle was opened before the change and has not moved from the start, so it sees the
  // shortened content.
  Answer got = host_.Read(reading.value, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, got.value), "XY");
  EXPECT_EQ(host_.Close(reading.value), 0);
  // A closed number becomes unknown again, so a second Close and a later Read both give 6.
  EXPECT_EQ(host_.Close(reading.value), 6);
  EXPECT_EQ(host_.Read(reading.value, buffer, 1).error, 6);
  EXPECT_EQ(host_.Close(0), 6);
}

// Of the seven files, three may appear. The others have nine characters before the dot, two dots,
// a space, or an extension that does not match.
TEST_F(PosixPlatformTest, SearchDeliversShortNamesUpperCasedInHostOrder) {
  for (const char* name :
       {"12.msg", "0013.MSG", "Mixed.Msg", "123456789.msg", "a.b.msg", "a b.msg", "x.txt"}) {
    Put(name);
  }
  std::vector<std::string> expected;
  // The expected list follows the host's own order, not the order of creation or the alphabet, so
  // the platform must not sort.
  for (const std::string& name : HostOrder(dir_.path())) {
    if (name == "12.msg" || name == "0013.MSG" || name == "Mixed.Msg") {
      expected.push_back(AsciiUpper(name));
    }
  }
  EXPECT_EQ(Search(Dos("*.MSG"), 0), expected);
  EXPECT_EQ(Search("C:" + Dos("mixed.*"), 0), std::vector<std::string>{"MIXED.MSG"});
  // The first step reports "no match" as 2, while continuing gives 18. A missing directory gives
  // 3, so the three cases stay distinct.
  EXPECT_EQ(host_.FindFirst(Dos("*.ZZZ").c_str(), 0), 2);
  EXPECT_EQ(host_.FindNext(), 18);
  EXPECT_EQ(host_.FindFirst(Dos("NOWHERE\\*.MSG").c_str(), 0), 3);
}

TEST_F(PosixPlatformTest, MaskFindsHiddenSystemAndDirectoryEntriesOnlyWhenAsked) {
  Put("r.msg");
  Put("ro.msg");
  ASSERT_EQ(chmod(Host("ro.msg").c_str(), 0444), 0);
  Put(".h.msg");
  MakeDir("d.msg");
  ASSERT_EQ(mkfifo(Host("f.msg").c_str(), 0644), 0);
  // A link without a target counts as a system entry, while the next one, which leads to r.msg, is
  // found and described like an ordinary file.
  ASSERT_EQ(symlink("nowhere", Host("l.msg").c_str()), 0);
  ASSERT_EQ(symlink("r.msg", Host("s.msg").c_str()), 0);

  // The mask adds to the ordinary files and does not select in their place: R, RO and S turn up in
  // each row, and one bit brings in its own kind. RO.MSG needs no bit, so being read-only does not
  // hide an entry.
  struct Case {
    uint16_t mask;
    std::set<std::string> found;
  } cases[] = {
      {0, {"R.MSG", "RO.MSG", "S.MSG"}},
      {dos::kAttrHidden, {"R.MSG", "RO.MSG", "S.MSG", ".H.MSG"}},
      {dos::kAttrSystem, {"R.MSG", "RO.MSG", "S.MSG", "F.MSG", "L.MSG"}},
      {dos::kAttrDirectory, {"R.MSG", "RO.MSG", "S.MSG", "D.MSG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    std::vector<std::string> names = Search(Dos("*.MSG"), c.mask);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.found);
    // The set would swallow an entry delivered twice; the count reveals it.
    EXPECT_EQ(names.size(), c.found.size());
  }

  std::vector<int> attributes;
  std::vector<std::string> names = Search(
      Dos("*.MSG"), dos::kAttrHidden | dos::kAttrSystem | dos::kAttrDirectory | dos::kAttrReadOnly,
      &attributes);
  std::map<std::string, int> attribute_of;
  for (size_t i = 0; i < names.size(); ++i) attribute_of[names[i]] = attributes[i];
  // Ordinary files carry 0x20, to which read-only adds 0x01 and hidden 0x02, hence 0x21 and 0x22.
  // The directory, the FIFO and the dangling link have their own bit alone, without 0x20.
  EXPECT_EQ(attribute_of, (std::map<std::string, int>{{"R.MSG", 0x20},
                                                      {"RO.MSG", 0x21},
                                                      {"S.MSG", 0x20},
                                                      {".H.MSG", 0x22},
                                                      {"D.MSG", 0x10},
                                                      {"F.MSG", 0x04},
                                                      {"L.MSG", 0x04}}));
  // Matching files do exist, but a search with the volume bit alone passes over them too.
  EXPECT_EQ(host_.FindFirst(Dos("*.*").c_str(), dos::kAttrVolume), 2) << "no volume labels";
}

TEST_F(PosixPlatformTest, SearchFillsTheCurrentDtaWithSizeAndLocalTime) {
  // More than 65535 bytes, so that the size needs both of its words: 70000 is 1 * 65536 + 4464.
  Put("big.msg", std::string(70000, 'x'));
  // UTIME_OMIT leaves the access time alone; the second element sets the modification time to
  // 5:06:07 local time on 4 March 2021.
  timespec times[2] = {{0, UTIME_OMIT}, {testing::LocalTime(2021, 3, 4, 5, 6, 7), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Host("big.msg").c_str(), times, 0), 0);

  char* default_dta = host_.GetDta();
  // A snapshot of the default DTA, compared at the end to show that searches after SetDta leave
  // the old buffer untouched.
  std::vector<char> before(default_dta, default_dta + kDtaSize);
  char dta[kDtaSize] = {};
  host_.SetDta(dta);
  EXPECT_EQ(host_.GetDta(), dta);
  ASSERT_EQ(host_.FindFirst(Dos("*.MSG").c_str(), 0), 0);
  // The mask decides whether time and size are filled in: with 0 they read as zero, and adding
  // kAttrArchive below brings them.
  EXPECT_EQ(Word(dta + kDtaTime), 0) << "the details only when asked";
  EXPECT_EQ(Word(dta + kDtaSize32), 0);
  ASSERT_EQ(host_.FindFirst(Dos("*.MSG").c_str(), dos::kAttrArchive), 0);
  // Hours, minutes and seconds are packed into 5, 6 and 5 bits. Seconds count in steps of two, so
  // 7 is stored as 3.
  EXPECT_EQ(Word(dta + kDtaTime), 5 << 11 | 6 << 5 | 3);
  // The year counts from 1980, so 2021 is stored as 41, above the month 3 and the day 4.
  EXPECT_EQ(Word(dta + kDtaDate), 41 << 9 | 3 << 5 | 4);
  EXPECT_EQ(Word(dta + kDtaSize32) | Word(dta + kDtaSize32 + 2) << 16, 70000);
  EXPECT_STREQ(dta + kDtaName, "BIG.MSG");
  EXPECT_EQ(std::vector<char>(default_dta, default_dta + kDtaSize), before);
  EXPECT_EQ(host_.FindNext(), 18);
  // Asking again after the end gives the same answer; the search does not start over.
  EXPECT_EQ(host_.FindNext(), 18);
  EXPECT_STREQ(dta + kDtaName, "BIG.MSG") << "a failed search leaves the found entry";
}

TEST_F(PosixPlatformTest, SearchDeliversOnlyWhatWasThereWhenItBegan) {
  for (const char* name : {"1.msg", "2.msg", "3.msg", "4.msg"}) Put(name);
  std::vector<std::string> order = HostOrder(dir_.path());
  // Every kind of entry asked for: a vanished one must not pass as a system entry.
  ASSERT_EQ(host_.FindFirst(Dos("*.MSG").c_str(),
                            dos::kAttrHidden | dos::kAttrSystem | dos::kAttrDirectory),
            0);
  // The name must be copied now, since the loop below overwrites the DTA.
  std::vector<std::string> delivered = {host_.GetDta() + kDtaName};
  // The entry found last and the one due last go; new entries come.
  ASSERT_EQ(host_.Delete(Dos(delivered[0]).c_str()), 0);
  // Removed behind the platform's back, whereas the deletion above went through it. The additions
  // are mixed in the same way: 5.msg from outside, 6.MSG by the platform.
  ASSERT_EQ(unlink(Host(order.back()).c_str()), 0);
  Put("5.msg");
  Answer created = host_.Create(Dos("6.MSG").c_str(), 0);
  ASSERT_TRUE(created.ok());
  host_.Close(created.value);
  while (host_.FindNext() == 0) delivered.push_back(host_.GetDta() + kDtaName);

  std::vector<std::string> expected;
  // Everything but the last entry. With the order 1, 2, 3, 4 that is 1, 2, 3: the first was
  // delivered before it was deleted, 4 vanished before its turn, and 5 and 6 came too late.
  for (size_t i = 0; i + 1 < order.size(); ++i) expected.push_back(AsciiUpper(order[i]));
  EXPECT_EQ(delivered, expected);
}

TEST_F(PosixPlatformTest, ReplacementTakesTheExactTimeAndLeavesNoTemporaryFile) {
  MakeDir("hold");
  Put("hold/2.msg", "old two");
  Put("source", "message");
  // The nanoseconds are the point: a stamp kept as a DOS time, with its two-second steps, would
  // lose them.
  timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, Host("source").c_str(), times, 0), 0);
  Answer source = host_.Open(Dos("SOURCE").c_str(), kRead);
  ASSERT_TRUE(source.ok());
  StampAnswer stamp = host_.GetFileTime(source.value);
  ASSERT_EQ(stamp.error, 0);
  host_.Close(source.value);

  for (const char* target : {"HOLD\\1.MSG", "HOLD\\2.MSG"}) {
    SCOPED_TRACE(target);
    Answer copy = host_.CreateReplacement(Dos(target).c_str());
    ASSERT_TRUE(copy.ok());
    // In the first round the directory holds 2.msg and the temporary file; in the second, 1.msg,
    // 2.msg and the temporary file.
    EXPECT_EQ(Listing("hold").size(), std::string(target) == "HOLD\\1.MSG" ? 2u : 3u)
        << "the temporary file lies beside the target";
    EXPECT_EQ(host_.Write(copy.value, "message", 7).value, 7);
    // The time is set after the writing, because a later write would move the modification time to
    // the present. The commit must then leave it as set.
    EXPECT_EQ(host_.SetFileTime(copy.value, stamp.stamp), 0);
    EXPECT_EQ(host_.CommitReplacement(copy.value), 0);
    EXPECT_EQ(host_.Close(copy.value), 6) << "the commit closed the handle";
  }
  EXPECT_EQ(Listing("hold"), (std::set<std::string>{"1.msg", "2.msg"}));
  for (const char* copy : {"hold/1.msg", "hold/2.msg"}) {
    EXPECT_EQ(ReadWhole(Host(copy)), "message");
    struct stat status;
    ASSERT_EQ(stat(Host(copy).c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 123456789);
  }
}

TEST_F(PosixPlatformTest, DiscardedOrRefusedReplacementsLeaveEverythingAsItWas) {
  Put("2.msg", "old two");
  Put("ro.msg", "read-only");
  ASSERT_EQ(chmod(Host("ro.msg").c_str(), 0444), 0);
  MakeDir("d.msg");
  ASSERT_EQ(mkfifo(Host("f.msg").c_str(), 0644), 0);
  // Taken after the set-up, so the comparison at the end catches a leftover temporary file as well
  // as a lost target.
  std::set<std::string> before = Listing();

  // One target does not exist and the other does: discarding must neither create the first nor
  // touch the second.
  for (const char* target : {"1.MSG", "2.MSG"}) {
    Answer copy = host_.CreateReplacement(Dos(target).c_str());
    ASSERT_TRUE(copy.ok());
    host_.Write(copy.value, "new", 3);
    host_.DiscardReplacement(copy.value);
    host_.DiscardReplacement(copy.value);  // Once more does nothing.
  }
  for (const char* refused : {"RO.MSG", "D.MSG", "F.MSG"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(host_.CreateReplacement(Dos(refused).c_str()).error, 5);
  }
  EXPECT_EQ(host_.CreateReplacement(Dos("NONE\\1.MSG").c_str()).error, 3);

  // A target that turns read-only while the copy is written is not replaced.
  Answer copy = host_.CreateReplacement(Dos("2.MSG").c_str());
  ASSERT_TRUE(copy.ok());
  host_.Write(copy.value, "new", 3);
  ASSERT_EQ(chmod(Host("2.msg").c_str(), 0444), 0);
  // The target is judged again at commit time, not just when the replacement was begun. The
  // listing below shows that a refused commit also clears away its temporary file.
  EXPECT_EQ(host_.CommitReplacement(copy.value), 5);

  EXPECT_EQ(Listing(), before);
  EXPECT_EQ(ReadWhole(Host("2.msg")), "old two");
  EXPECT_EQ(ReadWhole(Host("ro.msg")), "read-only");
}

// Each create, delete or commit is followed by a lookup of the same name, so an answer kept from
// an earlier reading of the directory would show up as wrong.
TEST_F(PosixPlatformTest, NamesStayFoundThroughOwnChanges) {
  for (int i = 0; i < 300; ++i) Put("m" + std::to_string(i) + ".msg");
  EXPECT_EQ(OpenError(Dos("M7.MSG"), kRead), 0);
  Answer created = host_.Create(Dos("A.MSG").c_str(), 0);
  ASSERT_TRUE(created.ok());
  host_.Close(created.value);
  EXPECT_EQ(OpenError(Dos("A.MSG"), kRead), 0);
  EXPECT_EQ(host_.Delete(Dos("M7.MSG").c_str()), 0);
  EXPECT_EQ(OpenError(Dos("M7.MSG"), kRead), 2);
  EXPECT_FALSE(host_.NameInUse(Dos("M7.MSG").c_str()));
  // Brings back the name deleted above, so the lookup has to go from present to absent and to
  // present again.
  Answer copy = host_.CreateReplacement(Dos("M7.MSG").c_str());
  ASSERT_TRUE(copy.ok());
  ASSERT_EQ(host_.CommitReplacement(copy.value), 0);
  EXPECT_TRUE(host_.NameInUse(Dos("M7.MSG").c_str()));
  EXPECT_EQ(host_.Delete(Dos("A.MSG").c_str()), 0);
  EXPECT_EQ(OpenError(Dos("A.MSG"), kRead), 2);
  // A name that none of the changes concerned must still be found after them.
  EXPECT_EQ(OpenError(Dos("M299.MSG"), kRead), 0);
}

TEST_F(PosixPlatformTest, NamesChangedBySomeoneElseAreSeenAtOnce) {
  for (int i = 0; i < 300; ++i) Put("m" + std::to_string(i) + ".msg");
  // Each outside change comes straight after a lookup that read the names.
  for (int i = 0; i < 50; ++i) {
    std::string name = "o" + std::to_string(i) + ".msg";
    std::string dos = Dos(AsciiUpper(name));
    // The failed lookup matters: the platform has just learned that the name is absent, and the
    // file made right after it must still be found.
    ASSERT_EQ(OpenError(dos, kRead), 2);
    Put(name);
    ASSERT_EQ(OpenError(dos, kRead), 0) << name;
  }
  // Leaves o3.msg gone and gives o4.msg a twin in other case, so both lookups below fail with 2,
  // though for different reasons.
  ASSERT_EQ(rename(Host("o3.msg").c_str(), Host("O4.Msg").c_str()), 0);
  EXPECT_EQ(OpenError(Dos("O3.MSG"), kRead), 2);
  EXPECT_EQ(OpenError(Dos("O4.MSG"), kRead), 2) << "o4.msg and O4.Msg are both there";
  // An own change does not hide an outside one made before it.
  Answer created = host_.Create(Dos("P.MSG").c_str(), 0);
  ASSERT_TRUE(created.ok());
  host_.Close(created.value);
  // Added from outside after the platform's own Create, with no lookup in between; both names have
  // to be found.
  Put("q.msg");
  EXPECT_EQ(OpenError(Dos("Q.MSG"), kRead), 0);
  EXPECT_EQ(OpenError(Dos("P.MSG"), kRead), 0);
}

TEST(PosixPlatformProcessTest, ConsoleCommandTailVersionAndBreakChecking) {
  char a[] = "msgshift", b[] = "A", c[] = "x y";
  char* argv[] = {a, b, c, nullptr};
  PosixPlatform platform(3, argv);
  // The program name is left out and the arguments are joined with one space, so the inner blank
  // of "x y" cannot be told from a separator.
  EXPECT_EQ(platform.CommandTail(), "A x y");
  EXPECT_EQ(PosixPlatform(0, nullptr).CommandTail(), "");
  EXPECT_EQ(platform.GetVersion().major, 5);
  EXPECT_EQ(platform.GetVersion().minor, 0);

  struct sigaction original;
  // Kept for comparison: switching break checking back on must restore this handler, whatever it
  // was.
  sigaction(SIGINT, nullptr, &original);
  EXPECT_TRUE(platform.GetBreakCheck());
  platform.SetBreakCheck(false);
  EXPECT_FALSE(platform.GetBreakCheck());
  struct sigaction now;
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  platform.SetBreakCheck(true);
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, original.sa_handler);

  // The console writes straight to descriptor 1; a closed reader stops nothing.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The real standard output is saved before the pipe takes over descriptor 1, so it can be put
  // back after the two writes.
  int saved_stdout = dup(STDOUT_FILENO);
  dup2(pipe_fds[1], STDOUT_FILENO);
  platform.ConsoleWrite("line\r\n", 6);
  char got[16] = {};
  // The write end is still open in this process, so the read would hang if ConsoleWrite had held
  // the text in a buffer.
  ssize_t n = read(pipe_fds[0], got, sizeof got);
  close(pipe_fds[0]);
  // The pipe has no reader now. By default such a write raises SIGPIPE and ends the process, so
  // merely reaching the next line is the check.
  platform.ConsoleWrite("lost", 4);
  // Standard output is restored before the EXPECT below, so gtest reports to the real output and
  // not to the broken pipe.
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  close(pipe_fds[1]);
  // A failed read returns -1, which is turned into an empty string instead of a huge length.
  EXPECT_EQ(std::string(got, n > 0 ? n : 0), "line\r\n");
}

}  // namespace
}  // namespace msgshift
