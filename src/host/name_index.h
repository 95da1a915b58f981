// The names of one directory, found again by their spelling ignoring the case
// of the ASCII letters.
//
// A directory may hold tens of thousands of entries, so the index is kept
// small: the names lie one after another in fixed-size chunks, and an
// open-addressing table holds only their offsets, with each name's hash
// beside it so that a probe seldom reads a name that is not the one. A
// chunk is given back once none of its names is left. Chunks are shared
// with the snapshots taken of them and never written below their used end
// but to mark a name removed, so a snapshot stays readable however the index
// changes afterwards, and tells which of its names are gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace msgshift {

class NameIndex {
 public:
  enum class Found {
    kNone,
    kExact,    // An entry spelled exactly so.
    kOne,      // No exact one, and one entry equal ignoring case.
    kSeveral,  // No exact one, and two or more equal ignoring case.
  };
  struct Match {
    Found found = Found::kNone;
    std::string_view name;   // The entry's own spelling (kExact, kOne).
    unsigned char type = 0;  // Its d_type as the directory read gave it (DT_UNKNOWN: 0).
    // kExact, kOne: whether another entry may be equal to it ignoring case.
    // False means none is: every spelling of the name finds this entry.
    bool twin = true;
  };

  // A name as a snapshot gives it.
  struct Listed {
    std::string_view name;
    unsigned char type = 0;  // Its d_type.
    bool gone = false;       // Removed from the index since (see Snapshot).
  };

  // The names in the index's chunks when it was taken, in the order they
  // were added (removed ones still among them, until their chunk was given
  // back). Taken right after an index is filled from a directory, it is that
  // directory's entries in the host's own order.
  class Snapshot {
   public:
    // The name at `position`, moving it on; false after the last one. The
    // name stays readable until the next call. Chunks passed are let go.
    bool Next(size_t& position, std::string_view& name);
    // The same, with the entry's d_type and whether it is gone.
    bool Next(size_t& position, Listed& entry);
    // Whether the name at `position` is `name` with the d_type `type`, not
    // gone, moving on past it when it is: Next and a comparison, without
    // measuring the name held.
    bool NextIs(size_t& position, std::string_view name, unsigned char type);
    // The same for the entries that begin with a dot, as the host's hidden
    // ones do, and are not gone, from `index` (0 at first) on: of a
    // snapshot that Next has not gone through, without going through the
    // others.
    bool NextHidden(size_t& index, std::string_view& name) const;

   private:
    friend class NameIndex;
    std::vector<std::shared_ptr<char[]>> chunks_;
    size_t end_ = 0;
    uint64_t layout_ = 0;           // The index's layout of names it was taken of.
    std::vector<uint32_t> hidden_;  // The offsets of the hidden entries.
  };

  void Clear();
  // Adds an entry with its d_type; the caller adds each name once.
  void Add(std::string_view name, unsigned char type = 0);
  // Empties the index and fills it with a whole directory's entries at
  // once: `each` is called with a function to give each entry to (its name
  // and d_type), and the table is made once, when all are in.
  template <typename Each>
  void Fill(Each&& each) {
    Clear();
    std::vector<std::pair<uint32_t, uint32_t>> stored;  // Offset and hash.
    each([this, &stored](std::string_view name, unsigned char type) {
      if (Storable(name)) stored.emplace_back(Store(name, type), HashOf(name));
    });
    PlaceAll(stored);
  }
  // Fills the index as Fill does, but where the entries come just as the
  // index holds them from its last filling (none added or removed since),
  // in the same order, it is kept as it is: a directory read again
  // unchanged costs a comparison of names, not an index made anew.
  template <typename Each>
  void Refill(Each&& each) {
    if (changed_since_fill_) return Fill(each);
    const Snapshot from_start = TakeSnapshot();  // Holds every chunk while held moves on.
    Snapshot held = from_start;
    size_t position = 0;
    size_t alike = 0;  // Entries that came as held, before any other.
    bool others = false;
    std::vector<std::pair<uint32_t, uint32_t>> stored;
    auto store = [this, &stored](std::string_view name, unsigned char type) {
      if (Storable(name)) stored.emplace_back(Store(name, type), HashOf(name));
    };
    each([&](std::string_view name, unsigned char type) {
      if (!others) {
        if (!Storable(name)) return;
        if (held.NextIs(position, name, type)) {
          ++alike;
          return;
        }
        others = true;
        StartAgainWith(from_start, alike, store);
      }
      store(name, type);
    });
    Listed more;
    if (!others && !held.Next(position, more)) return;  // The same entries.
    if (!others) StartAgainWith(from_start, alike, store);
    PlaceAll(stored);
  }
  // Removes the entry spelled exactly `name`, if there is one.
  void Remove(std::string_view name);
  Match Find(std::string_view name) const;
  size_t size() const { return live_; }
  Snapshot TakeSnapshot() const;
  // Whether `snapshot` answers for its names as Find would, without a look:
  // every name it gives that is not gone is an entry spelled exactly so,
  // the only one equal to it ignoring case. So while its names still lie
  // where it was taken of (no filling or compaction since: a removal marks
  // the name where it lies) and no two entries are equal ignoring case.
  bool AnswersFor(const Snapshot& snapshot) const {
    return snapshot.layout_ == layout_ && !any_twin_;
  }

 private:
  // Room for the longest name a POSIX host allows and its terminating zero.
  static constexpr size_t kChunkSize = 4096;
  static constexpr uint32_t kEmptySlot = 0;
  static constexpr uint32_t kRemovedSlot = 1;
  static constexpr uint32_t kFirstOffsetSlot = 2;

  // Each name lies in its chunk as one byte of its type plus one (kGoneByte
  // once removed), then its bytes and a zero; an offset is that of the type
  // byte.
  static constexpr char kGoneByte = '\xFF';
  const char* BytesAt(uint32_t offset) const;  // The name's zero-terminated bytes.
  unsigned char TypeAt(uint32_t offset) const;
  uint32_t Append(std::string_view name, unsigned char type);
  // A name the chunks can hold: not empty, and with its type byte and zero
  // no longer than a chunk.
  static bool Storable(std::string_view name) {
    return !name.empty() && name.size() + 2 <= kChunkSize;
  }
  // A name the host hides: one that begins with a dot.
  static bool Hidden(std::string_view name) { return name[0] == '.'; }
  // An entry in the chunks only, giving its offset; and all of them in a
  // table of their size.
  uint32_t Store(std::string_view name, unsigned char type);
  // The table made for the entries just stored, each with its hash.
  void PlaceAll(const std::vector<std::pair<uint32_t, uint32_t>>& stored);
  // The hash of a name, the same for every spelling of it ignoring case.
  static uint32_t HashOf(std::string_view name);
  void Place(uint32_t offset, uint32_t hash);
  // Into a table being made anew: the key as the entry had it.
  void PlaceKnown(uint32_t offset, uint32_t key);
  size_t SlotOfExact(std::string_view name) const;
  // A new table for `entries` entries, the names still there moved into new
  // chunks first when `compact`.
  void Rebuild(size_t entries, bool compact);
  bool Shared() const;
  // A number no layout of any index has had before.
  static uint64_t NextLayout();
  // Refill's turn to a filling anew once an entry came other than held:
  // the index emptied, and the first `alike` names of `held` (a snapshot
  // not yet gone through) stored again.
  template <typename Store>
  void StartAgainWith(const Snapshot& held, size_t alike, Store& store) {
    Snapshot again = held;
    Clear();
    size_t position = 0;
    Listed entry;
    for (size_t i = 0; i < alike && again.Next(position, entry); ++i) store(entry.name, entry.type);
  }

  std::vector<std::shared_ptr<char[]>> chunks_;  // Null once given back.
  std::vector<uint32_t> chunk_entries_;          // Entries still there, by chunk.
  size_t chunks_held_ = 0;
  size_t chunk_used_ = 0;  // Bytes used in the last chunk.
  // kEmptySlot, kRemovedSlot, or kFirstOffsetSlot plus a name's offset.
  std::vector<uint32_t> slots_;
  // By slot: its name's hash, the lowest bit the mark of a twin.
  std::vector<uint32_t> keys_;
  uint64_t layout_ = NextLayout();   // New with each filling and compaction.
  bool any_twin_ = false;            // A twin has been marked since the filling.
  bool changed_since_fill_ = false;  // An entry added or removed since.
  size_t live_ = 0;
  // The offsets of the entries that begin with a dot, as they were added.
  std::vector<uint32_t> hidden_;
  size_t removed_ = 0;
  size_t live_bytes_ = 0;  // Chunk bytes of the entries still there.
};

// Inline: a search step calls it for every name it passes over.
inline bool NameIndex::Snapshot::Next(size_t& position, Listed& entry) {
  while (position < end_) {
    size_t chunk = position / kChunkSize;
    size_t at = position % kChunkSize;
    if (at == 0 && chunk > 0) chunks_[chunk - 1].reset();
    const char* bytes = chunks_[chunk].get();
    size_t length = bytes == nullptr ? 0 : strnlen(bytes + at, kChunkSize - at);
    if (length == 0) {  // The unused end of a chunk, or a chunk given back.
      position = (chunk + 1) * kChunkSize;
      continue;
    }
    entry.gone = bytes[at] == kGoneByte;
    entry.type = entry.gone ? 0 : static_cast<unsigned char>(bytes[at] - 1);
    entry.name = std::string_view(bytes + at + 1, length - 1);
    position += length + 1;
    return true;
  }
  chunks_.clear();
  return false;
}

}  // namespace msgshift
