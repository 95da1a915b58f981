// The one check every kill, signal and power-cut test makes of what a run
// left: each message complete in exactly one of the netmail and hold
// directories, under a name a tosser reads, and nothing else left behind
// but the run's lock files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace msgshift::testing {

// A directory's entries: name -> content.
using Listing = std::map<std::string, std::string>;

// A message laid in the netmail directory before the run.
struct LaidMessage {
  std::string name;  // Its own name in the netmail directory.
  std::string bytes;
  bool received;
};

// What is wrong with one state of the two directories; all empty when every
// message is in exactly one place.
struct Verdict {
  std::vector<std::string> lost;        // Names of messages in neither directory.
  std::vector<std::string> duplicated;  // Names of messages in more than one file.
  std::vector<std::string> truncated;   // Files that hold no message whole: "dir/name".
  std::vector<std::string> hidden;      // Hidden files but the lock files: "dir/name".
  // Messages where a finished run cannot leave them, and files under a name
  // no tosser reads.
  std::vector<std::string> misplaced;

  bool Clean() const {
    return lost.empty() && duplicated.empty() && truncated.empty() && hidden.empty() &&
           misplaced.empty();
  }
  // One line that names the first of each fault.
  std::string Summary() const {
    std::string text;
    auto add = [&](const char* what, const std::vector<std::string>& names) {
      if (!names.empty()) text += std::string(what) + " " + names[0] + "; ";
    };
    add("lost", lost);
    add("duplicated", duplicated);
    add("truncated", truncated);
    add("hidden", hidden);
    add("misplaced", misplaced);
    return text;
  }
};

inline constexpr const char* kLockFile = ".msgshift.lock";

inline bool IsHidden(const std::string& name) {
  return !name.empty() && name[0] == '.';
}

// A message file's name as a tosser reads it: a number, then ".msg" in
// either case.
inline bool IsMessageName(const std::string& name) {
  size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || name.size() != dot + 4) return false;
  for (size_t i = 0; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(c | 0x20);
  return extension == "msg";
}

// Where a finished run must leave the messages: received ones in hold (in
// KILL mode nowhere), the others in netmail under their own names.
enum class Finished { kNotChecked, kMoved, kKilled };

// Judges `netmail` and `hold` against `messages`; `before` are the files
// the hold directory held before the run (complete files of other origin).
inline Verdict Judge(const std::vector<LaidMessage>& messages, const Listing& netmail,
                     const Listing& hold, const std::vector<std::string>& before = {},
                     Finished finished = Finished::kNotChecked) {
  Verdict verdict;
  std::map<std::string, std::vector<std::string>> places;  // Bytes -> "dir/name".
  auto take_stock = [&](const char* dir, const Listing& listing) {
    for (const auto& [name, bytes] : listing) {
      std::string where = std::string(dir) + "/" + name;
      if (IsHidden(name)) {
        if (name != kLockFile) verdict.hidden.push_back(where);
        continue;
      }
      if (!IsMessageName(name)) verdict.misplaced.push_back(where);
      places[bytes].push_back(where);
    }
  };
  take_stock("netmail", netmail);
  take_stock("hold", hold);
  std::map<std::string, bool> known;
  for (const std::string& bytes : before) known[bytes] = true;
  for (const LaidMessage& m : messages) {
    known[m.bytes] = true;
    size_t count = places.count(m.bytes) ? places[m.bytes].size() : 0;
    bool gone = finished == Finished::kKilled && m.received;
    if (count == 0 && !gone) verdict.lost.push_back(m.name);
    if (count > 1) verdict.duplicated.push_back(m.name);
    if (finished == Finished::kNotChecked) continue;
    bool at_home = netmail.count(m.name) && netmail.at(m.name) == m.bytes;
    bool misplaced =
        m.received ? (gone ? count != 0 : count == 1 && places[m.bytes][0][0] != 'h') : !at_home;
    if (misplaced) verdict.misplaced.push_back(m.name);
  }
  for (const auto& [bytes, where] : places) {
    if (!known.count(bytes))
      verdict.truncated.insert(verdict.truncated.end(), where.begin(), where.end());
  }
  return verdict;
}

// A directory's entries as the host has them, read with plain calls.
inline Listing ListDirectory(const std::string& dir) {
  Listing listing;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return listing;
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string& bytes = listing[name];
    int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    char buffer[16384];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    close(fd);
  }
  closedir(stream);
  return listing;
}

// Non-hidden files in a listing.
inline size_t Visible(const Listing& listing) {
  size_t count = 0;
  for (const auto& [name, bytes] : listing) count += IsHidden(name) ? 0 : 1;
  return count;
}

// How often `text` occurs in `in`.
inline size_t Occurrences(const std::string& in, const std::string& text) {
  size_t count = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++count;
  return count;
}

}  // namespace msgshift::testing
