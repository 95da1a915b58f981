// Find first and find next on the host.
//
// Find first reads the directory once and keeps its names and types; find
// next goes through them in the host's order. So a search delivers only
// entries that were there when it began, and changes made between two calls,
// the entry delivered last included, do not disturb it. An entry that the
// directory's index no longer holds when its turn comes (deleted since) is
// passed over. The attribute comes from the entry's d_type; only a symbolic
// link or an entry of unknown type is stat'ed for it. The date, time, size
// and read-only fields are filled, with one stat, only when the mask asks
// for them (kAttrReadOnly or kAttrArchive, which select nothing in DOS);
// otherwise they are 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/dos_names.h"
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
  // The searched directory when `dos_name` is the entry the search
  // delivered last, named as a caller names it: the pattern's own
  // directory part (one ending in a separator) and the name the DTA shows.
  // Null for any other name, and once the search has ended.
  HostDir* DeliveredFrom(std::string_view dos_name) const;

 private:
  uint16_t Deliver(char* dta);
  void End();

  HostPaths& paths_;
  bool active_ = false;
  uint32_t serial_ = 0;  // Which search a DTA records.
  HostDir* dir_ = nullptr;
  SearchPattern pattern_;
  uint16_t mask_ = 0;
  NameIndex::Snapshot names_;
  size_t position_ = 0;
  // The pattern's directory part when it ends in a separator, so that a
  // name it is joined to is looked up in this directory; empty otherwise.
  std::string dir_text_;
  // The name delivered last, as the DTA shows it (the first eight bytes,
  // then the rest, each as WordAt gives them), and its length; 0 for none.
  uint64_t delivered_[2] = {0, 0};
  size_t delivered_size_ = 0;
};

}  // namespace msgshift
