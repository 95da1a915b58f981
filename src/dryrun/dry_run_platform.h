// A run that changes nothing: the platform of a dry run.
//
// It stands in front of the host and passes on everything that only looks
// (opening and reading a message, the directory search, the clock, the
// console), and keeps every change in memory instead of making it: a name
// that a copy or a create made is in use from then on, a name deleted is gone
// (not found, not in use, never delivered by a search), and writes are
// counted, not made. No lock is taken, so a dry run never holds up a real
// one; no file, temporary or not, is made, changed, renamed or removed.
//
// What is made in memory has no content: nothing in this program reads back
// a file that it copied or created, so the bytes are counted and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace msgshift {

class DryRunPlatform : public Platform {
 public:
  explicit DryRunPlatform(Platform& host) : host_(host) {}

  // Bytes that writes would have written, all handles together.
  uint64_t bytes_not_written() const { return bytes_not_written_; }

  void ConsoleWrite(const char* bytes, size_t count) override;
  ClockTime GetTime() override;
  DosVersion GetVersion() override;
  bool GetBreakCheck() override;
  void SetBreakCheck(bool on) override;
  std::string CommandTail() override;
  [[noreturn]] void Terminate(uint8_t exit_code) override;

  Answer Create(const char* name, uint16_t attribute) override;
  Answer Open(const char* name, uint8_t mode) override;
  uint16_t Close(Handle handle) override;
  Answer Read(Handle handle, char* buffer, uint16_t count) override;
  Answer Write(Handle handle, const char* buffer, uint16_t count) override;
  uint16_t Delete(const char* name) override;

  char* GetDta() override;
  void SetDta(char* dta) override;
  uint16_t FindFirst(const char* pattern, uint16_t attribute_mask) override;
  uint16_t FindNext() override;

  StampAnswer GetFileTime(Handle handle) override;
  uint16_t SetFileTime(Handle handle, const FileStamp& stamp) override;

  bool NameInUse(const char* name) override;
  Answer CreateReplacement(const char* name) override;
  uint16_t CommitReplacement(Handle handle) override;
  void DiscardReplacement(Handle handle) override;
  uint16_t LockDirectories(const char* first, const char* second, int wait_seconds,
                           int& busy) override;
  std::string WorkingDirectory() override;
  uint16_t DirectoryAccess(const char* name, bool to_write) override;
  void Diagnose(std::string_view text) override;
  std::string TakeFailure() override;
  // Passed through: a dry run ends on a signal as a real run does.
  bool StopRequested() override { return host_.StopRequested(); }
  std::string HostPathOf(const char* dos_name) override;

 private:
  // A file made in memory: the name it takes, once it is put in place.
  struct MemoryFile {
    bool open = false;
    std::string key;
    bool replacement = false;  // Takes its name at the commit, not at once.
  };

  // The one spelling of a DOS name under which the changes are kept.
  static std::string KeyOf(std::string_view name);
  bool IsDeleted(const std::string& key) const { return deleted_.count(key) != 0; }
  bool IsMade(const std::string& key) const { return made_.count(key) != 0; }
  // What the host would answer for making `name` anew: 0, or its refusal.
  uint16_t MakeRefusal(const char* name);
  Answer OpenMemoryFile(const std::string& key, bool replacement);
  MemoryFile* MemoryFileOf(Handle handle);
  void MakeName(const std::string& key);
  // Passes over the entries that were deleted in memory.
  uint16_t SkipDeleted(uint16_t found);

  Platform& host_;
  std::set<std::string> made_;
  std::set<std::string> deleted_;
  std::vector<MemoryFile> files_;  // By handle, from kFirstMemoryHandle on.
  std::string search_dir_;         // The directory part of the current search's pattern.
  uint64_t bytes_not_written_ = 0;
};

}  // namespace msgshift
