#include "host/temporary_file.h"

#include <cerrno>
#include <utility>

#include "host/hidden_names.h"
#include "host/no_replace.h"
#include "host/system_calls.h"

namespace msgshift {

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      placed_(other.placed_) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    dir_fd_ = other.dir_fd_;
    name_ = std::move(other.name_);
    placed_ = other.placed_;
  }
  return *this;
}

int TemporaryFile::Create(int dir_fd, long process_id, uint32_t& serial, mode_t mode) {
  Discard();
  dir_fd_ = dir_fd;
  placed_ = false;
  for (;;) {
    // Kept when the open fails too, so that the failure can be told by name.
    name_ = TemporaryName(process_id, ++serial);
    int fd = sys::Openat(dir_fd, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_ = fd;
      return 0;
    }
    // A name another process of the same number left: the next serial.
    if (errno != EEXIST) return errno;
  }
}

int TemporaryFile::Place(const std::string& leaf, bool replace) {
  int err =
      replace ? (sys::Renameat2(dir_fd_, name_.c_str(), dir_fd_, leaf.c_str(), 0) == 0 ? 0 : errno)
              : RenameNoReplace(dir_fd_, name_.c_str(), dir_fd_, leaf.c_str());
  if (err == 0) placed_ = true;
  return err;
}

void TemporaryFile::CloseAndRemove() {
  sys::Close(fd_);
  fd_ = -1;
  if (!placed_) sys::Unlinkat(dir_fd_, name_.c_str(), 0);
}

}  // namespace msgshift
