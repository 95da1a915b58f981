#include "host/handle_table.h"

#include <utility>

#include "host/system_calls.h"

namespace msgshift {

namespace {

constexpr Handle kFirstHandle = 5;
constexpr size_t kLastHandle = 0xFFFF;

}  // namespace

OpenFile* HandleTable::Find(Handle handle) {
  if (handle < kFirstHandle) return nullptr;
  size_t slot = handle - kFirstHandle;
  if (slot >= files_.size() || files_[slot].fd < 0) return nullptr;
  return &files_[slot];
}

Answer HandleTable::Adopt(OpenFile file) {
  size_t slot = 0;
  while (slot < files_.size() && files_[slot].fd >= 0) ++slot;
  if (slot + kFirstHandle > kLastHandle) {
    if (!file.borrowed && !file.replacement) sys::Close(file.fd);
    return Answer{0, dos::kTooManyOpenFiles};
  }
  if (slot == files_.size()) {
    files_.push_back(std::move(file));
  } else {
    files_[slot] = std::move(file);
  }
  return Answer{static_cast<uint16_t>(slot + kFirstHandle), 0};
}

void HandleTable::Release(Handle handle) {
  files_[handle - kFirstHandle] = OpenFile();
}

std::vector<Handle> HandleTable::OpenHandles() const {
  std::vector<Handle> open;
  for (size_t slot = 0; slot < files_.size(); ++slot) {
    if (files_[slot].fd >= 0) open.push_back(static_cast<Handle>(slot + kFirstHandle));
  }
  return open;
}

}  // namespace msgshift
