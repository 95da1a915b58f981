#include "host/directory_search.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "host/dos_names.h"
#include "host/dos_time.h"
#include "host/host_errors.h"
#include "host/system_calls.h"
#include "platform/platform.h"

namespace msgshift {

namespace {

constexpr size_t kDtaNameField = 13;
// Attributes an entry has to be asked for by the mask to be found.
constexpr uint16_t kAskedForAttributes = dos::kAttrHidden | dos::kAttrSystem | dos::kAttrDirectory;

void PutWord(char* at, uint16_t value) {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>(value >> 8);
}

void PutLong(char* at, uint32_t value) {
  PutWord(at, static_cast<uint16_t>(value & 0xFFFF));
  PutWord(at + 2, static_cast<uint16_t>(value >> 16));
}

uint32_t SerialIn(const char* dta) {
  uint32_t serial = 0;
  for (int i = 3; i >= 0; --i) serial = serial << 8 | static_cast<unsigned char>(dta[i]);
  return serial;
}

uint16_t AttributesOf(std::string_view name, const struct stat& status, bool followed) {
  uint16_t attributes = 0;
  if (name[0] == '.') attributes |= dos::kAttrHidden;
  if (followed && S_ISDIR(status.st_mode)) {
    attributes |= dos::kAttrDirectory;
  } else if (followed && S_ISREG(status.st_mode)) {
    attributes |= dos::kAttrArchive;
    if ((status.st_mode & S_IWUSR) == 0) attributes |= dos::kAttrReadOnly;
  } else {
    attributes |= dos::kAttrSystem;  // A FIFO, socket, device or dangling link.
  }
  return attributes;
}

void Fill(char* dta, uint32_t serial, std::string_view name, uint16_t attributes,
          const struct stat& status) {
  std::memset(dta, 0, kDtaAttribute);
  PutLong(dta, serial);
  dta[kDtaAttribute] = static_cast<char>(attributes);
  FileStamp stamp = FileStampOf(status.st_mtim);
  PutWord(dta + kDtaTime, stamp.time);
  PutWord(dta + kDtaDate, stamp.date);
  uint64_t size = S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
  PutLong(dta + kDtaSize32,
          static_cast<uint32_t>(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max())));
  std::memset(dta + kDtaName, 0, kDtaNameField);
  std::string upper = AsciiUpper(name);
  std::memcpy(dta + kDtaName, upper.data(), upper.size());
}

}  // namespace

uint16_t DirectorySearch::First(const char* pattern, uint16_t attribute_mask, char* dta) {
  End();
  DosPath path = SplitDosName(pattern);
  size_t directories = path.components.size() - (path.last.empty() ? 0 : 1);
  std::string dir;
  if (uint16_t error = paths_.ResolveDirectory(path, directories, dir)) return error;
  // There are no volume labels on the host, and an empty pattern matches no name.
  if (attribute_mask == dos::kAttrVolume || path.last.empty()) return dos::kFileNotFound;
  if (uint16_t error = paths_.ReadDirectory(dir, names_)) return error;
  active_ = true;
  ++serial_;
  dir_ = dir;
  pattern_ = path.last;
  mask_ = attribute_mask;
  position_ = 0;
  uint16_t found = Deliver(dta);
  return found == dos::kNoMoreFiles ? dos::kFileNotFound : found;
}

uint16_t DirectorySearch::Next(char* dta) {
  if (!active_ || SerialIn(dta) != serial_) return dos::kNoMoreFiles;
  return Deliver(dta);
}

uint16_t DirectorySearch::Deliver(char* dta) {
  std::string_view name;
  while (names_.Next(position_, name)) {
    if (!IsShortName(name) || !MatchesPattern(pattern_, name)) continue;
    std::string host_path = JoinHostPath(dir_, name);
    struct stat status;
    bool followed = sys::Stat(host_path.c_str(), &status) == 0;
    if (!followed) {
      // Gone since the search began, or not to be looked at: passed over. A
      // critical condition still throws. A link to nothing or a loop of
      // links is looked at as the link itself.
      int err = errno;
      bool a_link_may_be_it = err == ENOENT || err == ELOOP;
      if (!a_link_may_be_it || sys::Lstat(host_path.c_str(), &status) != 0) {
        err = a_link_may_be_it ? errno : err;
        if (err != ENOENT) DosCodeForErrno(err);
        continue;
      }
    }
    uint16_t attributes = AttributesOf(name, status, followed);
    if ((attributes & kAskedForAttributes & ~mask_) != 0) continue;
    Fill(dta, serial_, name, attributes, status);
    return 0;
  }
  End();
  return dos::kNoMoreFiles;
}

void DirectorySearch::End() {
  // The names are let go at once, so that a finished search holds no memory.
  active_ = false;
  names_ = NameIndex::Snapshot();
  position_ = 0;
}

}  // namespace msgshift
