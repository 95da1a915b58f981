// Where a DOS name lies on the host.
//
// Each component of a DOS name is looked up in its directory: the entry
// spelled exactly so wins, otherwise the one entry equal to it ignoring the
// case of the ASCII letters. The answer comes from an index of the
// directory's names, read once and kept right by the platform's own changes,
// and read again only when the directory's stat shows that someone else
// changed it. So a lookup costs one stat of each directory on the way, and
// never a read of a whole directory that was read before and has not
// changed. A directory without an index yet is first asked for the exact
// spelling, so that one found that way is never read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_names.h"
#include "host/name_index.h"

namespace msgshift {

// What tells that a directory changed: the same directory has the same
// device and inode, and every change to its entries moves its times.
struct DirStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};

  bool SameDirectory(const DirStamp& other) const {
    return device == other.device && inode == other.inode;
  }
  friend bool operator==(const DirStamp& a, const DirStamp& b);
};

DirStamp StampOf(const struct stat& status);
// The stamp of the directory `dir`; none when it cannot be looked at.
std::optional<DirStamp> StampOf(const std::string& dir);

// `dir` and `name` joined by one slash.
std::string JoinHostPath(const std::string& dir, std::string_view name);

// One DOS name, found.
struct HostName {
  // 0 when the directory was found; 2 when the last component is missing or
  // ambiguous; 3 or another DOS code when the way to it is not there.
  uint16_t error = 0;
  std::string dir;
  // The entry's own spelling, or when there is none the lower-case spelling
  // that a file created under this name gets. Empty for a name that is its
  // directory itself (a root, or a drive alone).
  std::string leaf;
  bool exists = false;
  bool ambiguous = false;  // Two or more entries equal to it ignoring case.
  // The stamp of `dir` that the lookup went by, when it went by one: the
  // stamp just before a change that the caller makes straight away.
  std::optional<DirStamp> dir_stamp;

  std::string path() const { return leaf.empty() ? dir : JoinHostPath(dir, leaf); }
};

class HostPaths {
 public:
  HostName Resolve(std::string_view dos_name);
  // The directory named by the first `count` components of `path`, into
  // `dir`, and into `stamp`, when given, its stamp if one was taken on the
  // way. 0, or the DOS code for a missing or unusable component.
  uint16_t ResolveDirectory(const DosPath& path, size_t count, std::string& dir,
                            std::optional<DirStamp>* stamp = nullptr);
  // One component in the directory `dir`.
  HostName FindEntry(const std::string& dir, std::string_view component);

  // Reads `dir` afresh and gives its names in the host's order.
  uint16_t ReadDirectory(const std::string& dir, NameIndex::Snapshot& names);

  // The platform's own change to the entries of `dir`: `before` is the stamp
  // taken just before it, `added` and `removed` the names it made and took
  // away (empty for none). An index that was right before the change stays
  // right; any other is read again when it is next needed.
  void NoteChange(const std::string& dir, const std::optional<DirStamp>& before,
                  std::string_view added, std::string_view removed);

 private:
  struct Directory {
    std::string path;                   // Where it was looked at last.
    DirStamp stamp;                     // The directory as its names were read or kept.
    std::optional<DirStamp> own_stamp;  // Just after the platform's last own change.
    NameIndex names;
    bool valid = false;
    // Read so soon after a change that a further change in the same tick of
    // the file system's clock would not move its times: read again next time.
    bool racy = false;
    uint64_t last_use = 0;
  };

  // `component` in `dir`. `stamp` is the stamp of `dir` when it is known;
  // one taken here is left in it. When the entry itself had to be looked at,
  // `status`, if given, gets what stat said of it.
  HostName FindEntry(const std::string& dir, std::optional<DirStamp>& stamp,
                     std::string_view component, std::optional<struct stat>* status = nullptr);
  // The index of `dir`, up to date; null with `error` set when `dir` cannot
  // be read. `stamp` as for FindEntry.
  Directory* IndexOf(const std::string& dir, std::optional<DirStamp>& stamp, uint16_t& error);
  // An index kept of the directory last looked at as `dir`.
  bool Indexed(const std::string& dir) const;
  Directory& EntryFor(const DirStamp& stamp);
  Directory* Cached(const DirStamp& stamp);
  // Reads the names of `dir` into `directory`. With `verify`, an index
  // that may have missed a change is only compared with the directory, and
  // filled again when they differ.
  uint16_t Fill(const std::string& dir, Directory& directory, bool verify);

  std::vector<std::unique_ptr<Directory>> directories_;
  uint64_t uses_ = 0;
};

}  // namespace msgshift
