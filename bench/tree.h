// The directories of one benchmark run: copied fresh, foretold, compared.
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

// The files of DIR/netmail and DIR/hold.
Tree ReadTree(const std::string& dir);

// Copies DIR/netmail, DIR/hold and DIR/MSGSHIFT.CFG of `from` into the new
// directory `to`, each file with its modification time, in the host's order
// of the source, then makes the copy durable.
void CopyTree(const std::string& from, const std::string& to);

// Removes `dir` and everything in it.
void RemoveTree(const std::string& dir);

// The files a run on DIR leaves: every received message, in the netmail
// directory's order, moved to the first free hold number from 1 on, named
// N.msg; hold numbers count as taken whatever the case of their names.
Tree ExpectedAfterRun(const std::string& dir);

// Lines that tell how `actual` differs from `expected`, at most `limit`.
std::vector<std::string> Differences(const Tree& expected, const Tree& actual, size_t limit);

}  // namespace bench
