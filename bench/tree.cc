/*
 * Predicts what a message-moving run should leave behind and checks the real result against it.
 * ExpectedAfterRun must read the spool before the run changes it; a later ReadTree gives the tree
 * for Differences, and the console text goes to LogDifferences. HostOrder supplies the listing for
 * copying, reading, predicting and removing alike, so the prediction follows the order in which
 * readdir reports the names. Failed system calls mostly end the process through Die, while
 * mismatches come back as lines of text.
 */
#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace bench {

namespace {

// What a run must leave is worked out here on its own, from the header's
// layout written again on purpose, as an independent check of the program.
constexpr size_t kHeaderSize = 190;
// Counted from 0, and inside the header bytes that IsReceived reads; an offset of 190 or more
// would index past its buffer.
constexpr size_t kAttributeOffset = 186;
constexpr unsigned char kReceived = 0x04;
// Bounds both the message numbers accepted from names and the hold numbers given out. It is the
// largest signed 16-bit value.
constexpr long kLastHoldNumber = 32767;
constexpr size_t kBlock = 64 * 1024;
const char* const kParts[] = {"netmail", "hold"};

// Prints the text of the current errno, so it must be called straight after the failing call,
// before another call can overwrite errno.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "msgbench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string Upper(std::string text) {
  for (char& byte : text) {
    if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
  }
  return text;
}

// The number of a message name as the benchmark writes them (12.msg), or 0.
long MessageNumber(const std::string& name) {
  size_t dot = name.find('.');
  // The test for more than 8 also catches npos, so substr never gets it. At most eight digits keep
  // the number within 99999999, which fits even a 32-bit long. 007.MSG gives 7; 12a.msg gives 0.
  if (dot == 0 || dot > 8 || dot == std::string::npos || Upper(name.substr(dot)) != ".MSG") {
    return 0;
  }
  long number = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

// The cast comes before the multiplication, so the product is formed in 64 bits whatever the width
// of time_t.
int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileFacts FactsOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die(path);
  FileFacts facts;
  facts.hash = 14695981039346656037ull;  // FNV-1a, 64 bits.
  // Being static keeps 64 KiB off the stack, but all calls share the buffer, so two threads must
  // not be in here at once.
  static char block[kBlock];
  for (;;) {
    ssize_t got = read(fd, block, kBlock);
    if (got < 0) Die(path);
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      // The byte is made unsigned first: a negative char would be sign-extended and flip the upper
      // bits of the hash. The product wraps modulo 2^64, as the hash intends.
      facts.hash = (facts.hash ^ static_cast<unsigned char>(block[i])) * 1099511628211ull;
    }
    facts.size += static_cast<uint64_t>(got);
  }
  struct stat status;
  if (fstat(fd, &status) != 0) Die(path);
  facts.mtime_ns = Nanoseconds(status.st_mtim);
  close(fd);
  return facts;
}

bool IsReceived(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die(path);
  char header[kHeaderSize];
  ssize_t got = read(fd, header, kHeaderSize);
  close(fd);
  // A file shorter than the header counts as not received. The length is tested first, so the
  // attribute byte is looked at only when it was really read.
  return got == static_cast<ssize_t>(kHeaderSize) &&
         (static_cast<unsigned char>(header[kAttributeOffset]) & kReceived) != 0;
}

void CopyFile(const std::string& from, const std::string& to) {
  int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) Die(from);
  // O_EXCL makes an existing target an error, so a copy never mixes with an older file.
  int target = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (target < 0) Die(to);
  static char block[kBlock];
  for (;;) {
    ssize_t got = read(source, block, kBlock);
    if (got < 0) Die(from);
    if (got == 0) break;
    if (write(target, block, static_cast<size_t>(got)) != got) Die(to);
  }
  struct stat status;
  if (fstat(source, &status) != 0) Die(from);
  // Set after the last write, since writing would move the modification time again. The access
  // time gets the same value.
  timespec times[2] = {status.st_mtim, status.st_mtim};
  if (futimens(target, times) != 0) Die(to);
  close(source);
  // Some file systems report a failed write only at close, so the target's close is checked.
  if (close(target) != 0) Die(to);
}

void MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) Die(path);
}

const char kBanner[] = "MSGSHIFT 1.1 - moves received netmail to the hold directory";
const char kFinished[] = "Finished  - elapsed time ";

// hh:mm:ss
bool IsTimeOfDay(const std::string& text) {
  if (text.size() != 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    // Only the form is tested: 99:99:99 passes too.
    bool colon = i == 2 || i == 5;
    if (colon ? text[i] != ':' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

std::string Shown(const std::string& line) {
  std::string shown;
  for (char byte : line) {
    if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\a') {
      shown += "\\a";
    } else {
      shown += byte;
    }
  }
  return "\"" + shown + "\"";
}

}  // namespace

// The whole listing is collected before it returns, so a caller may delete entries while walking
// the names.
std::vector<std::string> HostOrder(const std::string& dir) {
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) Die(dir);
  std::vector<std::string> names;
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  return names;
}

Tree ReadTree(const std::string& spool) {
  Tree tree;
  for (const char* part : kParts) {
    std::string sub = spool + "/" + part;
    for (const std::string& name : HostOrder(sub)) {
      // The key keeps the case found on disk. An entry that is a directory ends the process,
      // because reading it fails.
      tree[std::string(part) + "/" + name] = FactsOf(sub + "/" + name);
    }
  }
  return tree;
}

void MakeDirectories(const std::string& path) {
  // The search starts at 1 to pass over the slash of an absolute path. For /a/b/c it makes /a and
  // /a/b here, and /a/b/c after the loop.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) Die(path);
  }
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Die(path);
}

void CopyTree(const std::string& from, const std::string& to) {
  MakeDirectories(to);
  for (const char* part : kParts) {
    // Unlike MakeDirectories this fails when the directory exists, so `to` must not yet hold
    // netmail or hold.
    MakeDirectory(to + "/" + part);
    for (const std::string& name : HostOrder(from + "/" + part)) {
      CopyFile(from + "/" + part + "/" + name, to + "/" + part + "/" + name);
    }
  }
  // Written back before the timed part: the run's own fsyncs then wait for
  // the run's own writes only.
  int fd = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0) Die(to);
  close(fd);
}

void RemoveTree(const std::string& dir) {
  for (const std::string& name : HostOrder(dir)) {
    std::string path = dir + "/" + name;
    struct stat status;
    // lstat does not follow links, so a link to a directory is unlinked itself and its target's
    // contents stay.
    if (lstat(path.c_str(), &status) != 0) Die(path);
    if (S_ISDIR(status.st_mode)) {
      RemoveTree(path);
    } else if (unlink(path.c_str()) != 0) {
      Die(path);
    }
  }
  if (rmdir(dir.c_str()) != 0) Die(dir);
}

void MoveAside(const std::string& dir, const std::string& aside) {
  static long moved = 0;
  if (mkdir(aside.c_str(), 0700) != 0 && errno != EEXIST) Die(aside);
  std::string to = aside + "/" + std::to_string(++moved);
  // rename works only within one file system, so `aside` must be on the same one as `dir`.
  if (rename(dir.c_str(), to.c_str()) != 0) Die(dir);
}

Expected ExpectedAfterRun(const std::string& dir, bool kill, const std::string& netmail_shown,
                          const std::string& hold_shown) {
  Expected expected;
  std::vector<std::string>& log = expected.log;
  log = {kBanner, "", "Reading " + netmail_shown + " ...", ""};
  Tree& tree = expected.tree;
  tree = ReadTree(dir);
  bool any_message = false;
  std::set<std::string> taken;
  for (const std::string& name : HostOrder(dir + "/hold")) taken.insert(Upper(name));
  long next = 1;
  // With 1.MSG and 3.msg in hold, and 7.msg then 4.msg received, 7 goes to 2 and 4 goes to 4:
  // `next` passes over taken numbers and never goes back.
  for (const std::string& name : HostOrder(dir + "/netmail")) {
    long number = MessageNumber(name);
    if (number < 1 || number > kLastHoldNumber) continue;
    // Set before the received test: a directory with only unreceived messages still ends with the
    // closing line, not with "No Files".
    any_message = true;
    if (!IsReceived(dir + "/netmail/" + name)) continue;
    while (next <= kLastHoldNumber && taken.count(std::to_string(next) + ".MSG") != 0) ++next;
    // Once the hold numbers run out, a received message stays where it is and is not logged.
    if (next > kLastHoldNumber) continue;
    std::string digits = std::to_string(next);
    taken.insert(digits + ".MSG");
    std::string number_text = name.substr(0, name.find('.'));
    auto message = tree.find("netmail/" + name);
    if (kill) {
      log.push_back("Deleting Message #" + number_text);
    } else {
      log.push_back("");
      log.push_back("Moving #" + number_text + " to " + hold_shown + digits + ".MSG");
      // The log shows .MSG but the file is expected as .msg. The facts are copied unchanged, so a
      // move must keep both bytes and modification time. Inserting into a map leaves the iterator
      // `message` valid for the erase below.
      tree["hold/" + digits + ".msg"] = message->second;
    }
    tree.erase(message);
    ++next;
  }
  if (any_message) {
    log.push_back("");
    log.push_back(std::string(kFinished) + "hh:mm:ss");
  } else {
    log.insert(log.end(), {"", "\a** No Files **", ""});
  }
  return expected;
}

std::vector<std::string> LogDifferences(const std::vector<std::string>& expected,
                                        const std::string& actual, size_t limit) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t i = 0; i < expected.size() && lines.size() < limit; ++i) {
    size_t end = actual.find("\r\n", at);
    std::string line = actual.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string want = expected[i];
    bool same = line == want;
    // The time cannot be foretold, so for the closing line only its form counts. sizeof includes
    // the terminating NUL, hence the minus 1.
    if (want.rfind(kFinished, 0) == 0 && line.rfind(kFinished, 0) == 0) {
      same = IsTimeOfDay(line.substr(sizeof kFinished - 1));
    }
    // A line without CR LF is reported even when its text matches, and ends the comparison, as
    // nothing can follow it.
    if (end == std::string::npos) {
      lines.push_back("log line " + std::to_string(i + 1) + ": wanted " + Shown(want + "\r\n") +
                      ", found " + Shown(line) + " at the end");
      return lines;
    }
    if (!same) {
      lines.push_back("log line " + std::to_string(i + 1) + ": wanted " + Shown(want) + ", found " +
                      Shown(line));
    }
    at = end + 2;
  }
  // Surplus output is reported only when all expected lines matched, and is cut to 80 bytes.
  if (lines.empty() && at < actual.size()) {
    lines.push_back("log: more after the last line: " + Shown(actual.substr(at, 80)));
  }
  return lines;
}

std::string FileText(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened gives an empty text instead of ending the process.
  if (fd < 0) return "";
  std::string text;
  static char block[kBlock];
  for (;;) {
    ssize_t got = read(fd, block, kBlock);
    if (got <= 0) break;
    text.append(block, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

std::vector<std::string> Differences(const Tree& expected, const Tree& actual, size_t limit) {
  std::vector<std::string> lines;
  auto note = [&](const std::string& line) {
    if (lines.size() < limit) lines.push_back(line);
  };
  for (const auto& [name, facts] : expected) {
    auto found = actual.find(name);
    if (found == actual.end()) {
      note("missing " + name);
    } else if (found->second.size != facts.size || found->second.hash != facts.hash) {
      note("other bytes in " + name);
    } else if (found->second.mtime_ns != facts.mtime_ns) {
      note("other modification time of " + name);
    }
  }
  for (const auto& [name, facts] : actual) {
    if (expected.count(name) == 0) note("unexpected " + name);
  }
  return lines;
}

}  // namespace bench
