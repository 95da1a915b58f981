// The directories of one benchmark run: copied fresh, foretold, compared,
// and the log the run must write.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// What is compared of a file: its bytes (by size and a 64-bit hash) and its
// modification time in full.
struct FileFacts {
  uint64_t size = 0;
  uint64_t hash = 0;
  int64_t mtime_ns = 0;

  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

// "netmail/12.msg", "hold/3.MSG", ... and their facts.
using Tree = std::map<std::string, FileFacts>;

// The entry names of `dir` in the host's order.
std::vector<std::string> HostOrder(const std::string& dir);

// The files of SPOOL/netmail and SPOOL/hold.
Tree ReadTree(const std::string& spool);

// Copies SPOOL/netmail and SPOOL/hold of `from` into `to` (made with the
// directories above it that are missing), each file with its modification
// time, in the host's order of the source, then makes the copy durable.
void CopyTree(const std::string& from, const std::string& to);

// Makes `path` and every missing directory above it.
void MakeDirectories(const std::string& path);

// Removes `dir` and everything in it.
void RemoveTree(const std::string& dir);

// Moves `dir` into `aside` (made when missing) under a name of its own, to
// be removed with `aside` later.
void MoveAside(const std::string& dir, const std::string& aside);

// What a run must leave and write.
struct Expected {
  Tree tree;
  std::vector<std::string> log;  // Its lines, without CR LF.
};

// What a run on SPOOL leaves: every received message, in the netmail
// directory's order, moved to the first free hold number from 1 on, named
// N.msg (in KILL mode deleted, the number still used up); hold numbers count
// as taken whatever the case of their names. And the log, in which the
// paths show as `netmail_shown` and `hold_shown` (upper-cased, with the
// trailing backslash).
Expected ExpectedAfterRun(const std::string& spool, bool kill, const std::string& netmail_shown,
                          const std::string& hold_shown);

// Lines that tell how `actual` differs from `expected`, at most `limit`.
std::vector<std::string> Differences(const Tree& expected, const Tree& actual, size_t limit);

// Lines that tell how the console output `actual` differs from the lines
// `expected` (each to end in CR LF), at most `limit`. The time in the
// closing line "Finished  - elapsed time hh:mm:ss" may be any time.
std::vector<std::string> LogDifferences(const std::vector<std::string>& expected,
                                        const std::string& actual, size_t limit);

// The whole of a file, or "" when there is none.
std::string FileText(const std::string& path);

}  // namespace bench
