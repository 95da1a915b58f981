// Reading what a run left behind.
#pragma once

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/hidden_names.h"

namespace msgshift::testing {

// A run's tree in the working directory: empty netmail/ and hold/, and a
// MSGSHIFT.CFG naming them (or holding `config`).
inline void LayRunTree(const std::string& config = "netmail\r\nhold\r\n") {
  std::filesystem::create_directory("netmail");
  std::filesystem::create_directory("hold");
  std::ofstream("MSGSHIFT.CFG", std::ios::binary) << config;
}

// The whole content of a file; empty when it cannot be read.
inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A regular file, not a link to one.
inline bool IsRegular(const std::string& path) {
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
}

// The host time of a local date and time of day.
inline time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return mktime(&local);
}

// The run's lock file, which every run leaves in each directory it locks.
inline bool IsRunLockFile(const std::filesystem::path& path) {
  return path.filename() == std::string(kLockFileName);
}

// Whether a directory holds nothing but the run's lock file.
inline bool EmptyButTheLock(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!IsRunLockFile(entry.path())) return false;
  }
  return true;
}

// The names of a directory in the order the host lists them, but for the
// run's lock file.
inline std::vector<std::string> HostOrder(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (IsRunLockFile(entry.path())) continue;
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace msgshift::testing
