// The run's beginning and its directories: the locks, the recovery of what
// ended runs left, the signals that stop a run between messages, how copies
// are made durable, and what the sysop is told of a directory.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_errors.h"
#include "host/lock_file.h"
#include "host/posix_platform.h"
#include "host/recovery.h"
#include "host/system_calls.h"

namespace msgshift {

namespace {

constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;

volatile sig_atomic_t stop_signal = 0;

void OnStopSignal(int signal_number) {
  stop_signal = signal_number;
}

// Whether `dir` is on a file system in memory (tmpfs, ramfs).
bool InMemory(const HostDir* dir) {
  struct statfs status {};
  if (dir == nullptr) return false;
  if (sys::Fstatfs(dir->fd, &status) != 0) {
    RaiseIfCritical(errno);
    return false;
  }
  return status.f_type == kTmpfsMagic || status.f_type == kRamfsMagic;
}

}  // namespace

uint16_t PosixPlatform::LockDirectories(const char* first, const char* second, int wait_seconds,
                                        int& busy) {
  busy = 0;
  const char* names[] = {first, second};
  std::vector<int> fds;
  std::vector<int> which;  // Of each of `fds`: 1 for `first`, 2 for `second`.
  std::vector<HostDir*> dirs;
  for (int argument : {1, 2}) {
    const char* name = names[argument - 1];
    HostName found = paths_.Resolve(name);
    if (found.error != 0 || !found.exists) continue;
    HostDir* dir = found.dir;
    // A name with no separator at its end: the directory is the entry.
    if (!found.leaf.empty() && paths_.ResolveDirectory(std::string(name) + "\\", dir) != 0) {
      continue;
    }
    dir->links_refused = true;
    fds.push_back(dir->fd);
    which.push_back(argument);
    dirs.push_back(dir);
  }
  auto held_by = [](const std::string& holder) {
    return holder.empty() ? std::string() : "held by " + holder;
  };
  LockReport report;
  report.waiting = [&](size_t index, const std::string& holder) {
    std::string by = held_by(holder);
    Diagnose(std::string("waiting for the lock on ") + names[which[index] - 1] +
             (by.empty() ? "" : " (" + by + ")"));
  };
  report.refused = [&](size_t index, const std::string& why) {
    Diagnose(LockFilePath(dirs[index]->path) + " " + why + "; the directory itself is locked");
  };
  LockOutcome outcome = locks_.Lock(fds, wait_seconds, report);
  if (outcome.result == LockResult::kLocked) {
    BeginLockedRun(dirs, which);
    return 0;
  }
  busy = which[outcome.busy];
  failure_.Set(held_by(outcome.holder));  // Who held it, for the report that the run makes.
  return dos::kLockViolation;
}

std::string PosixPlatform::WorkingDirectory() {
  char path[PATH_MAX];
  return sys::Getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

uint16_t PosixPlatform::DirectoryAccess(const char* name, bool to_write) {
  std::string text(name);
  if (!text.empty() && text.back() != '\\' && text.back() != '/') text += '\\';
  HostDir* dir = nullptr;
  if (uint16_t error = paths_.ResolveDirectory(text, dir)) {
    // Why it is not there, in the words that follow its name: missing, no
    // directory, or two spellings that leave it ambiguous.
    if (error == dos::kPathNotFound) failure_.Set(paths_.WhyNotFound(text, WorkingDirectory()));
    return error;
  }
  dir->links_refused = true;
  int wanted = X_OK | (to_write ? W_OK : R_OK);
  if (sys::Faccessat(dir->fd, ".", wanted, AT_EACCESS) == 0) return 0;
  int err = errno;
  failure_.Set("faccessat " + dir->path + ": " + std::strerror(err));
  return DosCodeForErrno(err);
}

void PosixPlatform::BeginLockedRun(const std::vector<HostDir*>& dirs,
                                   const std::vector<int>& which) {
  HostDir* hold = nullptr;
  HostDir* netmail = nullptr;
  for (size_t i = 0; i < dirs.size(); ++i) (which[i] == 1 ? hold : netmail) = dirs[i];
  struct sigaction held {};
  held.sa_handler = OnStopSignal;
  sigemptyset(&held.sa_mask);
  held.sa_flags = SA_RESTART;  // No call of the message in hand is cut short.
  sigaction(SIGTERM, &held, nullptr);
  sigaction(SIGHUP, &held, nullptr);
  if (hold != nullptr) Recover(paths_, netmail != nullptr ? *netmail : *hold, *hold, diagnose());
  bool in_memory = InMemory(hold) && (netmail == nullptr || netmail == hold || InMemory(netmail));
  // Where barriers cost nothing, a batch gains nothing either; and where
  // nothing outlives a power cut, a flush is only its call.
  bool batching = sync_mode_ == SyncMode::kBatch || (sync_mode_ == SyncMode::kAuto && !in_memory);
  transfer_.set_batching(batching);
  transfer_.set_in_memory(sync_mode_ == SyncMode::kAuto && in_memory);
  if (batching) transfer_.FitBatch(batch_messages_);
}

Diagnoser PosixPlatform::diagnose() {
  return [this](const std::string& text) { Diagnose(text); };
}

bool PosixPlatform::StopRequested() {
  return stop_signal != 0;
}

}  // namespace msgshift
