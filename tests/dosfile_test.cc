/*
 * Drives DosFile's handle, search and whole-file services against real files in a temporary
 * directory and checks both the answers and the calls behind them. A request goes from DosFile
 * through a TestPlatform, which records calls and can fail a chosen one, to a PosixPlatform
 * working on the host. Tests prepare and inspect the files directly on the host, so a result is
 * judged apart from the code that made it. Outputs mostly start at a marker value, which tells a
 * stored 0 from no store. Counts of calls run from the last Reset, so tests that loop over cases
 * and count calls reset first.
 */
#include "dosfile/dosfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/run_error.h"
#include "host/posix_platform.h"
#include "host/system_calls.h"
#include "support/error_of.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace msgshift {
namespace {

using testing::HostOrder;
using testing::ReadWhole;
using testing::TempDir;
using Call = TestPlatform::Call;

// Held in a writable array because argv takes char*, to which a string literal does not convert.
// The list ends in a null pointer that the count of 1 given to the platform leaves out.
char kProgramName[] = "msgshift";
char* kArgv[] = {kProgramName, nullptr};

// A value that no routine stores, to see which outputs were left alone.
constexpr int16_t kUntouched = 12345;

// While it lives, the host's file system has no copy_file_range for any
// two files, as some have none across devices or at all.
class NoCopyRange : public sys::Interceptor {
 public:
  // Only one interceptor can be in place: the destructor sets none instead of putting back an
  // earlier one, so two of these must not overlap.
  NoCopyRange() { sys::SetInterceptor(this); }
  ~NoCopyRange() override { sys::SetInterceptor(nullptr); }
  int Before(const sys::Event& event) override {
    // EXDEV is the errno the real call gives for two files on different file systems. Other calls
    // get 0 and go on as usual.
    return event.call == sys::Call::kCopyFileRange ? EXDEV : 0;
  }
};

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on, with byte 36 at 255 and byte 37 back at 6.
// As 7 is odd, 256 bytes in a row hold each value once, so zero bytes and bytes above 127 are
// covered too.
std::string Bytes(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return bytes;
}

// Names are given in lower case to the host helpers and mostly in upper case to the DOS services,
// so the tests also lean on the platform finding "f" when asked for "F".
class DosFileTest : public ::testing::Test {
 protected:
  std::string Host(const std::string& name) const { return dir_ / name; }
  String Dos(const std::string& name) const { return String(dir_ / name); }

  // The stream is a temporary that closes at the end of its statement, so the bytes are on the
  // file before the mode changes. chmod sets the exact mode whatever the umask. A failed ASSERT
  // leaves only this helper, and the test goes on.
  void WriteHost(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(Host(name), std::ios::binary) << bytes;
    ASSERT_EQ(chmod(Host(name).c_str(), mode), 0);
  }
  // lstat does not follow links, so a link whose target is gone still counts as an entry.
  bool HostExists(const std::string& name) const {
    struct stat info;
    return lstat(Host(name).c_str(), &info) == 0;
  }
  struct timespec HostMtime(const std::string& name) const {
    // Zeroed first, so a missing file reads as time 0 and not as stray memory.
    struct stat info = {};
    stat(Host(name).c_str(), &info);
    return info.st_mtim;
  }
  // A set, because the order in which a directory gives its names is not fixed. Comparing the
  // whole listing also shows temporary files left behind.
  std::set<std::string> Listing() const {
    std::vector<std::string> names = HostOrder(dir_.path());
    return {names.begin(), names.end()};
  }
  // Sets the time of last write to a local time of day, with nanoseconds.
  void SetLocalMtime(const std::string& name, int year, int month, int day, int hour, int minute,
                     int second, long nanoseconds) {
    // DOS stamps are in local time, so building the time from local parts makes the expected hours
    // hold in whatever zone the test runs. Both entries are set: the first is the last access, the
    // second the last write.
    time_t seconds = testing::LocalTime(year, month, day, hour, minute, second);
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host(name).c_str(), times, 0), 0);
  }

  // A copy that stores no result comes back as kUntouched, which is none of the answers the tests
  // expect.
  int16_t Copy(const std::string& from, const std::string& to) {
    int16_t result = kUntouched;
    dos_.DosCopy(Dos(from), Dos(to), result);
    return result;
  }
  // The order of these four matters: the platform is built on the host and the DosFile on the
  // platform, so each needs the one before it. They are destroyed in reverse, and the directory
  // goes last.
  TempDir dir_;
  PosixPlatform host_{1, kArgv};
  TestPlatform platform_{host_};
  DosFile dos_{platform_};
};

// File handle operations.

// The services that only read or look at a name cut it the same way: the
// open, the copy's source and the look whether a name is in use.
TEST_F(DosFileTest, NamesAreCutAfter79BytesAndBeforeAZeroByte) {
  // The directory counts towards the 79 bytes. With a prefix of 20 bytes the file name gets 59
  // letters; the limit of 70 leaves at least 10.
  std::string dir = dir_.path() + "/";
  ASSERT_LT(dir.size(), 70u) << "temporary directory path too long for this test";
  std::string name79 = dir + std::string(79 - dir.size(), 'n');
  WriteHost(name79.substr(dir.size()), "79");
  WriteHost("abcd", "four");

  // The name ending in "z" differs from the existing file in its 79th byte, the last one kept, so
  // it must miss with 2. Cutting one byte too early would show there. The name with a zero byte is
  // built with a length of 8, since a plain literal would end at the zero.
  struct Case {
    std::string name;
    std::string seen;  // What reaches the platform.
    int16_t error;
  } cases[] = {
      {name79, name79, 0},
      {name79 + "x", name79, 0},
      {name79 + std::string(200, 'y'), name79, 0},
      {name79.substr(0, 78) + "z", name79.substr(0, 78) + "z", 2},
      {dir + std::string("abcd\0efg", 8), dir + "abcd", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    int16_t handle = kUntouched;
    int16_t error = kUntouched;
    dos_.DosOpen(String(c.name), 0, 0, handle, error);
    EXPECT_EQ(error, c.error);
    // Looks at the latest open, so it has to come before the copy below, which opens the same name
    // again.
    EXPECT_EQ(platform_.CallsOf(Call::kOpen).back().name, c.seen);
    if (error == 0) {
      EXPECT_NE(handle, 0);
      dos_.DosClose(handle);
    } else {
      EXPECT_EQ(handle, 0);
    }

    int16_t result = kUntouched;
    dos_.DosExists(String(c.name), result);
    // In use is answered with -1 and not in use with 0, not with a DOS error code.
    EXPECT_EQ(result, c.error == 0 ? -1 : 0);
    EXPECT_EQ(platform_.CallsOf(Call::kNameInUse).back().name, c.seen);
    dos_.DosCopy(String(c.name), Dos("copy"), result);
    // The destination is made through the replacement calls, so the last open on record is that of
    // the source, also when the source was missing.
    EXPECT_EQ(platform_.CallsOf(Call::kOpen).back().name, c.seen);
  }
}

// A cut name could stand for another file: what would change a file is
// refused with 3 before it reaches the platform, while opening for reading
// (above) and searching still cut.
TEST_F(DosFileTest, ServicesThatChangeFilesRefuseNamesLongerThan79Bytes) {
  std::string dir = dir_.path() + "/";
  ASSERT_LT(dir.size(), 70u) << "temporary directory path too long for this test";
  std::string name79 = dir + std::string(79 - dir.size(), 'n');
  std::string name80 = name79 + "x";
  WriteHost("source", "source bytes");
  WriteHost(name79.substr(dir.size()), "79");

  int16_t handle = kUntouched, error = kUntouched, result = kUntouched;
  dos_.DosCreate(String(name80), 0, handle, error);
  EXPECT_EQ(error, 3);
  dos_.DosDelete(String(name80), result);
  EXPECT_EQ(result, 3);
  // Set back so that the 3 left by the delete cannot pass for the copy's answer.
  result = kUntouched;
  dos_.DosCopy(Dos("source"), String(name80), result);
  EXPECT_EQ(result, 3);
  EXPECT_EQ(platform_.CallCount(Call::kCreate), 0);
  EXPECT_EQ(platform_.CallCount(Call::kDelete), 0);
  EXPECT_EQ(platform_.CallCount(Call::kCreateReplacement), 0);
  // The 79-byte file the cut name stands for is untouched.
  EXPECT_EQ(ReadWhole(name79), "79");

  // 79 bytes, or more after a zero byte, are a whole name.
  result = kUntouched;
  dos_.DosCopy(Dos("source"), String(name79), result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadWhole(name79), "source bytes");
  result = kUntouched;
  // The text has 84 bytes, but its zero stands at index 79, so the name before it has exactly 79
  // and is accepted. Length is judged up to the zero and not by the size of the string.
  dos_.DosDelete(String(name79 + std::string("\0tail", 5)), result);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(HostExists(name79.substr(dir.size())));
}

TEST(MakeDosNameTest, StopsBeforeAZeroByteAndWritesNothingPastIt) {
  char buffer[kDosNameBuffer];
  std::memset(buffer, '#', sizeof buffer);
  DosFile::MakeDosName(String(std::string_view("abcd\0efg", 8)), buffer);
  // Six bytes are compared: the four letters, the closing zero, and a '#' at index 5 that shows
  // nothing was written after the zero.
  EXPECT_EQ(std::string(buffer, 6), std::string("abcd\0#", 6));
}

// Whichever comes first ends the name: a zero at index 78 leaves 78 bytes, while one at index 90
// lies past the cut and leaves 79. The closing zero is compared as well, so the buffer must hold
// 80 bytes for the longest name.
TEST(MakeDosNameTest, CutsAfter79BytesOrBeforeTheFirstZero) {
  const std::string long_name(100, 'n');
  const struct {
    std::string text;
    std::string dos_name;
  } cases[] = {
      {"", ""},
      {"C:\\HOLD\\12.MSG", "C:\\HOLD\\12.MSG"},
      {long_name.substr(0, 79), long_name.substr(0, 79)},
      {long_name, long_name.substr(0, 79)},
      {long_name.substr(0, 78) + std::string("\0x", 2), long_name.substr(0, 78)},
      {long_name.substr(0, 90) + std::string("\0x", 2), long_name.substr(0, 79)},
  };
  for (const auto& c : cases) {
    char buffer[kDosNameBuffer];
    std::memset(buffer, '#', sizeof buffer);
    DosFile::MakeDosName(String(c.text), buffer);
    EXPECT_EQ(std::string(buffer, c.dos_name.size() + 1), c.dos_name + std::string(1, '\0'))
        << c.text.size();
  }
}

// The answer to an empty name depends on the service: 2 from open, create and delete, 0 from the
// existence test and -1 from the copy. Open and create also leave the handle alone here, unlike an
// open that fails in the platform, which stores 0.
TEST_F(DosFileTest, EmptyNamesAndBuffersMakeNoPlatformCall) {
  String empty;
  int16_t handle = kUntouched;
  int16_t error = kUntouched;
  dos_.DosOpen(empty, 2, 0, handle, error);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(handle, kUntouched);

  error = kUntouched;
  dos_.DosCreate(empty, 0, handle, error);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(handle, kUntouched);

  int16_t result = kUntouched;
  dos_.DosDelete(empty, result);
  EXPECT_EQ(result, 2);
  dos_.DosExists(empty, result);
  EXPECT_EQ(result, 0);
  result = kUntouched;
  dos_.DosCopy(empty, Dos("B"), result);
  EXPECT_EQ(result, -1);
  result = kUntouched;
  dos_.DosCopy(Dos("A"), empty, result);
  EXPECT_EQ(result, -1);

  int16_t count = kUntouched;
  int16_t status = kUntouched;
  String no_bytes;
  // Handle 5 was never opened, yet no error 6 comes back: the empty buffer is noticed first and
  // both outputs stay as they were.
  dos_.DosRead(5, no_bytes, count, status);
  dos_.DosWrite(5, no_bytes, count, status);
  EXPECT_EQ(count, kUntouched);
  EXPECT_EQ(status, kUntouched);

  EXPECT_TRUE(platform_.calls().empty());
}

TEST_F(DosFileTest, OpenModeTakesOnlyTheLowBitsAndSharingFromDos3) {
  WriteHost("f", "data");
  // The mode is the low two bits of access plus, from DOS 3 on, the low three bits of share
  // shifted left by 4. Access 6 gives 2 and share 8 gives 0, so the mode is 0x02; -1 and -1 give 3
  // and 7, so 0x73. Under version 2 a share of 4 is dropped. Access 3 is still passed on, and the
  // 12 comes back from the platform.
  struct Case {
    uint8_t major;
    int16_t access;
    int16_t share;
    uint8_t mode;
    int16_t error;
  } cases[] = {
      {5, 2, 0, 0x02, 0},  {5, 6, 8, 0x02, 0}, {5, 0, 4, 0x40, 0},
      {5, 1, 2, 0x21, 0},  {3, 0, 2, 0x20, 0}, {5, -1, -1, 0x73, 12},
      {5, 3, 0, 0x03, 12}, {2, 6, 4, 0x02, 0}, {2, 0, 2, 0x00, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.major} << " " << c.access << " " << c.share);
    // The same DosFile lives through these changes, so the mode has to follow the version in force
    // at each open.
    platform_.SetVersion({c.major, 0});
    int16_t handle = kUntouched;
    int16_t error = kUntouched;
    dos_.DosOpen(Dos("F"), c.access, c.share, handle, error);
    EXPECT_EQ(platform_.CallsOf(Call::kOpen).back().value, c.mode);
    EXPECT_EQ(error, c.error);
    if (error == 0) dos_.DosClose(handle);
  }
}

TEST_F(DosFileTest, FailedOpenAndCreateStoreHandleZero) {
  WriteHost("ro", "locked", 0444);
  ASSERT_EQ(mkdir(Host("sub").c_str(), 0755), 0);
  // Opens ask for access 2, reading and writing, so the read-only file is refused with 5. A
  // missing file gives 2 and a missing directory 3, for create as well as for open where both are
  // tried.
  struct Case {
    std::string name;
    bool create;
    int16_t error;
  } cases[] = {
      {"RO", false, 5},  {"MISSING", false, 2}, {"NODIR/X", false, 3},
      {"SUB", false, 5}, {"RO", true, 5},       {"NODIR/X", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t handle = kUntouched;
    int16_t error = kUntouched;
    if (c.create) {
      dos_.DosCreate(Dos(c.name), 0, handle, error);
    } else {
      dos_.DosOpen(Dos(c.name), 2, 0, handle, error);
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(handle, 0);
  }
  // The refused create must not have emptied the file before it failed.
  EXPECT_EQ(ReadWhole(Host("ro")), "locked");
}

TEST_F(DosFileTest, ShortReadFillsOnlyTheBytesThatCame) {
  std::string content = Bytes(100);
  WriteHost("m", content);
  int16_t handle = 0;
  int16_t error = kUntouched;
  dos_.DosOpen(Dos("M"), 2, 0, handle, error);
  ASSERT_EQ(error, 0);

  // The size of the buffer is the number of bytes asked for. With 190 asked and 100 in the file,
  // the count is 100, the status -1 for a short read, and the last 90 bytes keep their '#'.
  String buffer = String::Repeat('#', 190);
  int16_t count = kUntouched;
  int16_t status = kUntouched;
  dos_.DosRead(handle, buffer, count, status);
  EXPECT_EQ(count, 100);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(buffer.size(), 190u);
  EXPECT_EQ(buffer.str().substr(0, 100), content);
  EXPECT_EQ(buffer.str().substr(100), std::string(90, '#'));

  String second = String::Repeat('#', 190);
  // The file is at its end now, which is answered like any short read: status -1, with a count of
  // 0 and no byte changed.
  dos_.DosRead(handle, second, count, status);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(second, String::Repeat('#', 190));
  dos_.DosClose(handle);

  // A closed handle: the DOS code, with count 0.
  count = kUntouched;
  dos_.DosRead(handle, second, count, status);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(status, 6);
  dos_.DosClose(handle);  // Closed twice: nothing happens, nothing is reported.
}

TEST_F(DosFileTest, CreateCutsTheFileAndWriteReportsShortWrites) {
  WriteHost("w", "old content that is longer");
  int16_t handle = 0;
  int16_t error = kUntouched;
  dos_.DosCreate(Dos("W"), 0, handle, error);
  ASSERT_EQ(error, 0);
  EXPECT_NE(handle, 0);

  int16_t count = kUntouched;
  int16_t status = kUntouched;
  String text = "hello";
  dos_.DosWrite(handle, text, count, status);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(status, 0);

  // The 1 counts from this call and not from the start of the test, so it is the next write that
  // fails although one has already gone through.
  platform_.FailCall(Call::kWrite, 1, ENOSPC);
  // A full disk shows as a short write with status -1; only a refusal such as the closed handle
  // below gives a DOS code.
  dos_.DosWrite(handle, text, count, status);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(status, -1);
  dos_.DosClose(handle);
  EXPECT_EQ(ReadWhole(Host("w")), "hello");

  dos_.DosWrite(handle, text, count, status);
  EXPECT_EQ(status, 6);
  EXPECT_EQ(count, 0);
}

// Directory search.

class SearchTest : public DosFileTest {
 protected:
  // Writes `entry` into the private DTA while the search call that filled it
  // is still under way, as if the host had found that entry.
  void PlantEntry(const std::string& entry) {
    // A search sets the DTA twice: to the private one before it and back to the caller's after it.
    // The hook runs before a call takes effect but after it is counted, so at the second kSetDta
    // the private DTA is still current and the entry lands there. The counts must start at 0, so
    // callers reset the platform first.
    platform_.before_call = [this, entry](Call call) {
      if (call != Call::kSetDta || platform_.CallCount(Call::kFindFirst) != 1) return;
      if (platform_.CallCount(Call::kSetDta) != 2) return;
      std::memcpy(platform_.current_dta(), entry.data(), entry.size());
    };
    int16_t status = kUntouched;
    // The pattern matches nothing, so the host puts in no entry of its own.
    dos_.DosFindFirst(Dos("NOTHING.*"), 0, status);
    platform_.before_call = nullptr;
  }
  // Words go in with the low byte first: a time of 0x1234 is stored as 0x34, 0x12. Everything not
  // set here stays zero, the name included.
  static std::string Entry(uint8_t attribute, uint16_t time, uint16_t date, uint32_t size) {
    std::string dta(kDtaSize, '\0');
    dta[kDtaAttribute] = static_cast<char>(attribute);
    dta[kDtaTime] = static_cast<char>(time & 0xFF);
    dta[kDtaTime + 1] = static_cast<char>(time >> 8);
    dta[kDtaDate] = static_cast<char>(date & 0xFF);
    dta[kDtaDate + 1] = static_cast<char>(date >> 8);
    for (int i = 0; i < 4; ++i) dta[kDtaSize32 + i] = static_cast<char>(size >> (8 * i));
    return dta;
  }
  String FoundName() {
    // 12 bytes hold the longest name, 8 letters, a dot and 3 more. A negative length means the
    // name was refused, and it becomes an empty string here.
    String buffer = String::Repeat(' ', 12);
    int16_t length = kUntouched;
    dos_.DosGetName(buffer, length);
    return Left(buffer, length < 0 ? 0 : length);
  }
};

TEST_F(SearchTest, SearchKeepsItsOwnDtaAndSurvivesFileWorkBetweenSteps) {
  std::set<std::string> expected = {"1.MSG", "2.MSG", "3.MSG", "4.MSG"};
  for (const char* name : {"1.msg", "2.msg", "3.msg", "4.msg", "5.txt"}) WriteHost(name, name);

  char callers_dta[kDtaSize];
  // Filled with a marker so that a single byte written by a search would show in the count at the
  // end.
  std::memset(callers_dta, 0x5A, sizeof callers_dta);
  platform_.SetDta(callers_dta);
  bool caller_dta_current_in_search = false;
  // Notes whether the caller's DTA was current at the moment of a search call; checking it only
  // after the call would miss that, as it is put back by then.
  platform_.before_call = [&](Call call) {
    if (call == Call::kFindFirst || call == Call::kFindNext) {
      caller_dta_current_in_search |= platform_.current_dta() == callers_dta;
    }
  };

  std::set<std::string> found;
  int16_t status = kUntouched;
  dos_.DosFindFirst(Dos("*.MSG"), 0, status);
  int step = 0;
  while (status == 0) {
    EXPECT_EQ(platform_.current_dta(), callers_dta);
    std::string name = FoundName().str();
    EXPECT_TRUE(found.insert(name).second) << name << " found twice";

    // Work between two steps: read the entry, make a file, delete the entry.
    int16_t handle = 0;
    int16_t error = kUntouched;
    dos_.DosOpen(Dos(name), 0, 0, handle, error);
    EXPECT_EQ(error, 0);
    dos_.DosClose(handle);
    // NEW1.MSG and its followers match the pattern too, but they are not expected: the search must
    // give just the entries there were at its start, each once, though files come and go between
    // steps.
    dos_.DosCreate(Dos("NEW" + std::to_string(++step) + ".MSG"), 0, handle, error);
    EXPECT_EQ(error, 0);
    dos_.DosClose(handle);
    int16_t deleted = kUntouched;
    dos_.DosDelete(Dos(name), deleted);
    EXPECT_EQ(deleted, 0);

    dos_.DosFindNext(status);
  }
  EXPECT_EQ(status, 18);
  // A finished search keeps answering 18 and does not start again.
  dos_.DosFindNext(status);
  EXPECT_EQ(status, 18);
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(caller_dta_current_in_search);
  EXPECT_EQ(platform_.current_dta(), callers_dta);
  EXPECT_EQ(std::count(callers_dta, callers_dta + kDtaSize, 0x5A), static_cast<long>(kDtaSize));
}

TEST_F(SearchTest, FailedSearchesAnswerInStatusAndRestoreTheDta) {
  char callers_dta[kDtaSize] = {};
  platform_.SetDta(callers_dta);
  WriteHost("a.txt", "a");

  int16_t status = kUntouched;
  dos_.DosFindFirst(String(), 0, status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(platform_.CallCount(Call::kFindFirst), 0);
  EXPECT_EQ(platform_.current_dta(), callers_dta);

  dos_.DosFindFirst(Dos("NODIR/*.MSG"), 0, status);
  EXPECT_EQ(status, 3);
  dos_.DosFindFirst(Dos("*.MSG"), 0, status);
  // Either code is accepted for a directory that has no match; what counts is that the search
  // reports an error and restores the DTA.
  EXPECT_TRUE(status == 2 || status == 18) << status;
  EXPECT_EQ(platform_.current_dta(), callers_dta);

  // A critical condition abandons the call with the private DTA current.
  platform_.FailCall(Call::kFindFirst, 1, EIO);
  EXPECT_EQ(testing::ErrorOf([&] { dos_.DosFindFirst(Dos("*.TXT"), 0, status); }), 57);
  EXPECT_NE(platform_.current_dta(), callers_dta);
}

TEST_F(SearchTest, FoundNameIsCopiedInPlace) {
  int16_t length = kUntouched;
  String buffer = String::Repeat('.', 12);
  dos_.DosGetName(buffer, length);  // Before any search.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(buffer, String::Repeat('.', 12));
  int16_t month = kUntouched, day = kUntouched, year = kUntouched;
  dos_.DosGetDate(month, day, year);
  // With no entry yet the date word is 0: month 0, day 0 and year 1980, the base the year bits are
  // added to.
  EXPECT_EQ(month, 0);
  EXPECT_EQ(day, 0);
  EXPECT_EQ(year, 1980);

  WriteHost("abcd1.msg", "");
  WriteHost("a.msg", "");
  WriteHost("abcdefgh.msg", "");
  int16_t status = kUntouched;
  dos_.DosFindFirst(Dos("ABCD1.MSG"), 0, status);
  ASSERT_EQ(status, 0);

  String short_buffer = String::Repeat('-', 11);
  dos_.DosGetName(short_buffer, length);
  // The name has 9 bytes and would fit in 11, but the buffer must have room for the longest name,
  // 12 bytes, whatever was found. A smaller one gets -1 and is not touched.
  EXPECT_EQ(length, -1);
  EXPECT_EQ(short_buffer, String::Repeat('-', 11));

  buffer = String::Repeat(' ', 12);
  dos_.DosGetName(buffer, length);
  EXPECT_EQ(length, 9);
  EXPECT_EQ(buffer, String("ABCD1.MSG   "));
  dos_.DosFindFirst(Dos("A.MSG"), 0, status);
  ASSERT_EQ(status, 0);
  dos_.DosGetName(buffer, length);
  EXPECT_EQ(length, 5);
  // The buffer still held "ABCD1.MSG   ", and just its first 5 bytes were replaced. No blanks or
  // zero are added, so a caller has to cut the name by the length returned.
  EXPECT_EQ(buffer, String("A.MSG.MSG   "));

  // A search that finds nothing leaves the last entry's data.
  dos_.DosFindFirst(Dos("NONE.MSG"), 0, status);
  EXPECT_NE(status, 0);
  dos_.DosGetName(buffer, length);
  EXPECT_EQ(length, 5);

  dos_.DosFindFirst(Dos("ABCDEFGH.MSG"), 0, status);
  ASSERT_EQ(status, 0);
  String exact = String::Repeat(' ', 12);
  dos_.DosGetName(exact, length);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(exact, String("ABCDEFGH.MSG"));
}

// A found name of every length, its end in either word of the name field,
// is copied with the bytes after it left as they were.
TEST_F(SearchTest, FoundNameOfEveryLengthIsCopiedUpToItsEnd) {
  const char* names[] = {"A",          "AB",          "ABC",          "ABCD",
                         "ABCDE",      "ABCDEF",      "ABCDEFG",      "ABCDEFGH",
                         "ABCDEFGH.M", "ABCDEFGH.MS", "ABCDEFGH.MSG", "AB.M"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    WriteHost(name, "");
    int16_t status = kUntouched;
    dos_.DosFindFirst(Dos(name), 0, status);
    ASSERT_EQ(status, 0);
    // Two bytes longer than any name, so a write past a full 12-byte name would show as well.
    String buffer = String::Repeat('#', 14);
    int16_t length = kUntouched;
    dos_.DosGetName(buffer, length);
    std::string expected = std::string(name) + std::string(14 - std::strlen(name), '#');
    EXPECT_EQ(length, static_cast<int16_t>(std::strlen(name)));
    EXPECT_EQ(buffer, String(expected));
  }
}

TEST_F(SearchTest, AccessorsDecodeTheEntryWords) {
  // The accessors unpack bits without checking ranges: a time of 0xFFFF gives 31 hours, 63 minutes
  // and 31 * 2 = 62 seconds, and a date of 0xFFFF gives 1980 + 127 = 2107. Attribute and size
  // words are signed, so 0x80 reads as -128, and the size 0xFFFF8000 splits into a low word of
  // -32768 and a high word of -1.
  struct Case {
    uint8_t attribute;
    uint16_t time, date;
    uint32_t size;
    int16_t attr, hours, minutes, seconds, month, day, year, low, high;
    int32_t size_long;
  } cases[] = {
      {0x20, 29, 0, 0, 32, 0, 0, 58, 0, 0, 1980, 0, 0, 0},
      {0xFF, 0xFFFF, 0xFFFF, 0xFFFF8000u, -1, 31, 63, 62, 15, 31, 2107, -32768, -1, -32768},
      {0x80, (13 << 11) | (45 << 5) | 7, (44 << 9) | (12 << 5) | 31, 0x12345678u, -128, 13, 45, 14,
       12, 31, 2024, 0x5678, 0x1234, 0x12345678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    platform_.Reset();
    PlantEntry(Entry(c.attribute, c.time, c.date, c.size));
    // Clears the calls of the planted search, so the check at the end sees those of the accessors
    // alone.
    platform_.Reset();
    int16_t attr, hours, minutes, seconds, month, day, year, low, high;
    int32_t size_long;
    dos_.DosGetAttr(attr);
    dos_.DosGetTime(hours, minutes, seconds);
    dos_.DosGetDate(month, day, year);
    dos_.DosGetSize(low, high);
    dos_.DosGetSizeLong(size_long);
    EXPECT_EQ(attr, c.attr);
    EXPECT_EQ(hours, c.hours);
    EXPECT_EQ(minutes, c.minutes);
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(month, c.month);
    EXPECT_EQ(day, c.day);
    EXPECT_EQ(year, c.year);
    EXPECT_EQ(low, c.low);
    EXPECT_EQ(high, c.high);
    EXPECT_EQ(size_long, c.size_long);
    EXPECT_TRUE(platform_.calls().empty()) << "an accessor called the platform";
  }
}

// The attribute's read-only bit, the time, the date and the size come only
// with a mask that asks for them (read-only or archive); a search for names
// alone gets them as 0.
TEST_F(SearchTest, AccessorsShowARealFileWhenTheMaskAsksForItsDetails) {
  WriteHost("r.msg", Bytes(70000), 0444);
  SetLocalMtime("r.msg", 2021, 3, 4, 5, 6, 58, 0);
  // 70000 is 1 * 65536 + 4464, hence a high word of 1 and a low word of 4464. The 58 seconds are
  // even, so they survive the two-second steps of a DOS time.
  struct Case {
    int16_t mask;
    int16_t attr;
    int32_t time, date;  // hhmmss and yyyymmdd.
    int16_t low, high;
  } cases[] = {
      {dos::kAttrArchive, dos::kAttrArchive | dos::kAttrReadOnly, 50658, 20210304,
       static_cast<int16_t>(70000 & 0xFFFF), 1},
      {dos::kAttrReadOnly, dos::kAttrArchive | dos::kAttrReadOnly, 50658, 20210304,
       static_cast<int16_t>(70000 & 0xFFFF), 1},
      {dos::kAttrHidden | dos::kAttrArchive, dos::kAttrArchive | dos::kAttrReadOnly, 50658,
       20210304, static_cast<int16_t>(70000 & 0xFFFF), 1},
      // Names only: the date word 0 reads as month 0, day 0 of 1980.
      {0, dos::kAttrArchive, 0, 19800000, 0, 0},
      {dos::kAttrHidden | dos::kAttrSystem, dos::kAttrArchive, 0, 19800000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    int16_t status = kUntouched;
    dos_.DosFindFirst(Dos("R.MSG"), c.mask, status);
    ASSERT_EQ(status, 0);
    int16_t attr, hours, minutes, seconds, month, day, year, low, high;
    dos_.DosGetAttr(attr);
    dos_.DosGetTime(hours, minutes, seconds);
    dos_.DosGetDate(month, day, year);
    dos_.DosGetSize(low, high);
    EXPECT_EQ(attr, c.attr);
    EXPECT_EQ(hours * 10000 + minutes * 100 + seconds, c.time);
    EXPECT_EQ(year * 10000 + month * 100 + day, c.date);
    EXPECT_EQ(low, c.low);
    EXPECT_EQ(high, c.high);
  }
}

// Whole-file operations.

TEST_F(DosFileTest, ExistsCountsEveryEntryAsInUse) {
  WriteHost("plain", "x");
  WriteHost("readonly", "x", 0444);
  WriteHost("unreadable", "x", 0000);
  ASSERT_EQ(mkdir(Host("dir").c_str(), 0755), 0);
  // A missing directory is answered with 0 like a missing file, and not with a DOS code. The file
  // of mode 0000 counts because the look at the name needs no right to read the file.
  struct Case {
    std::string name;
    int16_t result;
  } cases[] = {
      {"PLAIN", -1}, {"READONLY", -1}, {"UNREADABLE", -1},
      {"DIR", -1},   {"MISSING", 0},   {"NODIR/PLAIN", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t result = kUntouched;
    dos_.DosExists(Dos(c.name), result);
    EXPECT_EQ(result, c.result);
  }
  // The existence test opens nothing.
  EXPECT_EQ(platform_.CallCount(Call::kOpen), 0);
  EXPECT_EQ(platform_.CallCount(Call::kClose), 0);
}

TEST_F(DosFileTest, ReadingModesFollowTheDosVersion) {
  WriteHost("src", "x");
  // 0x20 is reading with share 2, which keeps others from writing while the copy reads. DOS 2 has
  // no sharing bits, so there the mode is plain 0.
  struct Case {
    uint8_t major;
    uint32_t copy_mode;
  } cases[] = {{5, 0x20}, {3, 0x20}, {2, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.major});
    platform_.SetVersion({c.major, 10});
    int16_t result = kUntouched;
    dos_.DosExists(Dos("SRC"), result);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(platform_.CallsOf(Call::kOpen).empty() ||
                platform_.CallsOf(Call::kOpen).back().name != "SRC")
        << "the existence test opens nothing";
    EXPECT_EQ(Copy("SRC", "DST"), 0);
    EXPECT_EQ(platform_.CallsOf(Call::kOpen).back().value, c.copy_mode);
  }
}

TEST_F(DosFileTest, DeleteAnswersWithTheDosCode) {
  WriteHost("plain", "x");
  WriteHost("readonly", "x", 0444);
  // The 5 for the read-only file is a DOS rule: a POSIX host lets a file be removed by the rights
  // on its directory, whatever the file's own mode.
  struct Case {
    std::string name;
    int16_t result;
    bool still_there;
  } cases[] = {
      {"PLAIN", 0, false},
      {"READONLY", 5, true},
      {"MISSING", 2, false},
      {"NODIR/X", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t result = kUntouched;
    dos_.DosDelete(Dos(c.name), result);
    EXPECT_EQ(result, c.result);
    std::string host = c.name;
    std::transform(host.begin(), host.end(), host.begin(), ::tolower);
    EXPECT_EQ(HostExists(host), c.still_there);
  }
}

TEST_F(DosFileTest, CopyIsExactAndReplacesTheDestination) {
  std::string content = Bytes(10000);
  WriteHost("src.msg", content, 0444);
  // An odd second with nanoseconds, which a DOS stamp cannot hold: it would come back as 30
  // seconds. The equal times below show that the copy carries the host's full time.
  SetLocalMtime("src.msg", 2020, 7, 1, 10, 20, 31, 123456789);
  // Twice as long as the source, so old bytes left after the new end would show.
  WriteHost("dst.msg", std::string(20000, 'o'));

  EXPECT_EQ(Copy("SRC.MSG", "DST.MSG"), 0);
  EXPECT_EQ(ReadWhole(Host("dst.msg")), content);
  struct timespec source_time = HostMtime("src.msg");
  struct timespec copy_time = HostMtime("dst.msg");
  EXPECT_EQ(copy_time.tv_sec, source_time.tv_sec);
  EXPECT_EQ(copy_time.tv_nsec, 123456789);
  EXPECT_EQ(ReadWhole(Host("src.msg")), content);
  EXPECT_EQ(Listing(), (std::set<std::string>{"src.msg", "dst.msg"}));

  // The source's permission bits are carried over, never wider.
  struct stat info = {};
  stat(Host("dst.msg").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0444u);
  // Every handle the copy used is closed.
  EXPECT_EQ(platform_.CallCount(Call::kClose), 1);
  EXPECT_EQ(platform_.CallCount(Call::kCommitReplacement), 1);
  EXPECT_EQ(platform_.CallCount(Call::kDiscardReplacement), 0);
}

TEST_F(DosFileTest, CopyRefusalsLeaveEverythingAsItWas) {
  WriteHost("src", "source");
  WriteHost("ro", "read-only", 0444);
  ASSERT_EQ(mkdir(Host("dir").c_str(), 0755), 0);
  // Trouble with the source is answered with its DOS code, 2 or 3, while a destination that cannot
  // be written gives -1 whatever the reason.
  struct Case {
    std::string from, to;
    int16_t result;
  } cases[] = {
      {"MISSING", "NEW", 2}, {"NODIR/SRC", "NEW", 3},  {"SRC", "RO", -1},
      {"SRC", "DIR", -1},    {"SRC", "NODIR/NEW", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(Copy(c.from, c.to), c.result);
  }
  EXPECT_EQ(Listing(), (std::set<std::string>{"src", "ro", "dir"}));
  EXPECT_EQ(ReadWhole(Host("ro")), "read-only");
  EXPECT_TRUE(std::filesystem::is_empty(Host("dir")));
  // The source was closed after each refused destination.
  EXPECT_EQ(platform_.CallCount(Call::kClose), 3);
}

// A file of more than one block has its rest moved by the host where it
// can, and is copied block by block where it cannot; either way the copy
// stops at a short block and is exact.
TEST_F(DosFileTest, CopyReadsInBlocksAndStopsAtAShortOne) {
  // Blocks have 4096 bytes. An empty file takes one read and no write; 100 bytes are a short
  // block, so no move is tried. Block by block, 8192 bytes take 3 reads, the last giving 0, and
  // 300000 take 73 full blocks and one of 992, so 74. The move is tried once, after the first full
  // block, and not again once the host has refused it.
  struct Case {
    size_t size;
    bool host_can_move;
    int reads, writes, moves;
  } cases[] = {
      {0, true, 1, 0, 0},     {100, true, 1, 1, 0},    {4096, true, 1, 1, 1},
      {4097, true, 1, 1, 1},  {300000, true, 1, 1, 1}, {4096, false, 1, 1, 1},
      {4097, false, 2, 2, 1}, {8192, false, 3, 2, 1},  {300000, false, 74, 74, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.host_can_move ? "" : ", block by block"));
    platform_.Reset();
    std::string content = Bytes(c.size);
    WriteHost("src", content);
    SetLocalMtime("src", 2019, 1, 2, 3, 4, 5, 6);
    {
      // Empty unless the case needs it; the braces end its life before the results are read.
      std::optional<NoCopyRange> no_copy_range;
      if (!c.host_can_move) no_copy_range.emplace();
      EXPECT_EQ(Copy("SRC", "DST"), 0);
    }
    EXPECT_EQ(platform_.CallCount(Call::kRead), c.reads);
    EXPECT_EQ(platform_.CallCount(Call::kWrite), c.writes);
    EXPECT_EQ(platform_.CallCount(Call::kCopyRest), c.moves);
    for (const auto& read : platform_.CallsOf(Call::kRead)) EXPECT_EQ(read.value, kCopyBlock);
    EXPECT_EQ(ReadWhole(Host("dst")), content);
    EXPECT_EQ(HostMtime("dst").tv_nsec, 6);
  }
}

TEST_F(DosFileTest, FailedCopyLeavesNoPartialFile) {
  struct Case {
    const char* what;
    Call call;
    int nth;
    int err;
    // A full disk or a bad handle is an answer of -1, but a device error (57) or a write-protected
    // disk (70) is thrown, and then the result is not stored.
    int16_t result;  // 0: the call throws RunError `error`.
    int16_t error;
    // A throw leaves the source open, except at the commit, which comes after the source was
    // closed.
    bool source_closed;
  } cases[] = {
      {"full disk mid-copy", Call::kWrite, 2, ENOSPC, -1, 0, true},
      {"failed write", Call::kWrite, 1, EBADF, -1, 0, true},
      {"failed read", Call::kRead, 2, EBADF, -1, 0, true},
      {"full disk as the host moves the rest", Call::kCopyRest, 1, ENOSPC, -1, 0, true},
      {"device error as the host moves the rest", Call::kCopyRest, 1, EIO, 0, 57, false},
      {"commit refused", Call::kCommitReplacement, 1, EACCES, -1, 0, true},
      {"device error on read", Call::kRead, 2, EIO, 0, 57, false},
      {"device error on commit", Call::kCommitReplacement, 1, EIO, 0, 57, true},
      {"write-protected target", Call::kCreateReplacement, 1, EROFS, 0, 70, false},
  };
  // Three full blocks, so that a second read and a second write do take place when the copy goes
  // block by block.
  std::string content = Bytes(3 * kCopyBlock);
  WriteHost("src", content);
  // The pass without a target must come first: it relies on each failed copy leaving no "dst" for
  // the next case, while the second pass writes one anew every time.
  for (bool existing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (existing ? ", existing target" : ", new target"));
      if (existing) WriteHost("dst", "old message");
      platform_.Reset();
      platform_.FailCall(c.call, c.nth, c.err);
      // A second read or write is met only where the copy goes block by block.
      bool in_blocks = (c.call == Call::kRead || c.call == Call::kWrite) && c.nth > 1;
      std::optional<NoCopyRange> no_copy_range;
      if (in_blocks) no_copy_range.emplace();
      int16_t result = kUntouched;
      int16_t error = testing::ErrorOf([&] { dos_.DosCopy(Dos("SRC"), Dos("DST"), result); });
      EXPECT_EQ(error, c.error);
      // ErrorOf gives 0 when nothing was thrown. After a throw the output must still hold the
      // marker.
      EXPECT_EQ(result, c.error == 0 ? c.result : kUntouched);
      if (existing) {
        EXPECT_EQ(Listing(), (std::set<std::string>{"src", "dst"}));
        EXPECT_EQ(ReadWhole(Host("dst")), "old message");
      } else {
        // The source alone: neither the target nor a half-written replacement may remain, also
        // after a throw.
        EXPECT_EQ(Listing(), std::set<std::string>{"src"});
      }
      EXPECT_EQ(platform_.CallCount(Call::kClose), c.source_closed ? 1 : 0);
      EXPECT_EQ(ReadWhole(Host("src")), content);
    }
  }
}

}  // namespace
}  // namespace msgshift
