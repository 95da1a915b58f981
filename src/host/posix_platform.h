// The DOS services on a POSIX host.
//
// DOS names are found on the host as host_paths.h describes; handles are
// small numbers of the platform's own, each standing for a host descriptor.
// The read-only attribute is the absence of the owner's write bit, and the
// platform enforces it itself, for every user root included. The transfer
// of a message is one transaction, owned by transfer.h; the calls that
// move it on are in posix_copy.cc, and the run's beginning (locks,
// recovery, signals) in posix_run.cc.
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
#include "host/failure_note.h"
#include "host/handle_table.h"
#include "host/host_paths.h"
#include "host/transfer.h"
#include "platform/platform.h"

namespace msgshift {

// How copies are made durable: in batches, each at its commit, or in
// batches except on a file system in memory, where barriers cost nothing.
enum class SyncMode { kAuto, kBatch, kEach };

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

  // Group commit.
  bool BatchDue() override;
  uint16_t EndBatch(BatchFailure& failure) override;
  // SIGTERM or SIGHUP has come since the run took its locks.
  bool StopRequested() override;
  void set_sync_mode(SyncMode mode) { sync_mode_ = mode; }
  // For tests: the quiet time, and a smaller count bound of a batch.
  void set_quiet_seconds(time_t seconds) { transfer_.set_quiet_seconds(seconds); }
  void set_batch_messages(size_t messages) { batch_messages_ = messages; }

 private:
  static constexpr mode_t kNewFileMode = 0666;  // Less the umask.
  static Answer Refused(uint16_t code) { return Answer{0, code}; }

  OpenFile* FileOf(Handle handle) { return handles_.Find(handle); }
  uint16_t ReopenToWrite(OpenFile& file);
  // The answer to an open of `found` that failed with `err`.
  uint16_t OpenRefusal(const HostName& found, int err);
  // Opens the found name for `access`; the descriptor reads only. The open
  // file takes over the leaf of `found`.
  Answer OpenFound(HostName& found, uint8_t access);
  // An open for reading and writing in a directory the run takes messages
  // from: a read-only file system refuses it at once (critical error 70).
  void CheckWritableFileSystem(HostDir& dir);
  // The copy's open of the message in hand, which takes over its descriptor.
  Answer OpenInHand(uint8_t access, bool deny_write);
  uint16_t Refusal(const HostName& name);
  // Finds `name` for a file to be made or replaced there: the name NameInUse
  // kept for it, taken over in place, or else `resolved`, found afresh.
  // `refusal` is 0, or the code that refuses it (its lookup's, or Refusal's).
  HostName& ResolveToMake(const char* name, HostName& resolved, uint16_t& refusal);
  // The copy's file: its source's permission bits, owner and group.
  uint16_t MakeCopyFile(OpenFile& file, HostDir& dir);
  uint16_t CopySparse(OpenFile& source, OpenFile& copy);
  uint16_t DeleteOther(const HostName& found);
  // The message in hand is another file now: a new message is in hand.
  void EndHand();
  // The locks are held: what ended runs left is settled, SIGTERM and SIGHUP
  // are held off for the message in hand, and the way copies are made
  // durable is chosen for the hold directory's file system. `dirs` are the
  // directories locked, `which` the argument each came from (1 the hold
  // directory, 2 the netmail directory).
  void BeginLockedRun(const std::vector<HostDir*>& dirs, const std::vector<int>& which);
  Diagnoser diagnose();
  void Note(const char* call, const HostName& name, int err, const char* why = nullptr) {
    failure_.Note(call, name, err, why);
  }
  void Note(const char* call, HostDir* dir, std::string_view leaf, int err,
            const char* why = nullptr) {
    failure_.Note(call, dir, leaf, err, why);
  }

  ConsoleWriter console_;  // The standard output.
  std::string command_tail_;
  bool break_check_ = true;
  struct sigaction saved_interrupt_ {};
  struct sigaction saved_quit_ {};
  char default_dta_[kDtaSize] = {};
  char* dta_ = default_dta_;
  HostPaths paths_;
  DirectorySearch search_{paths_};
  HandleTable handles_;
  FailureNote failure_;  // The last failing host call, in words; see TakeFailure.
  Transfer transfer_;
  uint32_t temporary_serial_ = 0;
  TemporaryNames temporary_names_{getpid()};
  DirectoryLocks locks_;
  std::vector<const HostDir*> writable_checked_;
  // The name NameInUse looked up last, and when.
  struct LookedUp {
    // In room of its own, zero-terminated: a name that does not fit is not
    // kept, and its copy looks it up again.
    char dos_name[128] = {};
    HostName found;
    uint64_t epoch = 0;
    uint64_t changes = 0;
  } looked_up_;
  bool searched_since_open_ = false;
  SyncMode sync_mode_ = SyncMode::kAuto;
  size_t batch_messages_ = kBatchMessages;
  mode_t umask_ = 022;
  uid_t user_ = 0;
  gid_t group_ = 0;
};

}  // namespace msgshift
