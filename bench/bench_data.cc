// benchdata: makes the data set of one benchmark size.
//
//   benchdata DIR N [half|none|all|empty]
//
// DIR/netmail holds N messages, 1.msg to N.msg, half of them received (or
// none, or all, or no messages at all: the kinds the system-call counts
// need), each with a text of about 2 KiB that differs from message to
// message and a modification time of its own. DIR/hold already holds N/2 files with
// numbers from 1 to N, the others left free, under names in mixed case
// (8.MSG, 9.msg, 10.Msg, 11.mSG, ...). Both directories hold the empty lock
// file msgshift keeps in each (.msgshift.lock, mode 0600), as every run but
// a spool's first finds them. DIR/MSGSHIFT.CFG names the two directories.
// The same N always gives the same files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "message_writer.h"
#include "shuffle.h"

namespace {

constexpr long kLargestN = 32767;  // The highest message and hold number.
constexpr long kBodyBase = 2048;
constexpr long kBodyVariation = 256;
const char kLockFile[] = ".msgshift.lock";
constexpr unsigned kNotReceivedKinds[] = {0x0000, 0x0100, 0x0001};
constexpr unsigned kReceivedKinds[] = {0x0004, 0x0104, 0x0084};
const char* const kHoldSpellings[] = {"%ld.MSG", "%ld.msg", "%ld.Msg", "%ld.mSG"};

[[noreturn]] void Fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// The numbers 1 to n in an order fixed by `seed`.
std::vector<long> Shuffled(long n, unsigned seed) {
  std::vector<long> numbers(n);
  std::iota(numbers.begin(), numbers.end(), 1);
  std::mt19937 generator(seed);
  bench::Shuffle(numbers, generator);
  return numbers;
}

// Marks the first half of `order`.
std::vector<bool> FirstHalf(const std::vector<long>& order, long n) {
  std::vector<bool> chosen(n + 1, false);
  for (long i = 0; i < n / 2; ++i) chosen[order[i]] = true;
  return chosen;
}

void MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Fail(path);
}

void WriteMessage(const std::string& path, const msgwrite::MessageFields& fields, timespec mtime) {
  if (!msgwrite::WriteFile(path, msgwrite::StoredMessage(fields), &mtime)) Fail(path);
}

msgwrite::MessageFields Message(long number, bool received, unsigned long seed) {
  msgwrite::MessageFields fields;
  const auto& kinds = received ? kReceivedKinds : kNotReceivedKinds;
  fields.attribute = kinds[number % 3];
  fields.subject = "Benchmark message " + std::to_string(number);
  fields.body_size =
      kBodyBase - kBodyVariation + static_cast<long>(seed * 7919 % (2 * kBodyVariation));
  fields.seed = seed;
  return fields;
}

enum class Kind { kHalf, kNone, kAll, kEmpty };

void MakeNetmail(const std::string& dir, long n, Kind kind) {
  if (kind == Kind::kEmpty) return;
  std::vector<bool> received = FirstHalf(Shuffled(n, 1), n);
  if (kind != Kind::kHalf) received.assign(n + 1, kind == Kind::kAll);
  for (long number = 1; number <= n; ++number) {
    timespec mtime{1700000000 + number * 3, (number * 7919) % 1000000000};
    WriteMessage(dir + "/" + std::to_string(number) + ".msg",
                 Message(number, received[number], static_cast<unsigned long>(number)), mtime);
  }
}

void MakeHold(const std::string& dir, long n) {
  std::vector<bool> taken = FirstHalf(Shuffled(n, 2), n);
  for (long number = 1; number <= n; ++number) {
    if (!taken[number]) continue;
    char name[32];
    std::snprintf(name, sizeof name, kHoldSpellings[number % 4], number);
    timespec mtime{1690000000 + number * 5, (number * 104729) % 1000000000};
    WriteMessage(dir + "/" + name, Message(number, true, static_cast<unsigned long>(n + number)),
                 mtime);
  }
}

// The lock file a run of msgshift left in `dir`.
void MakeLockFile(const std::string& dir) {
  std::string path = dir + "/" + kLockFile;
  if (!msgwrite::WriteFile(path, "") || chmod(path.c_str(), 0600) != 0) Fail(path);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc == 3 || argc == 4 ? std::strtol(argv[2], nullptr, 10) : 0;
  std::string kind_name = argc == 4 ? argv[3] : "half";
  const char* const kKindNames[] = {"half", "none", "all", "empty"};
  int kind = 0;
  while (kind < 4 && kind_name != kKindNames[kind]) ++kind;
  if (n < 1 || n > kLargestN || kind == 4) {
    std::fprintf(stderr, "usage: benchdata DIR N [half|none|all|empty]   (N from 1 to %ld)\n",
                 kLargestN);
    return 2;
  }
  std::string dir = argv[1];
  MakeDirectory(dir);
  MakeDirectory(dir + "/netmail");
  MakeDirectory(dir + "/hold");
  MakeNetmail(dir + "/netmail", n, static_cast<Kind>(kind));
  MakeHold(dir + "/hold", n);
  MakeLockFile(dir + "/netmail");
  MakeLockFile(dir + "/hold");
  if (!msgwrite::WriteFile(dir + "/MSGSHIFT.CFG", "netmail\r\nhold\r\n")) Fail(dir);
  return 0;
}
