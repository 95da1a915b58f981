// The DOS services on a POSIX host.
//
// DOS names are found on the host as host_paths.h describes; handles are
// small numbers of the platform's own, each standing for a host descriptor.
// The read-only attribute is the absence of the owner's write bit, and the
// platform enforces it itself, for every user root included.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/console_writer.h"
#include "host/directory_locks.h"
#include "host/directory_search.h"
#include "host/host_paths.h"
#include "platform/platform.h"

namespace msgshift {

class PosixPlatform : public Platform {
 public:
  // The command tail is made of argv[1] to argv[argc - 1].
  PosixPlatform(int argc, char** argv);
  ~PosixPlatform() override;
  PosixPlatform(const PosixPlatform&) = delete;
  PosixPlatform& operator=(const PosixPlatform&) = delete;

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
  using Platform::LockDirectories;
  uint16_t LockDirectories(const char* first, const char* second, int wait_seconds,
                           int& busy) override;
  std::string WorkingDirectory() override;
  uint16_t DirectoryAccess(const char* name, bool to_write) override;
  void Diagnose(std::string_view text) override;
  std::string TakeFailure() override;

 private:
  struct OpenFile {
    int fd = -1;
    uint8_t access = 0;  // Bits 0-1 of the open mode.
    // A replacement writes the hidden file `temporary` in `dir`; its commit
    // puts it in place of the entry that `target` names there.
    bool replacement = false;
    std::string dir;
    std::string temporary;
    std::string target;
  };

  OpenFile* FileOf(Handle handle);
  Answer Adopt(OpenFile file);
  void Release(Handle handle);
  // Opens `path` as a handle; refuses directories, and with
  // `enforce_read_only` a file without its owner's write bit unless `access`
  // only reads.
  Answer OpenHost(const std::string& path, int flags, mode_t mode, uint8_t access,
                  bool enforce_read_only);
  // Closes and removes the replacement's temporary file and frees its handle.
  void DropReplacement(Handle handle);
  // A failed commit: the replacement is dropped, then `err` answered.
  uint16_t FailCommit(Handle handle, int err);

  ConsoleWriter console_;  // The standard output.
  std::string command_tail_;
  bool break_check_ = true;
  struct sigaction saved_interrupt_ {};
  struct sigaction saved_quit_ {};
  char default_dta_[kDtaSize] = {};
  char* dta_ = default_dta_;
  HostPaths paths_;
  DirectorySearch search_{paths_};
  std::vector<OpenFile> files_;  // By handle, from the first handle on.
  uint32_t temporary_serial_ = 0;
  pid_t process_id_ = getpid();  // Part of each temporary name.
  DirectoryLocks locks_;
  std::string failure_;  // The last failing host call, in words; see TakeFailure.
};

}  // namespace msgshift
