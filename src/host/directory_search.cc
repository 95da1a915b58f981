#include "host/directory_search.h"

#include <sys/stat.h>

#include <bit>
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
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&serial, dta, sizeof serial);  // As PutLong put it.
    return serial;
  }
  for (int i = 3; i >= 0; --i) serial = serial << 8 | static_cast<unsigned char>(dta[i]);
  return serial;
}

uint16_t AttributesOf(std::string_view name, const struct stat* status, unsigned char type) {
  uint16_t attributes = 0;
  if (name[0] == '.') attributes |= dos::kAttrHidden;
  bool directory = status != nullptr ? S_ISDIR(status->st_mode) : type == DT_DIR;
  bool regular = status != nullptr ? S_ISREG(status->st_mode) : type == DT_REG;
  if (directory) {
    attributes |= dos::kAttrDirectory;
  } else if (regular) {
    attributes |= dos::kAttrArchive;
    if (status != nullptr && (status->st_mode & S_IWUSR) == 0) attributes |= dos::kAttrReadOnly;
  } else {
    attributes |= dos::kAttrSystem;  // A FIFO, socket, device or dangling link.
  }
  return attributes;
}

// The name field: the name's first twelve bytes in upper case, zeros after.
// `upper` is the first eight of them so (SearchPattern::Delivers), `rest`
// the bytes after them (a short name has at most four more).
void PutName(char* field, std::string_view name, uint64_t upper, uint64_t rest) {
  if constexpr (std::endian::native == std::endian::little) {
    // A word of the first eight bytes, four of the next, then the last zero:
    // WordAt gives zeros past the name's end.
    uint64_t first = upper;
    auto next = static_cast<uint32_t>(rest);
    std::memcpy(field, &first, sizeof first);
    std::memcpy(field + sizeof first, &next, sizeof next);
    field[kDtaNameField - 1] = '\0';
    return;
  }
  std::memset(field, 0, kDtaNameField);
  for (size_t i = 0; i < name.size() && i < kDtaNameField - 1; ++i) field[i] = AsciiUpper(name[i]);
}

void Fill(char* dta, uint32_t serial, std::string_view name, const uint64_t (&upper)[2],
          uint16_t attributes, const struct stat* status) {
  std::memset(dta, 0, kDtaAttribute);
  PutLong(dta, serial);
  dta[kDtaAttribute] = static_cast<char>(attributes);
  FileStamp stamp;
  uint64_t size = 0;
  if (status != nullptr) {
    stamp = FileStampOf(status->st_mtim);
    size = S_ISREG(status->st_mode) ? static_cast<uint64_t>(status->st_size) : 0;
  }
  PutWord(dta + kDtaTime, stamp.time);
  PutWord(dta + kDtaDate, stamp.date);
  PutLong(dta + kDtaSize32,
          static_cast<uint32_t>(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max())));
  PutName(dta + kDtaName, name, upper[0], upper[1]);
}

}  // namespace

uint16_t DirectorySearch::First(const char* pattern, uint16_t attribute_mask, char* dta) {
  End();
  std::string_view text(pattern);
  size_t separator = LastSeparator(text);
  size_t split = separator == std::string_view::npos ? 0 : separator + 1;
  if (split == 0 && text.size() >= 2 && text[1] == ':') split = 2;
  HostDir* dir = nullptr;
  if (uint16_t error = paths_.ResolveDirectory(text.substr(0, split), dir)) return error;
  // Messages are taken from a directory searched for them: from now on no
  // symbolic link in it is followed to a file.
  dir->links_refused = true;
  std::string_view last = text.substr(split);
  // There are no volume labels on the host, and an empty pattern matches no name.
  if (attribute_mask == dos::kAttrVolume || last.empty()) return dos::kFileNotFound;
  if (uint16_t error = paths_.ReadDirectory(*dir, names_)) return error;
  active_ = true;
  ++serial_;
  dir_ = dir;
  dir_text_.assign(separator != std::string_view::npos ? text.substr(0, split)
                                                       : std::string_view());
  pattern_ = SearchPattern(last);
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
  constexpr uint16_t kDetails = dos::kAttrReadOnly | dos::kAttrArchive;
  NameIndex::Listed entry;
  while (names_.Next(position_, entry)) {
    std::string_view name = entry.name;
    unsigned char type = entry.type;
    uint64_t upper = 0;
    if (!pattern_.Delivers(name, upper)) continue;
    // Deleted since the search began: passed over.
    bool there = false;
    if (uint16_t error = paths_.StillThere(*dir_, names_, entry, there)) {
      End();
      return error;
    }
    if (!there) continue;
    struct stat status;
    const struct stat* looked = nullptr;
    bool needs_look = (mask_ & kDetails) != 0 || type == DT_LNK || type == DT_UNKNOWN;
    if (needs_look) {
      // Symbolic links are followed for the attributes.
      std::string leaf(name);
      if (sys::Fstatat(dir_->fd, leaf.c_str(), &status, 0) == 0) {
        looked = &status;
      } else {
        // A link to nothing or a loop of links is looked at as the link
        // itself; an entry gone since is passed over; a critical condition
        // still throws.
        int err = errno;
        bool a_link_may_be_it = err == ENOENT || err == ELOOP;
        if (!a_link_may_be_it ||
            sys::Fstatat(dir_->fd, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
          err = a_link_may_be_it ? errno : err;
          if (err != ENOENT) DosCodeForErrno(err);
          continue;
        }
        // The link itself: neither a directory nor a regular file.
        status.st_mode = S_IFLNK | (status.st_mode & 07777);
        looked = &status;
      }
    }
    uint16_t attributes = AttributesOf(name, looked, type);
    if ((attributes & kAskedForAttributes & ~mask_) != 0) continue;
    delivered_[0] = upper;
    delivered_[1] = name.size() > 8 ? AsciiUpperWord(WordAt(name, 8)) : 0;
    delivered_size_ = name.size();
    Fill(dta, serial_, name, delivered_, attributes, (mask_ & kDetails) != 0 ? looked : nullptr);
    return 0;
  }
  End();
  return dos::kNoMoreFiles;
}

HostDir* DirectorySearch::DeliveredFrom(std::string_view dos_name) const {
  size_t dir_size = dir_text_.size();
  if (delivered_size_ == 0 || dir_size == 0 || dos_name.size() != dir_size + delivered_size_) {
    return nullptr;
  }
  std::string_view leaf = dos_name.substr(dir_size);
  if (WordAt(leaf, 0) != delivered_[0]) return nullptr;
  if (delivered_size_ > 8 && WordAt(leaf, 8) != delivered_[1]) return nullptr;
  return SameText(dos_name.substr(0, dir_size), dir_text_) ? dir_ : nullptr;
}

void DirectorySearch::End() {
  // The names are let go at once, so that a finished search holds no memory.
  active_ = false;
  delivered_size_ = 0;
  names_ = NameIndex::Snapshot();
  position_ = 0;
}

}  // namespace msgshift
