// The platform's file handles: small numbers, each standing for a host
// descriptor and what the platform knows of the file behind it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_paths.h"
#include "host/temporary_file.h"
#include "platform/platform.h"

namespace msgshift {

struct OpenFile {
  int fd = -1;
  uint8_t access = 0;  // Bits 0-1 of the open mode.
  off_t position = 0;  // Read and written with pread and pwrite.
  bool regular = false;
  // The descriptor is the message in hand's: closing the handle leaves it
  // open.
  bool borrowed = false;
  // Opened for reading only though the open mode allows writing: the
  // first write opens it again for writing.
  bool reopen_to_write = false;
  bool written = false;
  HostDir* dir = nullptr;
  std::string leaf;
  struct stat status {};  // Of the open.
  // The read lease a message too young to be judged without one took.
  int lease_slot = -1;
  // A replacement: the copy written under a hidden name in `dir`, put in
  // place of `leaf` by its commit; removed with the handle otherwise.
  bool replacement = false;
  bool target_existed = false;
  bool has_source = false;  // A copy of the message in hand.
  TemporaryFile copy;
  std::string dos_name;  // A replacement's target, as the run named it.
};

class HandleTable {
 public:
  // The open file of `handle`, or null for a handle that is not open.
  OpenFile* Find(Handle handle);
  // A free handle and its file, reset, to be filled in place (its texts
  // keep the room they had, so that a handle used again allocates nothing);
  // null when every handle is taken. The caller gives it a descriptor, or
  // releases it.
  OpenFile* Take(Handle& handle);
  // Take for an open that fills the status itself (an fstat, or the status
  // of the message in hand): the status is left as the last file had it.
  OpenFile* TakeUnstated(Handle& handle);
  // Frees the handle; a replacement's temporary file goes with it. The
  // descriptor of any other file is the caller's to close.
  void Release(Handle handle);
  // Every handle open, first to last, for the end of the process.
  std::vector<Handle> OpenHandles() const;

 private:
  // Take when every handle made so far is open: one more, kept out of the
  // way of the usual case, in which a released handle is taken again.
  [[gnu::noinline]] OpenFile* TakeNew(Handle& handle);

  std::vector<OpenFile> files_;  // By handle, from the first handle on.
};

}  // namespace msgshift
