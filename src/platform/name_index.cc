/*
 * Keeps names for lookup with or without regard to ASCII case. Their bytes, each name closed by a
 * zero, lie one after another in chunks, and an open-addressed table holds their offsets. Removing
 * a name changes only the table until a rebuild copies the remaining names into new chunks.
 * Snapshots share the chunks and walk them without the table, so no rebuild copies names while one
 * holds them.
 */
#include "platform/name_index.h"

#include <algorithm>
#include <cstring>

#include "platform/dos_names.h"

namespace msgshift {

namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);
constexpr size_t kSmallestTable = 16;

// FNV-1a over the upper-cased bytes, so that names equal ignoring case meet.
uint32_t HashIgnoringCase(std::string_view name) {
  uint32_t hash = 2166136261u;
  for (char byte : name) {
    hash ^= static_cast<unsigned char>(AsciiUpper(byte));
    hash *= 16777619u;
  }
  return hash;
}

// Scales the hash to any table size without a remainder: hash 80000000h in a table of 16 gives
// slot 8.
size_t HomeSlot(uint32_t hash, size_t table_size) {
  return static_cast<size_t>((static_cast<uint64_t>(hash) * table_size) >> 32);
}

size_t NextSlot(size_t slot, size_t table_size) {
  return slot + 1 == table_size ? 0 : slot + 1;
}

// A table is rebuilt before more than four fifths of it are taken.
bool Crowded(size_t taken, size_t table_size) {
  // Of 16 slots, 12 taken pass (60 against 64) and 13 do not (65). The slots left empty end the
  // probe for an absent name.
  return taken * 5 > table_size * 4;
}

}  // namespace

// Walks the bytes, not the table, so a name removed but not yet compacted away is still delivered.
bool NameIndex::Snapshot::Next(size_t& position, std::string_view& name) const {
  while (position < end_) {
    const char* chunk = chunks_[position / kChunkSize].get();
    size_t at = position % kChunkSize;
    size_t length = strnlen(chunk + at, kChunkSize - at);
    if (length == 0) {  // The unused end of a chunk.
      position = (position / kChunkSize + 1) * kChunkSize;
      continue;
    }
    name = std::string_view(chunk + at, length);
    position += length + 1;
    return true;
  }
  return false;
}

void NameIndex::Clear() {
  *this = NameIndex();
}

void NameIndex::Add(std::string_view name) {
  // Next would take an empty name for the end of a chunk, and a name must fit one chunk with its
  // zero.
  if (name.empty() || name.size() >= kChunkSize) return;
  if (slots_.empty() || Crowded(live_ + removed_ + 1, slots_.size())) Rebuild(live_ + 1);
  Place(Append(name));
  ++live_;
  live_bytes_ += name.size() + 1;
}

void NameIndex::Remove(std::string_view name) {
  size_t slot = SlotOfExact(name);
  if (slot == kNotFound) return;
  // An empty slot here would cut off names placed further along the probe. Place does not reuse
  // the mark, so it counts as taken until a rebuild.
  slots_[slot] = kRemovedSlot;
  --live_;
  ++removed_;
  live_bytes_ -= name.size() + 1;
  removed_bytes_ += name.size() + 1;
  // The names of removed entries are given back once they outweigh the rest.
  if (removed_bytes_ > live_bytes_ + kChunkSize && !Shared()) Rebuild(live_);
}

NameIndex::Match NameIndex::Find(std::string_view name) const {
  Match match;
  if (slots_.empty()) return match;
  int equal = 0;
  for (size_t slot = HomeSlot(HashIgnoringCase(name), slots_.size()); slots_[slot] != kEmptySlot;
       slot = NextSlot(slot, slots_.size())) {
    if (slots_[slot] == kRemovedSlot) continue;
    std::string_view entry = NameAt(slots_[slot] - kFirstOffsetSlot);
    if (!EqualIgnoringAsciiCase(entry, name)) continue;
    // With A.msg and a.msg stored, a.msg gives kExact, but A.MSG gives kSeveral and no name.
    if (entry == name) return Match{Found::kExact, entry};
    if (++equal == 1) match.name = entry;
  }
  if (equal == 0) return Match{};
  match.found = equal == 1 ? Found::kOne : Found::kSeveral;
  if (equal > 1) match.name = {};
  return match;
}

NameIndex::Snapshot NameIndex::TakeSnapshot() const {
  Snapshot snapshot;
  snapshot.chunks_ = chunks_;
  // Later names are written at or past this end, so the snapshot does not see them.
  snapshot.end_ = chunks_.empty() ? 0 : (chunks_.size() - 1) * kChunkSize + chunk_used_;
  return snapshot;
}

std::string_view NameIndex::NameAt(uint32_t offset) const {
  return chunks_[offset / kChunkSize].get() + offset % kChunkSize;
}

uint32_t NameIndex::Append(std::string_view name) {
  size_t needed = name.size() + 1;
  if (chunks_.empty() || chunk_used_ + needed > kChunkSize) {
    // A zero where no name starts marks the unused end of the full chunk.
    if (!chunks_.empty() && chunk_used_ < kChunkSize) chunks_.back()[chunk_used_] = '\0';
    chunks_.push_back(std::shared_ptr<char[]>(new char[kChunkSize]));
    chunk_used_ = 0;
  }
  char* at = chunks_.back().get() + chunk_used_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  auto offset = static_cast<uint32_t>((chunks_.size() - 1) * kChunkSize + chunk_used_);
  chunk_used_ += needed;
  return offset;
}

void NameIndex::Place(uint32_t offset) {
  size_t slot = HomeSlot(HashIgnoringCase(NameAt(offset)), slots_.size());
  while (slots_[slot] != kEmptySlot) slot = NextSlot(slot, slots_.size());
  // Shifted so that offset 0 cannot be taken for a marker value.
  slots_[slot] = offset + kFirstOffsetSlot;
}

size_t NameIndex::SlotOfExact(std::string_view name) const {
  if (slots_.empty()) return kNotFound;
  for (size_t slot = HomeSlot(HashIgnoringCase(name), slots_.size()); slots_[slot] != kEmptySlot;
       slot = NextSlot(slot, slots_.size())) {
    if (slots_[slot] == kRemovedSlot) continue;
    if (NameAt(slots_[slot] - kFirstOffsetSlot) == name) return slot;
  }
  return kNotFound;
}

void NameIndex::Rebuild(size_t entries) {
  std::vector<uint32_t> offsets;
  offsets.reserve(live_);
  for (uint32_t value : slots_) {
    if (value >= kFirstOffsetSlot) offsets.push_back(value - kFirstOffsetSlot);
  }
  // Half full after the rebuild: room to grow by half again before the next.
  slots_.assign(std::max(kSmallestTable, entries * 2), kEmptySlot);
  removed_ = 0;
  // While a snapshot holds the old chunks, copying would free nothing. The offsets stay valid, so
  // only the table is refilled.
  if (removed_bytes_ == 0 || Shared()) {
    for (uint32_t offset : offsets) Place(offset);
    return;
  }
  // Copies the names still there into new chunks, in the order they came.
  std::sort(offsets.begin(), offsets.end());
  // Holds the source bytes until the copying is done. They are freed on return, and views that
  // Find gave out end with them.
  std::vector<std::shared_ptr<char[]>> old_chunks;
  old_chunks.swap(chunks_);
  chunk_used_ = 0;
  removed_bytes_ = 0;
  for (uint32_t offset : offsets) {
    Place(Append(old_chunks[offset / kChunkSize].get() + offset % kChunkSize));
  }
}

bool NameIndex::Shared() const {
  // A snapshot copies every chunk pointer, so the first one answers for all.
  return !chunks_.empty() && chunks_.front().use_count() > 1;
}

}  // namespace msgshift
