// A copy's file under a hidden name, removed again unless it was put in
// place: whatever way a copy ends early (a failed write, a refused commit, a
// critical error unwinding the run), no temporary file is left behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/hidden_names.h"

namespace msgshift {

class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() { Discard(); }
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates a new file of a hidden name of this process's (`names`, after
  // `serial`, which moves on) in `dir_fd` with `mode` (less the umask): 0, or
  // the errno of the failure (name() is then the name that could not be
  // made).
  int Create(int dir_fd, const TemporaryNames& names, uint32_t& serial, mode_t mode);

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int dir_fd() const { return dir_fd_; }
  std::string_view name() const { return std::string_view(name_, name_size_); }

  // Puts it in place under `leaf` in its directory, never replacing an
  // entry (or, with `replace`, in place of the one there): 0, or the errno
  // of the failure, the file still the temporary one. Once placed, its
  // descriptor is still open and nothing is removed any more.
  int Place(const std::string& leaf, bool replace);
  bool placed() const { return placed_; }

  // Closes it, and removes it unless it was placed.
  void Discard() {
    if (fd_ >= 0) CloseAndRemove();
  }

 private:
  // What Discard does to an open file; most of its calls (each handle
  // released, each copy begun) find none, and cost a test alone.
  void CloseAndRemove();
  // The state of `other`, which is left without a file.
  void TakeOver(TemporaryFile& other);

  int fd_ = -1;
  int dir_fd_ = -1;
  // Zero-terminated, in room of its own: a copy's file allocates nothing.
  char name_[kTemporaryNameRoom] = {};
  size_t name_size_ = 0;
  bool placed_ = false;
};

}  // namespace msgshift
