// Find first and find next on the host.
//
// Find first reads the directory once and keeps its names; find next goes
// through them in the host's order. So a search delivers only entries that
// were there when it began, and changes made between two calls, the entry
// delivered last included, do not disturb it. Each entry is looked at when
// its turn comes: one deleted since is passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host_paths.h"
#include "host/name_index.h"

namespace msgshift {

class DirectorySearch {
 public:
  explicit DirectorySearch(HostPaths& paths) : paths_(paths) {}

  // Starts a search for `pattern` and fills `dta` with the first entry.
  uint16_t First(const char* pattern, uint16_t attribute_mask, char* dta);
  // Fills `dta` with the next entry of the search that `dta` records.
  uint16_t Next(char* dta);

 private:
  uint16_t Deliver(char* dta);
  void End();

  HostPaths& paths_;
  bool active_ = false;
  uint32_t serial_ = 0;  // Which search a DTA records.
  std::string dir_;
  std::string pattern_;
  uint16_t mask_ = 0;
  NameIndex::Snapshot names_;
  size_t position_ = 0;
};

}  // namespace msgshift
