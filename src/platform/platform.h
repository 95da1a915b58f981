// The DOS services the program stands on, as one narrow interface.
//
// Every function is named after the INT 21h service it stands in for. A
// function that can fail answers with a DOS error code (0 for success). A
// critical condition (write-protected disk, device I/O error, drive not
// ready) is not answered: the call throws RunError with the number the error
// trap reports for it, without retry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos_codes.h"

namespace msgshift {

using Handle = uint16_t;

// Function 2Ch.
struct ClockTime {
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t hundredths = 0;
};

// Function 30h.
struct DosVersion {
  uint8_t major = 5;
  uint8_t minor = 0;
};

// A value, or the DOS error code that stands for its absence.
struct Answer {
  uint16_t value = 0;
  uint16_t error = 0;
  bool ok() const { return error == 0; }
};

// The time of a file's last write: the DOS packed words, and the host's own
// time stamp in full precision, which is what a copy carries over.
struct FileStamp {
  uint16_t time = 0;
  uint16_t date = 0;
  int64_t host_seconds = 0;
  int64_t host_nanoseconds = 0;
};

struct StampAnswer {
  FileStamp stamp;
  uint16_t error = 0;
};

// Size of a disk transfer area, and the offsets of what find first and find
// next leave in it. Bytes 0-20 belong to the platform's record of the search.
inline constexpr size_t kDtaSize = 128;
inline constexpr size_t kDtaAttribute = 21;
inline constexpr size_t kDtaTime = 22;
inline constexpr size_t kDtaDate = 24;
inline constexpr size_t kDtaSize32 = 26;
inline constexpr size_t kDtaName = 30;

// The transfer a batch could not complete, named as the run named it.
struct BatchFailure {
  std::string source;
  std::string target;
  bool deleting = false;  // Its delete failed, not its copy.
};

class Platform {
 public:
  virtual ~Platform() = default;

  // 06h for each byte, in order; the bytes reach the console at once and a
  // failing console is never reported.
  virtual void ConsoleWrite(const char* bytes, size_t count) = 0;
  // 2Ch.
  virtual ClockTime GetTime() = 0;
  // 30h.
  virtual DosVersion GetVersion() = 0;
  // 33h: Ctrl-Break checking.
  virtual bool GetBreakCheck() = 0;
  virtual void SetBreakCheck(bool on) = 0;
  // The command tail of the program segment prefix, without its CR.
  virtual std::string CommandTail() = 0;
  // 4Ch. Does not return.
  [[noreturn]] virtual void Terminate(uint8_t exit_code) = 0;

  // 3Ch: create or cut to length 0, open for reading and writing.
  virtual Answer Create(const char* name, uint16_t attribute) = 0;
  // 3Dh with an open mode (access in bits 0-1, sharing in bits 4-6).
  virtual Answer Open(const char* name, uint8_t mode) = 0;
  // 3Eh. 6 for a handle that is not open.
  virtual uint16_t Close(Handle handle) = 0;
  // 3Fh: value is the number of bytes read, 0 at the end of the file.
  virtual Answer Read(Handle handle, char* buffer, uint16_t count) = 0;
  // 40h: value is the number of bytes written; a full disk gives fewer.
  virtual Answer Write(Handle handle, const char* buffer, uint16_t count) = 0;
  // 41h.
  virtual uint16_t Delete(const char* name) = 0;

  // 2Fh and 1Ah: the current disk transfer area (kDtaSize bytes).
  virtual char* GetDta() = 0;
  virtual void SetDta(char* dta) = 0;
  // 4Eh and 4Fh: fill the current DTA with the next matching entry.
  // The name and the directory, hidden, system and archive bits of the
  // attribute are always filled. The read-only bit, the time and date words
  // and the size are filled only when `attribute_mask` includes
  // kAttrReadOnly or kAttrArchive (bits that select no entry in a search);
  // otherwise they are 0, so that a search that wants only names costs no
  // look at each entry.
  virtual uint16_t FindFirst(const char* pattern, uint16_t attribute_mask) = 0;
  virtual uint16_t FindNext() = 0;

  // 5700h and 5701h.
  virtual StampAnswer GetFileTime(Handle handle) = 0;
  virtual uint16_t SetFileTime(Handle handle, const FileStamp& stamp) = 0;

  // Host services with no DOS number.

  // True when the name is in use: any entry of that
  // name exists, whatever it is (a regular file, readable or not, a
  // directory, a symbolic link, dangling or not, a FIFO, socket or device),
  // or two or more entries differ from it only in case. A name in use is
  // never written over by a transfer.
  virtual bool NameInUse(const char* name) = 0;
  // Starts the atomic replacement of `name`: the handle writes a hidden
  // temporary file in the same directory, and nothing changes under `name`.
  // Refused with 5 when `name` is read-only, a directory or not a regular
  // file, with 3 when its directory does not exist.
  virtual Answer CreateReplacement(const char* name) = 0;
  // Makes the written data durable, renames it onto `name` and makes the
  // directory entry durable, then closes the handle. On failure the target is
  // as it was and the temporary file is gone.
  virtual uint16_t CommitReplacement(Handle handle) = 0;
  // Closes the handle and removes the temporary file; the target is untouched.
  virtual void DiscardReplacement(Handle handle) = 0;
  // Moves the rest of `source` (open for reading, from where it stands) to
  // the end of the replacement `copy` without the bytes passing through the
  // caller, where the host can move them itself. 0 when all of it was moved;
  // 1 (invalid function) when the host has no such way for these two and
  // moved nothing, so that the caller copies block by block; another DOS
  // code when the move failed.
  virtual uint16_t CopyRest(Handle /*source*/, Handle /*copy*/) { return dos::kInvalidFunction; }
  // Takes an advisory lock on the directory `first` names and on the one
  // `second` names, held until the process ends (through a lock file of the
  // host's own in each, left there for the next run). A lock that another
  // process holds is waited for, up
  // to `wait_seconds` in all. A directory that does not exist or cannot be
  // locked is not locked, and the same directory named twice is locked
  // once. 0, or 33 (lock violation) when the wait ran out; nothing is held
  // then, and `busy` says whose lock was waited for: 1 for the directory of
  // `first`, 2 for that of `second` (0 with any other answer), and
  // TakeFailure says who held it, where the host can tell.
  virtual uint16_t LockDirectories(const char* first, const char* second, int wait_seconds,
                                   int& busy) = 0;
  // The same without being told which directory was busy.
  uint16_t LockDirectories(const char* first, const char* second, int wait_seconds) {
    int busy = 0;
    return LockDirectories(first, second, wait_seconds, busy);
  }

  // The host's current directory as a host path, for what the sysop is
  // told; empty when the host cannot say.
  virtual std::string WorkingDirectory() = 0;
  // Whether the directory that the DOS name `name` names (empty: the
  // current directory) exists and can be listed, and with `to_write`
  // whether entries can be made in it. 0; 3 when it does not exist or is
  // no directory; 5 when the host refuses the access. Changes nothing.
  virtual uint16_t DirectoryAccess(const char* name, bool to_write) = 0;

  // Diagnostics for the sysop, apart from the console log: one line,
  // "msgshift: " and `text`, on the host's standard error, written at once.
  // A failing or closed error stream is ignored.
  virtual void Diagnose(std::string_view text) = 0;
  // The host's own words for the last host call that failed: which call, on
  // which host name, and why, as strerror says it (such as "unlinkat 3.msg
  // in /var/spool/ftn/hold: Permission denied").
  // Empty when nothing failed since it was last taken; taking it clears it.
  virtual std::string TakeFailure() = 0;

  // Group commit. A host may complete the copies and deletes of several
  // messages together: a copy's commit and its source's delete then answer
  // 0 at once, and the transfers are completed (every copy durable and in
  // place, every source gone) when the batch ends. BatchDue says when a
  // batch has reached its bound; EndBatch ends it: 0, or the DOS code of
  // the failure, `failure` naming the first transfer not completed, every
  // message not completed being where it was. A host without batches has
  // nothing to end.
  virtual bool BatchDue() { return false; }
  virtual uint16_t EndBatch(BatchFailure& /*failure*/) { return 0; }
  // True once SIGTERM or SIGHUP has come: the run is to end after the
  // message in hand, without starting another. Asked between messages.
  virtual bool StopRequested() { return false; }
  // The host path that the DOS name `dos_name` names, for what the sysop is
  // told: each component spelled as the host's lookup finds it, one that is
  // not there as it is written (the last as a file made there would be
  // spelled), from the host's root. Changes nothing.
  virtual std::string HostPathOf(const char* dos_name) = 0;
};

}  // namespace msgshift
