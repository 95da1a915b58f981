#include "dryrun/dry_run_platform.h"

#include <cstdlib>

namespace msgshift {

namespace {

// Handles of files made in memory: the top of the handle range, which the
// host, giving out its lowest free handle, reaches only with thousands of
// files open.
constexpr Handle kFirstMemoryHandle = 0xFFF0;
constexpr size_t kMemoryHandles = 0x10;

Answer Refused(uint16_t code) {
  return Answer{0, code};
}

// The directory part of a DOS name, its last separator or drive colon
// included: "HOLD\" of "HOLD\3.MSG", "" of "3.MSG".
std::string DirectoryOf(std::string_view name) {
  size_t last = name.find_last_of("\\/:");
  return last == std::string_view::npos ? std::string() : std::string(name.substr(0, last + 1));
}

}  // namespace

std::string DryRunPlatform::KeyOf(std::string_view name) {
  // The program spells each name one way, upper case as its paths are; the
  // host finds names whatever their case.
  std::string key(name);
  for (char& byte : key) {
    if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
    if (byte == '/') byte = '\\';
  }
  return key;
}

// What only looks, or only concerns this process, goes to the host.

void DryRunPlatform::ConsoleWrite(const char* bytes, size_t count) {
  host_.ConsoleWrite(bytes, count);
}

ClockTime DryRunPlatform::GetTime() {
  return host_.GetTime();
}

DosVersion DryRunPlatform::GetVersion() {
  return host_.GetVersion();
}

bool DryRunPlatform::GetBreakCheck() {
  return host_.GetBreakCheck();
}

void DryRunPlatform::SetBreakCheck(bool on) {
  host_.SetBreakCheck(on);
}

std::string DryRunPlatform::CommandTail() {
  return host_.CommandTail();
}

void DryRunPlatform::Terminate(uint8_t exit_code) {
  host_.Terminate(exit_code);
  std::abort();  // Not reached: the host ends the process.
}

char* DryRunPlatform::GetDta() {
  return host_.GetDta();
}

void DryRunPlatform::SetDta(char* dta) {
  host_.SetDta(dta);
}

std::string DryRunPlatform::WorkingDirectory() {
  return host_.WorkingDirectory();
}

uint16_t DryRunPlatform::DirectoryAccess(const char* name, bool to_write) {
  return host_.DirectoryAccess(name, to_write);
}

void DryRunPlatform::Diagnose(std::string_view text) {
  host_.Diagnose(text);
}

std::string DryRunPlatform::TakeFailure() {
  return host_.TakeFailure();
}

std::string DryRunPlatform::HostPathOf(const char* dos_name) {
  // A file made in memory would be spelled on the host as the host says.
  return host_.HostPathOf(dos_name);
}

// File handle operations.

Answer DryRunPlatform::Create(const char* name, uint16_t /*attribute*/) {
  if (uint16_t refusal = MakeRefusal(name)) return Refused(refusal);
  std::string key = KeyOf(name);
  MakeName(key);
  return OpenMemoryFile(key, false);
}

Answer DryRunPlatform::Open(const char* name, uint8_t mode) {
  std::string key = KeyOf(name);
  if (IsDeleted(key)) return Refused(dos::kFileNotFound);
  if (IsMade(key)) return OpenMemoryFile(key, false);
  // With the mode asked for, so that the answer is the one the run would
  // get: a message that cannot be opened for writing is left in place in
  // both. An open writes nothing.
  return host_.Open(name, mode);
}

uint16_t DryRunPlatform::Close(Handle handle) {
  if (MemoryFile* file = MemoryFileOf(handle)) {
    file->open = false;  // A replacement closed before its commit is dropped.
    return 0;
  }
  return host_.Close(handle);
}

Answer DryRunPlatform::Read(Handle handle, char* buffer, uint16_t count) {
  if (MemoryFileOf(handle) != nullptr) return Answer{0, 0};  // No content is kept.
  return host_.Read(handle, buffer, count);
}

Answer DryRunPlatform::Write(Handle /*handle*/, const char* /*buffer*/, uint16_t count) {
  // Whatever the handle, a host file open for writing included: counted.
  bytes_not_written_ += count;
  return Answer{count, 0};
}

uint16_t DryRunPlatform::Delete(const char* name) {
  std::string key = KeyOf(name);
  if (IsDeleted(key)) return dos::kFileNotFound;
  if (!IsMade(key)) {
    // The host refuses to delete what cannot be opened for writing (a
    // read-only file, a directory) and a file that another program holds
    // open for writing, which an open that denies writing finds.
    for (uint8_t mode : {uint8_t(dos::kReadWriteAccess), uint8_t(dos::kDenyWrite)}) {
      Answer probe = host_.Open(name, mode);
      if (!probe.ok()) {
        return probe.error == dos::kSharingViolation ? dos::kAccessDenied : probe.error;
      }
      host_.Close(probe.value);
    }
  }
  made_.erase(key);
  deleted_.insert(key);
  return 0;
}

// Directory search.

uint16_t DryRunPlatform::FindFirst(const char* pattern, uint16_t attribute_mask) {
  search_dir_ = DirectoryOf(pattern);
  uint16_t found = SkipDeleted(host_.FindFirst(pattern, attribute_mask));
  // As the host answers a search that finds nothing at all.
  return found == dos::kNoMoreFiles ? dos::kFileNotFound : found;
}

uint16_t DryRunPlatform::FindNext() {
  return SkipDeleted(host_.FindNext());
}

uint16_t DryRunPlatform::SkipDeleted(uint16_t found) {
  while (found == 0) {
    const char* entry = host_.GetDta() + kDtaName;
    if (!IsDeleted(KeyOf(search_dir_ + entry))) return 0;
    found = host_.FindNext();
  }
  return found;
}

// File times.

StampAnswer DryRunPlatform::GetFileTime(Handle handle) {
  if (MemoryFileOf(handle) != nullptr) return StampAnswer{};
  return host_.GetFileTime(handle);
}

uint16_t DryRunPlatform::SetFileTime(Handle handle, const FileStamp& /*stamp*/) {
  if (MemoryFileOf(handle) == nullptr && handle < kFirstMemoryHandle) {
    // A host file keeps its time: only a look at the handle is passed on.
    return host_.GetFileTime(handle).error;
  }
  return 0;
}

// Host services.

bool DryRunPlatform::NameInUse(const char* name) {
  std::string key = KeyOf(name);
  if (IsDeleted(key)) return false;
  if (IsMade(key)) return true;
  return host_.NameInUse(name);
}

Answer DryRunPlatform::CreateReplacement(const char* name) {
  if (uint16_t refusal = MakeRefusal(name)) return Refused(refusal);
  return OpenMemoryFile(KeyOf(name), true);
}

uint16_t DryRunPlatform::CommitReplacement(Handle handle) {
  MemoryFile* file = MemoryFileOf(handle);
  if (file == nullptr || !file->replacement) return dos::kInvalidHandle;
  MakeName(file->key);
  file->open = false;
  return 0;
}

void DryRunPlatform::DiscardReplacement(Handle handle) {
  if (MemoryFile* file = MemoryFileOf(handle)) file->open = false;
}

uint16_t DryRunPlatform::LockDirectories(const char* /*first*/, const char* /*second*/,
                                         int /*wait_seconds*/, int& busy) {
  busy = 0;
  // Taken in memory only: a lock held, even for the length of a dry run,
  // could make a real run wait. So a dry run neither waits for a real one
  // nor reports it.
  return 0;
}

// The changes kept in memory.

uint16_t DryRunPlatform::MakeRefusal(const char* name) {
  std::string key = KeyOf(name);
  if (IsMade(key)) return 0;  // A file of its own, which it may replace.
  // The run copies only onto a name that its existence test found free: an
  // entry there now was made by another program meanwhile, and the host
  // puts a copy in place only where no entry is.
  if (!IsDeleted(key) && host_.NameInUse(name)) return dos::kAccessDenied;
  // A directory missing on the way, or one that takes no new entry.
  return host_.DirectoryAccess(DirectoryOf(name).c_str(), true);
}

Answer DryRunPlatform::OpenMemoryFile(const std::string& key, bool replacement) {
  size_t slot = 0;
  while (slot < files_.size() && files_[slot].open) ++slot;
  if (slot == kMemoryHandles) return Refused(dos::kTooManyOpenFiles);
  if (slot == files_.size()) files_.emplace_back();
  files_[slot] = MemoryFile{true, key, replacement};
  return Answer{static_cast<Handle>(kFirstMemoryHandle + slot), 0};
}

DryRunPlatform::MemoryFile* DryRunPlatform::MemoryFileOf(Handle handle) {
  if (handle < kFirstMemoryHandle) return nullptr;
  size_t slot = handle - kFirstMemoryHandle;
  if (slot >= files_.size() || !files_[slot].open) return nullptr;
  return &files_[slot];
}

void DryRunPlatform::MakeName(const std::string& key) {
  deleted_.erase(key);
  made_.insert(key);
}

}  // namespace msgshift
