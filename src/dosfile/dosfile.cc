#include "dosfile/dosfile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "base/run_error.h"

namespace msgshift {

namespace {

constexpr int16_t kShortTransfer = -1;
constexpr int16_t kEmptyPattern = -1;
constexpr int16_t kCopyFailed = -1;
constexpr int16_t kNameInUse = -1;
constexpr int16_t kNameFree = 0;

// The open modes for reading with a sharing mode; below DOS 3.0 only the
// access code is sent.
constexpr uint8_t kDenyWriteForReading = dos::kDenyWrite | dos::kReadAccess;
constexpr uint8_t kCompatibilityForReading = dos::kCompatibility | dos::kReadAccess;

// The longest found name: eight characters, a dot and three more.
constexpr size_t kFoundNameMax = 12;

// A value as the 16-bit signed word the caller's variable holds.
int16_t Word(uint32_t value) {
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

bool HasSharing(const DosVersion& version) {
  return version.major >= dos::kFirstSharingMajor;
}

uint8_t BuildOpenMode(int16_t access, int16_t share, const DosVersion& version) {
  uint8_t access_bits = static_cast<uint8_t>(access & dos::kAccessBits);
  if (!HasSharing(version)) return access_bits;
  return static_cast<uint8_t>(((share & 7) << dos::kSharingShift) | access_bits);
}

uint8_t ReadingMode(const DosVersion& version, uint8_t sharing_mode) {
  return HasSharing(version) ? sharing_mode : kCompatibilityForReading;
}

uint16_t Little16(const char* bytes) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) |
                               (static_cast<uint8_t>(bytes[1]) << 8));
}

uint32_t Little32(const char* bytes) {
  return static_cast<uint32_t>(Little16(bytes)) |
         (static_cast<uint32_t>(Little16(bytes + 2)) << 16);
}

// The bytes of `word` from its lowest zero byte on, all ones; 0 when it has
// none. (The borrow of the subtraction may mark a byte above the lowest
// zero byte, never one below it.)
uint64_t FromFirstZero(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  uint64_t zeros = (word - kOnes) & ~word & (0x80 * kOnes);
  if (zeros == 0) return 0;
  return ~uint64_t{0} << (std::countr_zero(zeros) & ~7);
}

// The found name, the name field's bytes up to its first zero (at most
// kFoundNameMax), copied to `to` (room for kFoundNameMax bytes) with the
// bytes after it there left as they are; its length. Two words on a
// little-endian host, where this runs once a message: a call to measure the
// name and one to copy it would cost more than the name.
size_t CopyFoundName(const char* found, char* to) {
  static_assert(kFoundNameMax == 12);
  uint64_t low = 0;
  uint32_t high = 0;
  std::memcpy(&low, found, sizeof low);
  std::memcpy(&high, found + sizeof low, sizeof high);
  uint64_t after = FromFirstZero(low);
  // The high word counts only when the low one has no zero.
  uint64_t high_after =
      after != 0 ? ~uint64_t{0} : FromFirstZero(high | uint64_t{0xFFFFFFFF} << 32);
  uint64_t to_low = 0;
  uint32_t to_high = 0;
  std::memcpy(&to_low, to, sizeof to_low);
  std::memcpy(&to_high, to + sizeof to_low, sizeof to_high);
  to_low = (low & ~after) | (to_low & after);
  to_high = static_cast<uint32_t>((high & ~high_after) | (to_high & high_after));
  std::memcpy(to, &to_low, sizeof to_low);
  std::memcpy(to + sizeof to_low, &to_high, sizeof to_high);
  if (after != 0) return static_cast<size_t>(std::countr_zero(after)) / 8;
  if (high_after == 0) return kFoundNameMax;
  return sizeof low + static_cast<size_t>(std::countr_zero(high_after)) / 8;
}

// What a read or write of `wanted` bytes stores: the count moved, and status
// 0 for all of them, -1 for fewer, or the DOS code (with count 0) of a failure.
void StoreTransfer(const Answer& moved, uint16_t wanted, int16_t& count, int16_t& status) {
  if (!moved.ok()) {
    count = 0;
    status = Word(moved.error);
    return;
  }
  count = Word(moved.value);
  status = moved.value == wanted ? 0 : kShortTransfer;
}

// Moves the whole source into the copy, block by block, or after a full
// first block by the host's own means where it has them. False when a read
// fails or a write takes fewer bytes than it was given (a full disk).
bool CopyBlocks(Platform& platform, Handle source_handle, Handle copy_handle,
                char (&block)[kCopyBlock]) {
  for (bool first = true;; first = false) {
    Answer got = platform.Read(source_handle, block, kCopyBlock);
    if (!got.ok()) return false;
    if (got.value == 0) return true;
    Answer put = platform.Write(copy_handle, block, got.value);
    if (!put.ok() || put.value < got.value) return false;
    // A short block is the end of the file: no further read is needed.
    if (got.value < kCopyBlock) return true;
    if (first) {
      uint16_t moved = platform.CopyRest(source_handle, copy_handle);
      if (moved != dos::kInvalidFunction) return moved == 0;
    }
  }
}

// The copy from its first block to its commit; the result DosCopy stores.
int16_t FinishCopy(Platform& platform, Handle source_handle, Handle copy_handle,
                   const FileStamp& stamp, char (&block)[kCopyBlock]) {
  if (!CopyBlocks(platform, source_handle, copy_handle, block)) {
    platform.DiscardReplacement(copy_handle);
    platform.Close(source_handle);
    return kCopyFailed;
  }
  platform.Close(source_handle);
  // After the last write, so that nothing moves the time of last write again.
  platform.SetFileTime(copy_handle, stamp);
  if (platform.CommitReplacement(copy_handle) != 0) {
    // A refused commit removes its temporary file itself; the discard makes
    // sure of it on every path.
    platform.DiscardReplacement(copy_handle);
    return kCopyFailed;
  }
  return 0;
}

// MakeDosName, inlined into the services here: each forms a name for every
// call.
[[gnu::always_inline]] inline void CopyDosName(const String& text, char (&buffer)[kDosNameBuffer]) {
  // The first zero is one inside the text or the one after it.
  size_t length = std::min(std::strlen(text.data()), kDosNameBuffer - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

// The DOS name of `text` for a call that only reads it: the text's own bytes
// where they are one already (a name that fits, as a rule), else the name
// formed in `buffer`. The platform sees the same bytes either way, and no
// copy is made of a name that fits; a text shorter than the buffer is not
// even measured.
[[gnu::always_inline]] inline const char* DosNameOf(const String& text,
                                                    char (&buffer)[kDosNameBuffer]) {
  if (DosFile::FitsDosName(text)) return text.data();
  CopyDosName(text, buffer);
  return buffer;
}

}  // namespace

void DosFile::MakeDosName(const String& text, char (&buffer)[kDosNameBuffer]) {
  CopyDosName(text, buffer);
}

// File handle operations.

void DosFile::DosOpen(const String& name, int16_t access, int16_t share, int16_t& handle,
                      int16_t& error) {
  if (name.empty()) {
    error = dos::kFileNotFound;
    return;
  }
  const char* dos_name = DosNameOf(name, handle_name_);
  uint8_t mode = BuildOpenMode(access, share, platform_.GetVersion());
  Answer opened = platform_.Open(dos_name, mode);
  handle = opened.ok() ? Word(opened.value) : 0;
  error = Word(opened.error);
}

void DosFile::DosClose(int16_t handle) {
  platform_.Close(static_cast<Handle>(handle));
}

void DosFile::DosRead(int16_t handle, String& buffer, int16_t& count, int16_t& status) {
  if (buffer.empty()) return;
  auto wanted = static_cast<uint16_t>(buffer.size());
  StoreTransfer(platform_.Read(static_cast<Handle>(handle), buffer.data(), wanted), wanted, count,
                status);
}

void DosFile::DosCreate(const String& name, int16_t attribute, int16_t& handle, int16_t& error) {
  if (name.empty()) {
    error = dos::kFileNotFound;
    return;
  }
  if (!FitsDosName(name)) {
    error = dos::kPathNotFound;
    return;
  }
  Answer created =
      platform_.Create(DosNameOf(name, handle_name_), static_cast<uint16_t>(attribute));
  handle = created.ok() ? Word(created.value) : 0;
  error = Word(created.error);
}

void DosFile::DosWrite(int16_t handle, const String& buffer, int16_t& count, int16_t& status) {
  // Never a zero-length write: DOS would cut the file at the current position.
  if (buffer.empty()) return;
  auto wanted = static_cast<uint16_t>(buffer.size());
  StoreTransfer(platform_.Write(static_cast<Handle>(handle), buffer.data(), wanted), wanted, count,
                status);
}

// Directory search. The private DTA is current only while a search call runs,
// so the caller's DTA is never written by a search. A critical condition
// leaves the private DTA current: the run ends then.

void DosFile::DosFindFirst(const String& pattern, int16_t attribute_mask, int16_t& status) {
  char* callers_dta = platform_.GetDta();
  platform_.SetDta(private_dta_);
  if (pattern.empty()) {
    status = kEmptyPattern;
  } else {
    CopyDosName(pattern, search_pattern_);
    status = Word(platform_.FindFirst(search_pattern_, static_cast<uint16_t>(attribute_mask)));
  }
  platform_.SetDta(callers_dta);
}

void DosFile::DosFindNext(int16_t& status) {
  char* callers_dta = platform_.GetDta();
  platform_.SetDta(private_dta_);
  status = Word(platform_.FindNext());
  platform_.SetDta(callers_dta);
}

void DosFile::DosGetName(String& buffer, int16_t& length) {
  if (buffer.size() < kFoundNameMax) {
    length = -1;
    return;
  }
  const char* found = private_dta_ + kDtaName;
  size_t copied = 0;
  if constexpr (std::endian::native == std::endian::little) {
    copied = CopyFoundName(found, buffer.data());
  } else {
    copied = strnlen(found, kFoundNameMax);
    std::memcpy(buffer.data(), found, copied);
  }
  length = Word(static_cast<uint32_t>(copied));
}

void DosFile::DosGetAttr(int16_t& attribute) {
  attribute = static_cast<int8_t>(private_dta_[kDtaAttribute]);
}

void DosFile::DosGetSize(int16_t& low, int16_t& high) {
  uint32_t size = Little32(private_dta_ + kDtaSize32);
  low = Word(size & 0xFFFF);
  high = Word(size >> 16);
}

void DosFile::DosGetSizeLong(int32_t& size) {
  size = static_cast<int32_t>(Little32(private_dta_ + kDtaSize32));
}

void DosFile::DosGetTime(int16_t& hours, int16_t& minutes, int16_t& seconds) {
  uint16_t time = Little16(private_dta_ + kDtaTime);
  hours = Word(time >> 11);
  minutes = Word((time >> 5) & 63);
  seconds = Word((time & 31) * 2);
}

void DosFile::DosGetDate(int16_t& month, int16_t& day, int16_t& year) {
  uint16_t date = Little16(private_dta_ + kDtaDate);
  day = Word(date & 31);
  month = Word((date >> 5) & 15);
  year = Word((date >> 9) + 1980);
}

// Whole-file operations.

void DosFile::DosCopy(const String& source, const String& destination, int16_t& result) {
  if (source.empty()) {
    result = kCopyFailed;
    return;
  }
  const char* source_name = DosNameOf(source, copy_source_name_);
  if (destination.empty()) {
    result = kCopyFailed;
    return;
  }
  if (!FitsDosName(destination)) {
    result = dos::kPathNotFound;
    return;
  }
  const char* destination_name = DosNameOf(destination, copy_destination_name_);

  // Deny write: nobody changes the source while it is copied.
  uint8_t mode = ReadingMode(platform_.GetVersion(), kDenyWriteForReading);
  Answer opened = platform_.Open(source_name, mode);
  if (!opened.ok()) {
    result = Word(opened.error);
    return;
  }
  Handle source_handle = opened.value;
  copy_stamp_ = platform_.GetFileTime(source_handle).stamp;

  // A copy is never visible under the destination's name until it is
  // complete and durable: it is written aside and put in place at the end, so
  // a failure leaves the destination as it was and no partial file anywhere.
  Answer replacement = platform_.CreateReplacement(destination_name);
  if (!replacement.ok()) {
    platform_.Close(source_handle);
    result = kCopyFailed;
    return;
  }
  Handle copy_handle = replacement.value;
  try {
    result = FinishCopy(platform_, source_handle, copy_handle, copy_stamp_, copy_buffer_);
  } catch (const RunError&) {
    // A critical condition ends the run; the source stays open as it does for
    // every critical error, but the unfinished copy is not left behind.
    platform_.DiscardReplacement(copy_handle);
    throw;
  }
}

void DosFile::DosDelete(const String& name, int16_t& result) {
  if (name.empty()) {
    result = dos::kFileNotFound;
    return;
  }
  if (!FitsDosName(name)) {
    result = dos::kPathNotFound;
    return;
  }
  result = Word(platform_.Delete(DosNameOf(name, delete_name_)));
}

void DosFile::DosExists(const String& name, int16_t& result) {
  if (name.empty()) {
    result = kNameFree;
    return;
  }
  // Any entry of that name counts, whatever it is and whether or not it can
  // be read: a transfer must never write over it, and a hold number is never
  // stuck on an entry that no copy could replace.
  result = platform_.NameInUse(DosNameOf(name, exists_name_)) ? kNameInUse : kNameFree;
}

}  // namespace msgshift
