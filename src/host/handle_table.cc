/*
 * Maps handles to slots of one vector, a slot being its handle less 5. A slot's `fd` holds its
 * state: -1 free, -2 taken but still without a descriptor, 0 or more open. Taking marks the lowest
 * free slot, the caller stores a descriptor there, and releasing resets the slot for reuse.
 */
#include "host/handle_table.h"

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

namespace {

// Taken, and not yet given a descriptor.
constexpr int kBeingFilled = -2;

void Reset(OpenFile& file) {
  file.copy.Discard();
  file.fd = -1;
  file.access = 0;
  file.position = 0;
  file.regular = false;
  file.borrowed = false;
  file.reopen_to_write = false;
  file.written = false;
  file.dir = nullptr;
  file.leaf.clear();
  file.lease_slot = -1;
  file.replacement = false;
  file.target_existed = false;
  file.has_source = false;
  file.dos_name.clear();
}

}  // namespace

OpenFile* HandleTable::Take(Handle& handle) {
  OpenFile* file = TakeUnstated(handle);
  if (file != nullptr) file->status = {};
  return file;
}

OpenFile* HandleTable::TakeUnstated(Handle& handle) {
  size_t slot = 0;
  size_t count = files_.size();
  while (slot < count && files_[slot].fd != -1) ++slot;
  if (slot == count) return TakeNew(handle);
  files_[slot].fd = kBeingFilled;
  handle = static_cast<Handle>(slot + kFirstHandle);
  return &files_[slot];
}

OpenFile* HandleTable::TakeNew(Handle& handle) {
  size_t slot = files_.size();
  // Slot 65530 gives handle 65535, the last; slot 65531 is refused before the vector grows.
  if (slot + kFirstHandle > kLastHandle) return nullptr;
  // Growing may move the whole vector, so pointers from earlier Find or Take calls do not outlive
  // this.
  files_.emplace_back().fd = kBeingFilled;
  handle = static_cast<Handle>(slot + kFirstHandle);
  return &files_[slot];
}

void HandleTable::Release(Handle handle) {
  // Unchecked index: the handle must be one this table gave out.
  Reset(files_[handle - kFirstHandle]);
}

std::vector<Handle> HandleTable::OpenHandles() const {
  std::vector<Handle> open;
  for (size_t slot = 0; slot < files_.size(); ++slot) {
    if (files_[slot].fd >= 0) open.push_back(static_cast<Handle>(slot + kFirstHandle));
  }
  return open;
}

}  // namespace msgshift
