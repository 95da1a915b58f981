#include "host/name_index.h"

#include <algorithm>
#include <cstring>

#include "host/dos_names.h"

namespace msgshift {

namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);
constexpr size_t kSmallestTable = 16;

// The table's slot comes from the hash's high bits; beside each slot lies
// its name's whole hash, so that a probe looks at a name only when the
// hashes agree and a table is made anew without hashing a name again. The
// hash's lowest bit is given to the mark of a name that has a twin, another
// entry equal to it ignoring case: a name without one is the only match of
// any spelling of it.
constexpr uint32_t kTwinBit = 1;

uint32_t KeyOf(uint32_t hash) {
  return hash & ~kTwinBit;
}

bool SameKey(uint32_t stored, uint32_t hash) {
  return KeyOf(stored) == KeyOf(hash);
}

size_t HomeSlot(uint32_t hash, size_t table_size) {
  return static_cast<size_t>((static_cast<uint64_t>(hash) * table_size) >> 32);
}

// Whether the zero-terminated name at `stored` is `name`, ignoring the
// case of the ASCII letters; `exact` is set when it is spelled the same.
// The probe of a table passes over many names, so none is measured first.
bool StoredEquals(const char* stored, std::string_view name, bool& exact) {
  exact = true;
  for (size_t i = 0; i < name.size(); ++i) {
    if (stored[i] == '\0') return false;
    if (stored[i] == name[i]) continue;
    if (AsciiUpper(stored[i]) != AsciiUpper(name[i])) return false;
    exact = false;
  }
  return stored[name.size()] == '\0';
}

size_t NextSlot(size_t slot, size_t table_size) {
  return slot + 1 == table_size ? 0 : slot + 1;
}

// A table is half full when made (a probe that finds no spelling of a name,
// or one without its exact spelling, passes over the whole run of taken
// slots), grows past five sixths and shrinks below a quarter: a slot is
// eight bytes, so even tens of thousands of entries keep it small.
size_t TableFor(size_t entries) {
  return std::max(kSmallestTable, entries * 2 + 1);
}
bool Crowded(size_t taken, size_t table_size) {
  return taken * 6 > table_size * 5;
}
bool Sparse(size_t entries, size_t table_size) {
  return table_size > kSmallestTable && entries * 4 < table_size;
}

uint64_t Mixed(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
  return hash ^ (hash >> 29);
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

void NameIndex::Add(std::string_view name, unsigned char type) {
  if (!Storable(name)) return;
  changed_since_fill_ = true;
  // Grown well ahead, so that a directory filling up is seldom placed anew.
  if (slots_.empty() || Crowded(live_ + removed_ + 1, slots_.size())) {
    Rebuild(live_ * 3 / 2 + 1, false);
  }
  Place(Store(name, type), HashOf(name));
}

uint32_t NameIndex::Store(std::string_view name, unsigned char type) {
  uint32_t offset = Append(name, type);
  ++chunk_entries_[offset / kChunkSize];
  ++live_;
  if (Hidden(name)) hidden_.push_back(offset);
  live_bytes_ += name.size() + 2;
  return offset;
}

void NameIndex::PlaceAll(const std::vector<std::pair<uint32_t, uint32_t>>& stored) {
  slots_.assign(TableFor(live_), kEmptySlot);
  keys_.assign(slots_.size(), 0);
  removed_ = 0;
  for (const auto& [offset, hash] : stored) Place(offset, hash);
}

// Over the upper-cased bytes, eight at a time, so that names equal
// ignoring case meet.
uint32_t NameIndex::HashOf(std::string_view name) {
  uint64_t hash = name.size();
  for (size_t at = 0; at < name.size(); at += 8) {
    hash = Mixed(hash, AsciiUpperWord(WordAt(name, at)));
  }
  // Mixed once more, so that names alike but for a digit or two spread
  // over the whole table (its slot comes from the high bits).
  hash *= 0xFF51AFD7ED558CCDu;
  return static_cast<uint32_t>(hash >> 32);
}

void NameIndex::Remove(std::string_view name) {
  size_t slot = SlotOfExact(name);
  if (slot == kNotFound) return;
  uint32_t offset = slots_[slot] - kFirstOffsetSlot;
  size_t chunk = offset / kChunkSize;
  chunks_[chunk][offset % kChunkSize] = kGoneByte;
  slots_[slot] = kRemovedSlot;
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
  if (scattered && !Shared()) {
    Rebuild(live_, true);
  } else if (Sparse(live_, slots_.size())) {
    Rebuild(live_, false);
  }
}

NameIndex::Match NameIndex::Find(std::string_view name) const {
  Match match;
  if (slots_.empty()) return match;
  int equal = 0;
  uint32_t hash = HashOf(name);
  for (size_t slot = HomeSlot(hash, slots_.size()); slots_[slot] != kEmptySlot;
       slot = NextSlot(slot, slots_.size())) {
    if (slots_[slot] == kRemovedSlot || !SameKey(keys_[slot], hash)) continue;
    uint32_t offset = slots_[slot] - kFirstOffsetSlot;
    bool exact = false;
    if (!StoredEquals(BytesAt(offset), name, exact)) continue;
    std::string_view entry(BytesAt(offset), name.size());
    bool twin = (keys_[slot] & kTwinBit) != 0;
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

uint32_t NameIndex::Append(std::string_view name, unsigned char type) {
  size_t needed = name.size() + 2;
  if (chunks_.empty() || chunk_used_ + needed > kChunkSize) {
    // A zero where no name starts marks the unused end of the full chunk.
    if (!chunks_.empty() && chunk_used_ < kChunkSize && chunks_.back()) {
      chunks_.back()[chunk_used_] = '\0';
    }
    // The last chunk is kept while it fills even when its names are gone.
    if (!chunks_.empty() && chunks_.back() && chunk_entries_.back() == 0) {
      chunks_.back().reset();
      --chunks_held_;
    }
    chunks_.push_back(std::shared_ptr<char[]>(new char[kChunkSize]));
    chunk_entries_.push_back(0);
    ++chunks_held_;
    chunk_used_ = 0;
  }
  char* at = chunks_.back().get() + chunk_used_;
  at[0] = static_cast<char>(type + 1);
  std::memcpy(at + 1, name.data(), name.size());
  at[name.size() + 1] = '\0';
  auto offset = static_cast<uint32_t>((chunks_.size() - 1) * kChunkSize + chunk_used_);
  chunk_used_ += needed;
  return offset;
}

void NameIndex::Place(uint32_t offset, uint32_t hash) {
  // Every entry equal ignoring case has the same hash and was placed from
  // the same home, with no empty slot between: all of them lie on the way.
  uint32_t key = KeyOf(hash);
  size_t slot = HomeSlot(hash, slots_.size());
  for (; slots_[slot] != kEmptySlot; slot = NextSlot(slot, slots_.size())) {
    if (slots_[slot] == kRemovedSlot || !SameKey(keys_[slot], hash)) continue;
    bool exact = false;
    std::string_view name(BytesAt(offset));
    if (!StoredEquals(BytesAt(slots_[slot] - kFirstOffsetSlot), name, exact)) continue;
    keys_[slot] |= kTwinBit;
    key |= kTwinBit;
    any_twin_ = true;
  }
  slots_[slot] = offset + kFirstOffsetSlot;
  keys_[slot] = key;
}

void NameIndex::PlaceKnown(uint32_t offset, uint32_t key) {
  size_t slot = HomeSlot(key, slots_.size());
  while (slots_[slot] != kEmptySlot) slot = NextSlot(slot, slots_.size());
  slots_[slot] = offset + kFirstOffsetSlot;
  keys_[slot] = key;
}

size_t NameIndex::SlotOfExact(std::string_view name) const {
  if (slots_.empty()) return kNotFound;
  uint32_t hash = HashOf(name);
  for (size_t slot = HomeSlot(hash, slots_.size()); slots_[slot] != kEmptySlot;
       slot = NextSlot(slot, slots_.size())) {
    if (slots_[slot] == kRemovedSlot || !SameKey(keys_[slot], hash)) continue;
    bool exact = false;
    if (StoredEquals(BytesAt(slots_[slot] - kFirstOffsetSlot), name, exact) && exact) return slot;
  }
  return kNotFound;
}

void NameIndex::Rebuild(size_t entries, bool compact) {
  // Each name keeps its key, twin mark included: a twin removed since
  // leaves the mark on the other, which only makes its probes go on.
  std::vector<std::pair<uint32_t, uint32_t>> placed;  // Offset and key.
  placed.reserve(live_);
  for (size_t slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot] >= kFirstOffsetSlot)
      placed.emplace_back(slots_[slot] - kFirstOffsetSlot, keys_[slot]);
  }
  // The old table goes before the new one is made, so the two are never
  // held at once.
  std::vector<uint32_t>().swap(slots_);
  std::vector<uint32_t>().swap(keys_);
  slots_.assign(TableFor(entries), kEmptySlot);
  keys_.assign(slots_.size(), 0);
  removed_ = 0;
  if (!compact) {
    for (const auto& [offset, key] : placed) PlaceKnown(offset, key);
    return;
  }
  // The names still there go into new chunks, in the order they came.
  layout_ = NextLayout();
  std::sort(placed.begin(), placed.end());
  std::vector<std::shared_ptr<char[]>> old_chunks;
  old_chunks.swap(chunks_);
  chunk_entries_.clear();
  chunks_held_ = 0;
  chunk_used_ = 0;
  hidden_.clear();
  for (const auto& [offset, key] : placed) {
    const char* old = old_chunks[offset / kChunkSize].get() + offset % kChunkSize;
    std::string_view name(old + 1);
    uint32_t moved = Append(name, static_cast<unsigned char>(old[0] - 1));
    if (Hidden(name)) hidden_.push_back(moved);
    PlaceKnown(moved, key);
    ++chunk_entries_[moved / kChunkSize];
  }
}

bool NameIndex::Shared() const {
  return std::any_of(chunks_.begin(), chunks_.end(),
                     [](const auto& chunk) { return chunk && chunk.use_count() > 1; });
}

}  // namespace msgshift
