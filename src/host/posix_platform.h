// The DOS services on a POSIX host.
//
// DOS names are found on the host as host_paths.h describes; handles are
// small numbers of the platform's own, each standing for a host descriptor.
// The read-only attribute is the absence of the owner's write bit, and the
// platform enforces it itself, for every user root included. The transfer
// of a message (the copy put in place, the delete of the file judged, the
// lease and checks that guard them) is in posix_transfer.cc.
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
  uint16_t CopyRest(Handle source, Handle copy) override;
  using Platform::LockDirectories;
  uint16_t LockDirectories(const char* first, const char* second, int wait_seconds,
                           int& busy) override;
  std::string WorkingDirectory() override;
  uint16_t DirectoryAccess(const char* name, bool to_write) override;
  void Diagnose(std::string_view text) override;
  std::string TakeFailure() override;
  std::string HostPathOf(const char* dos_name) override;

 private:
  static constexpr mode_t kNewFileMode = 0666;  // Less the umask.
  static Answer Refused(uint16_t code) { return Answer{0, code}; }

  struct OpenFile {
    int fd = -1;
    uint8_t access = 0;  // Bits 0-1 of the open mode.
    off_t position = 0;  // Read and written with pread and pwrite.
    bool regular = false;
    // The descriptor is the message's kept one (kept_): closing the handle
    // leaves it open.
    bool borrowed = false;
    // Opened for reading only though the open mode allows writing: the
    // first write opens it again for writing.
    bool reopen_to_write = false;
    bool written = false;
    HostDir* dir = nullptr;
    std::string leaf;
    struct stat status {};  // Of the open.
    // A replacement writes the hidden file `temporary` in `dir`; its commit
    // puts it in place of the entry `leaf` there.
    bool replacement = false;
    bool target_existed = false;
    std::string temporary;
    // The copy's source (the message kept open with deny write), if any.
    bool has_source = false;
  };

  // The descriptor of the message in hand, kept when its handle is closed
  // so that the copy's open of the same name takes it over; closed when the
  // transfer has ended or another file is opened.
  struct Kept {
    int fd = -1;
    HostDir* dir = nullptr;
    std::string leaf;
    struct stat status {};
    bool leased = false;   // A read lease is held on it (deny write).
    bool checked = false;  // No lease: the stability check stands in.
  };

  // What the last commit put in place, and for which source, so that a
  // failing delete of that source can take the copy back.
  struct Placed {
    int fd = -1;  // The copy's descriptor, kept open until the transfer ends.
    HostDir* dir = nullptr;
    std::string leaf;
    HostDir* source_dir = nullptr;
    std::string source_leaf;
  };

  OpenFile* FileOf(Handle handle);
  Answer Adopt(OpenFile file);
  void Release(Handle handle);
  // Opens the found name for `access`; the descriptor reads only.
  Answer OpenFound(const HostName& found, uint8_t access);
  // Takes a read lease on the kept message: 0, or 32 when another process
  // holds it open for writing; a host without leases leaves it unleased.
  uint16_t TakeLease(bool for_copy);
  // Installs the handler of the lease-break signal, which never ends the
  // process.
  static void CatchLeaseBreaks();
  // Whether the kept message is still the file that was opened and judged:
  // no lease broken, the same identity, size and times. `status` is how the
  // name looks now when given, else the open's own fstat is asked (no lease
  // only).
  uint16_t Unchanged(const struct stat* status);
  void ReleaseKept();
  void EndTransfer();
  // Removes the copy the last commit made, if it is still that copy.
  void TakeBack();
  // Deletes the judged message if its name still holds it, unchanged.
  uint16_t RemoveJudged(const HostName& found);
  // Closes and removes the replacement's temporary file and frees its handle.
  void DropReplacement(Handle handle);
  // A failed commit: the replacement is dropped, then `err` answered.
  uint16_t FailCommit(Handle handle, int err);
  uint16_t Refusal(const HostName& name);
  // Finds `name` for a file to be made or replaced there: 0, or the code
  // that refuses it (its lookup's, or Refusal's).
  uint16_t ResolveToMake(const char* name, HostName& found);
  // Records a failing host call for TakeFailure.
  void Note(const char* call, const HostName& name, int err, const char* why = nullptr);
  void Note(const char* call, HostDir* dir, std::string_view leaf, int err,
            const char* why = nullptr);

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
  Kept kept_;
  Placed placed_;
  bool searched_since_open_ = false;
  mode_t umask_ = 022;
  uid_t user_ = 0;
  gid_t group_ = 0;
};

}  // namespace msgshift
