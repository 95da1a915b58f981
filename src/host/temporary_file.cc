#include "host/temporary_file.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "host/no_replace.h"
#include "host/system_calls.h"

namespace msgshift {

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept {
  TakeOver(other);
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    Discard();
    TakeOver(other);
  }
  return *this;
}

void TemporaryFile::TakeOver(TemporaryFile& other) {
  fd_ = std::exchange(other.fd_, -1);
  dir_fd_ = other.dir_fd_;
  // The whole room: a copy of a known size takes no call.
  std::copy(std::begin(other.name_), std::end(other.name_), name_);
  name_size_ = std::exchange(other.name_size_, 0);
  other.name_[0] = '\0';
  placed_ = other.placed_;
}

int TemporaryFile::Create(int dir_fd, const TemporaryNames& names, uint32_t& serial, mode_t mode) {
  Discard();
  dir_fd_ = dir_fd;
  placed_ = false;
  for (;;) {
    // Kept when the open fails too, so that the failure can be told by name.
    name_size_ = names.Write(++serial, name_);
    int fd = sys::Openat(dir_fd, name_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_ = fd;
      return 0;
    }
    // A name another process of the same number left: the next serial.
    if (errno != EEXIST) return errno;
  }
}

int TemporaryFile::Place(const std::string& leaf, bool replace) {
  int err = replace ? (sys::Renameat2(dir_fd_, name_, dir_fd_, leaf.c_str(), 0) == 0 ? 0 : errno)
                    : RenameNoReplace(dir_fd_, name_, dir_fd_, leaf.c_str());
  if (err == 0) placed_ = true;
  return err;
}

void TemporaryFile::CloseAndRemove() {
  sys::Close(fd_);
  fd_ = -1;
  if (!placed_) sys::Unlinkat(dir_fd_, name_, 0);
}

}  // namespace msgshift
