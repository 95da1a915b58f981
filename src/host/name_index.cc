#include "host/name_index.h"

#include <algorithm>
#include <cstring>

#include "host/dos_names.h"

namespace msgshift {

namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);
// A directory's size foretells its entries only roughly (tmpfs counts 20
// bytes for each, ext4 a little more for a short name); a table is never
// made larger than this on its word alone.
constexpr size_t kMostForetold = 65536;

// Whether a name has a zero byte, which no stored name has.
bool HasZeroByte(std::string_view name) {
  return std::memchr(name.data(), '\0', name.size()) != nullptr;
}

// Whether the zero-terminated name at `stored`, with `room` bytes to the
// end of its chunk, is `name`, ignoring the case of the ASCII letters;
// `exact` is set when it is spelled the same. A name as long as `name`
// and its zero fits in that room, and the chunk's bytes are all there to
// be read, so `name.size()` bytes are compared a word at a time: equal
// ignoring case, and with no zero among them, they are all the stored
// name's, and the zero after them ends it.
bool StoredEquals(const char* stored, size_t room, std::string_view name, bool& exact) {
  if (name.size() + 1 > room || stored[name.size()] != '\0') return false;
  std::string_view held(stored, name.size());
  exact = SameText(held, name);
  if (!exact && !EqualIgnoringAsciiCase(held, name)) return false;
  return !HasZeroByte(name);
}

}  // namespace

bool NameIndex::Snapshot::Next(size_t& position, std::string_view& name) {
  Listed entry;
  if (!Next(position, entry)) return false;
  name = entry.name;
  return true;
}

bool NameIndex::Snapshot::NextHidden(size_t& index, std::string_view& name) const {
  while (index < hidden_.size()) {
    uint32_t offset = hidden_[index++];
    const char* bytes = chunks_[offset / kChunkSize].get();
    if (bytes == nullptr || bytes[offset % kChunkSize] == kGoneByte) continue;
    name = std::string_view(bytes + offset % kChunkSize + 1);
    return true;
  }
  return false;
}

bool NameIndex::Snapshot::NextIs(size_t& position, std::string_view name, unsigned char type) {
  while (position < end_) {
    size_t chunk = position / kChunkSize;
    size_t at = position % kChunkSize;
    if (at == 0 && chunk > 0) chunks_[chunk - 1].reset();
    const char* bytes = chunks_[chunk].get();
    if (bytes == nullptr || bytes[at] == '\0') {  // As Next passes over them.
      position = (chunk + 1) * kChunkSize;
      continue;
    }
    // The name held here, type byte and zero included, lies within the
    // chunk and the snapshot's end; only so far can it be `name`.
    size_t needed = name.size() + 2;
    const char* held = bytes + at;
    if (at + needed > kChunkSize || position + needed > end_ || held[0] == kGoneByte ||
        held[0] != static_cast<char>(type + 1) ||
        !SameText(std::string_view(held + 1, name.size()), name) || held[needed - 1] != '\0') {
      return false;
    }
    position += needed;
    return true;
  }
  return false;
}

void NameIndex::Clear() {
  *this = NameIndex();
}

uint64_t NameIndex::NextLayout() {
  static uint64_t layouts = 0;
  return ++layouts;
}

void NameIndex::StartFilling(size_t expected) {
  Clear();
  slots_.resize(TableFor(std::min(expected, kMostForetold)));
}

void NameIndex::Add(std::string_view name, unsigned char type) {
  if (!Storable(name)) return;
  changed_since_fill_ = true;
  Insert(name, type);
}

void NameIndex::StartChunk() {
  // The last chunk is kept while it fills even when its names are gone.
  if (!chunks_.empty() && chunks_.back() && chunk_entries_.back() == 0) {
    chunks_.back().reset();
    --chunks_held_;
  }
  // Zeros: the unused end of a full chunk is a zero where no name starts.
  chunks_.push_back(std::shared_ptr<char[]>(new char[kChunkSize]()));
  chunk_entries_.push_back(0);
  ++chunks_held_;
  chunk_used_ = 0;
  last_chunk_ = chunks_.back().get();
  last_chunk_start_ = (chunks_.size() - 1) * kChunkSize;
}

void NameIndex::Grow() {
  Rebuild(live_ * 2 + 1, false);
}

uint32_t NameIndex::MarkedTwins(Slot& taken, uint32_t offset) {
  bool exact = false;
  uint32_t other = taken.entry - kFirstOffsetSlot;
  if (!StoredEquals(BytesAt(other), RoomAt(other), BytesAt(offset), exact)) return 0;
  taken.key |= kTwinBit;
  any_twin_ = true;
  return kTwinBit;
}

void NameIndex::StartAgainWith(const Snapshot& held, size_t alike, size_t expected,
                               Filler& filler) {
  Snapshot again = held;
  StartFilling(expected);
  filler.TakeUp();
  size_t position = 0;
  Listed entry;
  for (size_t i = 0; i < alike && again.Next(position, entry); ++i)
    filler.Add(entry.name, entry.type);
}

void NameIndex::Remove(std::string_view name) {
  size_t slot = SlotOfExact(name);
  if (slot == kNotFound) return;
  uint32_t offset = slots_[slot].entry - kFirstOffsetSlot;
  size_t chunk = offset / kChunkSize;
  chunks_[chunk][offset % kChunkSize] = kGoneByte;
  slots_[slot].entry = kRemovedSlot;
  changed_since_fill_ = true;
  --live_;
  ++removed_;
  live_bytes_ -= name.size() + 2;
  // The last chunk is still being filled; any other goes when it is empty.
  if (--chunk_entries_[chunk] == 0 && chunk + 1 < chunks_.size()) {
    chunks_[chunk].reset();
    --chunks_held_;
  }
  // Names removed here and there leave chunks mostly empty: once they hold
  // twice what is left, the names still there move together.
  bool scattered = chunks_held_ * kChunkSize > 2 * live_bytes_ + 2 * kChunkSize;
  if (scattered && !Shared()) Rebuild(live_, true);
}

NameIndex::Match NameIndex::Find(std::string_view name) const {
  Match match;
  if (slots_.empty()) return match;
  int equal = 0;
  uint32_t hash = HashOf(name);
  for (size_t slot = HomeSlot(hash, slots_.size()); slots_[slot].entry != kEmptySlot;
       slot = NextSlot(slot, slots_.size())) {
    const Slot& taken = slots_[slot];
    if (taken.entry == kRemovedSlot || !SameKey(taken.key, hash)) continue;
    uint32_t offset = taken.entry - kFirstOffsetSlot;
    bool exact = false;
    if (!StoredEquals(BytesAt(offset), RoomAt(offset), name, exact)) continue;
    std::string_view entry(BytesAt(offset), name.size());
    bool twin = (taken.key & kTwinBit) != 0;
    if (exact) return Match{Found::kExact, entry, TypeAt(offset), twin};
    // Without a twin, no other entry can match: the probe ends here.
    if (!twin) return Match{Found::kOne, entry, TypeAt(offset), false};
    if (++equal == 1) {
      match.name = entry;
      match.type = TypeAt(offset);
    }
  }
  if (equal == 0) return Match{};
  if (equal > 1) return Match{Found::kSeveral, {}, 0};
  match.found = Found::kOne;
  return match;
}

NameIndex::Snapshot NameIndex::TakeSnapshot() const {
  Snapshot snapshot;
  snapshot.chunks_ = chunks_;
  snapshot.end_ = chunks_.empty() ? 0 : (chunks_.size() - 1) * kChunkSize + chunk_used_;
  snapshot.layout_ = layout_;
  snapshot.hidden_ = hidden_;
  return snapshot;
}

const char* NameIndex::BytesAt(uint32_t offset) const {
  return chunks_[offset / kChunkSize].get() + offset % kChunkSize + 1;
}

unsigned char NameIndex::TypeAt(uint32_t offset) const {
  return static_cast<unsigned char>(chunks_[offset / kChunkSize][offset % kChunkSize] - 1);
}

void NameIndex::PlaceKnown(uint32_t offset, uint32_t key) {
  size_t slot = HomeSlot(key, slots_.size());
  while (slots_[slot].entry != kEmptySlot) slot = NextSlot(slot, slots_.size());
  slots_[slot] = Slot{offset + kFirstOffsetSlot, key};
}

size_t NameIndex::SlotOfExact(std::string_view name) const {
  if (slots_.empty()) return kNotFound;
  uint32_t hash = HashOf(name);
  for (size_t slot = HomeSlot(hash, slots_.size()); slots_[slot].entry != kEmptySlot;
       slot = NextSlot(slot, slots_.size())) {
    const Slot& taken = slots_[slot];
    if (taken.entry == kRemovedSlot || !SameKey(taken.key, hash)) continue;
    uint32_t offset = taken.entry - kFirstOffsetSlot;
    bool exact = false;
    if (StoredEquals(BytesAt(offset), RoomAt(offset), name, exact) && exact) return slot;
  }
  return kNotFound;
}

void NameIndex::Rebuild(size_t entries, bool compact) {
  // Each name keeps its key, twin mark included: a twin removed since
  // leaves the mark on the other, which only makes its probes go on.
  std::vector<Slot> placed;
  placed.reserve(live_);
  for (const Slot& slot : slots_) {
    if (slot.entry >= kFirstOffsetSlot) placed.push_back(slot);
  }
  // The old table goes before the new one is made, so the two are never
  // held at once.
  std::vector<Slot>().swap(slots_);
  slots_.resize(TableFor(entries));
  removed_ = 0;
  if (!compact) {
    for (const Slot& slot : placed) PlaceKnown(slot.entry - kFirstOffsetSlot, slot.key);
    return;
  }
  // The names still there go into new chunks, in the order they came.
  layout_ = NextLayout();
  std::sort(placed.begin(), placed.end(),
            [](const Slot& a, const Slot& b) { return a.entry < b.entry; });
  std::vector<std::shared_ptr<char[]>> old_chunks;
  old_chunks.swap(chunks_);
  chunk_entries_.clear();
  chunks_held_ = 0;
  chunk_used_ = kChunkSize;
  last_chunk_ = nullptr;
  hidden_.clear();
  for (const Slot& slot : placed) {
    uint32_t offset = slot.entry - kFirstOffsetSlot;
    const char* old = old_chunks[offset / kChunkSize].get() + offset % kChunkSize;
    uint32_t hash = 0;
    uint32_t moved = Append(old + 1, static_cast<unsigned char>(old[0] - 1), hash);
    PlaceKnown(moved, slot.key);
  }
}

bool NameIndex::Shared() const {
  return std::any_of(chunks_.begin(), chunks_.end(),
                     [](const auto& chunk) { return chunk && chunk.use_count() > 1; });
}

}  // namespace msgshift
