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
#include <vector>

#include "host/dos_names.h"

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
  // and d_type). `expected` foretells how many come, so that the table is
  // made once, of their size, before the first.
  template <typename Each>
  void Fill(Each&& each, size_t expected = 0);
  // Fills the index as Fill does, but where the entries come just as the
  // index holds them from its last filling (none added or removed since),
  // in the same order, it is kept as it is: a directory read again
  // unchanged costs a comparison of names, not an index made anew.
  template <typename Each>
  void Refill(Each&& each, size_t expected = 0);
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

  // The hash a name is kept under, the same for every spelling of it
  // ignoring case.
  static uint32_t HashIgnoringCase(std::string_view name) { return HashOf(name); }

 private:
  // Room for the longest name a POSIX host allows and its terminating zero.
  static constexpr size_t kChunkSize = 4096;
  static constexpr uint32_t kEmptySlot = 0;
  static constexpr uint32_t kRemovedSlot = 1;
  static constexpr uint32_t kFirstOffsetSlot = 2;
  static constexpr size_t kSmallestTable = 16;

  // Each name lies in its chunk as one byte of its type plus one (kGoneByte
  // once removed), then its bytes and a zero; an offset is that of the type
  // byte. A chunk is made of zeros, and nothing but zeros is written past
  // its used end, so a name's zero is there before the name.
  static constexpr char kGoneByte = '\xFF';
  const char* BytesAt(uint32_t offset) const;  // The name's zero-terminated bytes.
  // The bytes from the name at `offset` to the end of its chunk.
  static size_t RoomAt(uint32_t offset) { return kChunkSize - offset % kChunkSize - 1; }
  unsigned char TypeAt(uint32_t offset) const;
  // A name the chunks can hold: not empty, and with its type byte and zero
  // no longer than a chunk.
  static bool Storable(std::string_view name) {
    return !name.empty() && name.size() + 2 <= kChunkSize;
  }
  // A name the host hides: one that begins with a dot.
  static bool Hidden(std::string_view name) { return name[0] == '.'; }

  // The table's slot comes from the hash's high bits; beside each slot lies
  // its name's whole hash, so that a probe looks at a name only when the
  // hashes agree and a table is made anew without hashing a name again. The
  // hash's lowest bit is given to the mark of a name that has a twin,
  // another entry equal to it ignoring case: a name without one is the only
  // match of any spelling of it.
  static constexpr uint32_t kTwinBit = 1;
  struct Slot {
    // kEmptySlot, kRemovedSlot, or kFirstOffsetSlot plus a name's offset.
    uint32_t entry = kEmptySlot;
    uint32_t key = 0;  // Its name's hash, the lowest bit the mark of a twin.
  };
  static uint32_t KeyOf(uint32_t hash) { return hash & ~kTwinBit; }
  static bool SameKey(uint32_t stored, uint32_t hash) { return KeyOf(stored) == KeyOf(hash); }
  static size_t HomeSlot(uint32_t hash, size_t table_size) {
    return static_cast<size_t>((static_cast<uint64_t>(hash) * table_size) >> 32);
  }
  static size_t NextSlot(size_t slot, size_t table_size) {
    return slot + 1 == table_size ? 0 : slot + 1;
  }
  // A table is half full when made (a probe that finds no spelling of a
  // name, or one without its exact spelling, passes over the whole run of
  // taken slots) and grows past two thirds, to a quarter full: those runs
  // stay short while a directory fills, and a slot is eight bytes, so even
  // tens of thousands of entries keep it small. A removal leaves it as it
  // is, its slot marked removed, until it grows or is made anew.
  static size_t TableFor(size_t entries) {
    return entries * 2 + 1 > kSmallestTable ? entries * 2 + 1 : kSmallestTable;
  }
  static size_t MostTaken(size_t table_size) { return table_size * 2 / 3; }
  static bool Crowded(size_t taken, size_t table_size) { return taken > MostTaken(table_size); }

  // The hash of a name, the same for every spelling of it ignoring case:
  // from its length and its words (WordAt), each taken with every byte's
  // case bit (20h) set, where the two cases of a letter meet (as do a few
  // pairs of other bytes, which the comparison of the names tells apart).
  // `each` is given each word and where it begins first.
  template <typename Each>
  static uint32_t HashOfWords(std::string_view name, Each each) {
    constexpr uint64_t kCaseBits = 0x20 * kEveryByte;
    uint64_t hash = name.size();
    for (size_t at = 0; at < name.size(); at += sizeof(uint64_t)) {
      uint64_t word = WordAt(name, at);
      each(word, at);
      hash = (hash ^ (word | kCaseBits)) * 0x9E3779B97F4A7C15u;
      hash ^= hash >> 29;
    }
    // Mixed once more, so that names alike but for a digit or two spread
    // over the whole table (its slot comes from the high bits).
    hash *= 0xFF51AFD7ED558CCDu;
    return static_cast<uint32_t>(hash >> 32);
  }
  static uint32_t HashOf(std::string_view name) {
    return HashOfWords(name, [](uint64_t, size_t) {});
  }
  // The name copied to `to`, with `room` bytes to the end of its chunk,
  // giving its hash: a word at a time where the chunk has room for a whole
  // one (the last one's zeros past the name fall on the zero that ends it
  // and on the unused end).
  static uint32_t CopiedAndHashed(std::string_view name, char* to, size_t room) {
    return HashOfWords(name, [&](uint64_t word, size_t at) {
      if (at + sizeof word <= room) {
        std::memcpy(to + at, &word, sizeof word);
      } else {
        std::memcpy(to + at, name.data() + at, name.size() - at);
      }
    });
  }

  // The index emptied, with a table made for `expected` entries.
  void StartFilling(size_t expected);
  // The name put after the last one, giving its offset and its hash.
  uint32_t Append(std::string_view name, unsigned char type, uint32_t& hash) {
    size_t needed = name.size() + 2;
    if (chunk_used_ + needed > kChunkSize) StartChunk();
    char* at = last_chunk_ + chunk_used_;
    at[0] = static_cast<char>(type + 1);
    hash = CopiedAndHashed(name, at + 1, kChunkSize - chunk_used_ - 1);
    auto offset = static_cast<uint32_t>(last_chunk_start_ + chunk_used_);
    chunk_used_ += needed;
    ++chunk_entries_.back();
    if (Hidden(name)) hidden_.push_back(offset);
    return offset;
  }
  // An entry stored and placed; inline, as a directory's names come one
  // after another, with the rare turns (a chunk or a table to make) apart.
  void Insert(std::string_view name, unsigned char type) {
    if (Crowded(live_ + removed_ + 1, slots_.size())) Grow();
    uint32_t hash = 0;
    uint32_t offset = Append(name, type, hash);
    ++live_;
    live_bytes_ += name.size() + 2;
    Place(offset, hash);
  }
  // The entry at `offset` into the table, with the twin marks its hash
  // calls for.
  void Place(uint32_t offset, uint32_t hash) {
    // Every entry equal ignoring case has the same hash and was placed from
    // the same home, with no empty slot between: all of them lie on the way.
    uint32_t key = KeyOf(hash);
    Slot* table = slots_.data();
    size_t size = slots_.size();
    size_t slot = HomeSlot(hash, size);
    for (; table[slot].entry != kEmptySlot; slot = NextSlot(slot, size)) {
      if (table[slot].entry != kRemovedSlot && SameKey(table[slot].key, hash)) {
        key |= MarkedTwins(table[slot], offset);
      }
    }
    table[slot] = Slot{offset + kFirstOffsetSlot, key};
  }
  // A new last chunk, for a name that does not fit in the one before.
  void StartChunk();
  // A larger table, made ahead so that a directory filling up is seldom
  // placed anew.
  void Grow();
  // Whether the entry at `offset` is a twin of the one in `taken` (whose
  // hash is its own): if so both are marked, and the mark is given.
  uint32_t MarkedTwins(Slot& taken, uint32_t offset);
  // Into a table being made anew: the key as the entry had it.
  void PlaceKnown(uint32_t offset, uint32_t key);
  size_t SlotOfExact(std::string_view name) const;
  // A new table for `entries` entries, the names still there moved into new
  // chunks first when `compact`.
  void Rebuild(size_t entries, bool compact);
  bool Shared() const;
  // A number no layout of any index has had before.
  static uint64_t NextLayout();
  class Filler;
  // Refill's turn to a filling anew once an entry came other than held:
  // the index emptied, and the first `alike` names of `held` (a snapshot
  // not yet gone through) stored again.
  void StartAgainWith(const Snapshot& held, size_t alike, size_t expected, Filler& filler);

  std::vector<std::shared_ptr<char[]>> chunks_;  // Null once given back.
  std::vector<uint32_t> chunk_entries_;          // Entries still there, by chunk.
  size_t chunks_held_ = 0;
  // Bytes used in the last chunk: all of them until there is one.
  size_t chunk_used_ = kChunkSize;
  char* last_chunk_ = nullptr;   // Its bytes, while it is held.
  size_t last_chunk_start_ = 0;  // The offset of its first byte.
  std::vector<Slot> slots_;
  uint64_t layout_ = NextLayout();   // New with each filling and compaction.
  bool any_twin_ = false;            // A twin has been marked since the filling.
  bool changed_since_fill_ = false;  // An entry added or removed since.
  size_t live_ = 0;
  // The offsets of the entries that begin with a dot, as they were added.
  std::vector<uint32_t> hidden_;
  size_t removed_ = 0;
  size_t live_bytes_ = 0;  // Chunk bytes of the entries still there.
};

// The entries of a filling stored and placed one after another, inline:
// where the next name goes and the table it is placed in are held here
// rather than read from the index for each name (a name's bytes, written
// through a char pointer, might be any of the index's members for all the
// compiler knows). Only while a Filler is taken up does it store names;
// Done gives its counts to the index. The rare turns (a chunk or a table to
// make) go through Insert.
class NameIndex::Filler {
 public:
  explicit Filler(NameIndex& index) : index_(index) { TakeUp(); }

  // Reads the index's state: after it is made or changed otherwise.
  void TakeUp() {
    chunk_ = index_.last_chunk_;
    used_ = index_.chunk_used_;
    chunk_start_ = index_.last_chunk_start_;
    table_ = index_.slots_.data();
    table_size_ = index_.slots_.size();
    size_t taken = index_.live_ + index_.removed_;
    size_t most = MostTaken(table_size_);
    room_ = most > taken ? most - taken : 0;
  }
  // Gives the index what it stored since.
  void Done() {
    index_.chunk_used_ = used_;
    if (in_chunk_ != 0) index_.chunk_entries_.back() += in_chunk_;
    index_.live_ += placed_;
    index_.live_bytes_ += bytes_;
    in_chunk_ = 0;
    placed_ = 0;
    bytes_ = 0;
  }

  void Add(std::string_view name, unsigned char type) {
    if (!Storable(name)) return;
    size_t needed = name.size() + 2;
    if (used_ + needed > kChunkSize || placed_ == room_) {
      Done();
      index_.Insert(name, type);
      return TakeUp();
    }
    char* at = chunk_ + used_;
    at[0] = static_cast<char>(type + 1);
    uint32_t hash = CopiedAndHashed(name, at + 1, kChunkSize - used_ - 1);
    auto offset = static_cast<uint32_t>(chunk_start_ + used_);
    used_ += needed;
    bytes_ += needed;
    ++in_chunk_;
    ++placed_;
    if (Hidden(name)) index_.hidden_.push_back(offset);
    uint32_t key = KeyOf(hash);
    size_t slot = HomeSlot(hash, table_size_);
    for (; table_[slot].entry != kEmptySlot; slot = NextSlot(slot, table_size_)) {
      if (table_[slot].entry != kRemovedSlot && SameKey(table_[slot].key, hash)) {
        key |= index_.MarkedTwins(table_[slot], offset);
      }
    }
    table_[slot] = Slot{offset + kFirstOffsetSlot, key};
  }

 private:
  NameIndex& index_;
  char* chunk_ = nullptr;
  size_t used_ = 0;
  size_t chunk_start_ = 0;
  Slot* table_ = nullptr;
  size_t table_size_ = 0;
  size_t room_ = 0;        // Entries it may place before the table is crowded.
  size_t placed_ = 0;      // Entries stored since it was taken up.
  uint32_t in_chunk_ = 0;  // Of them, in the last chunk.
  size_t bytes_ = 0;       // Their bytes.
};

template <typename Each>
void NameIndex::Fill(Each&& each, size_t expected) {
  StartFilling(expected);
  Filler filler(*this);
  each([&filler](std::string_view name, unsigned char type) { filler.Add(name, type); });
  filler.Done();
}

template <typename Each>
void NameIndex::Refill(Each&& each, size_t expected) {
  if (changed_since_fill_) return Fill(each, expected);
  const Snapshot from_start = TakeSnapshot();  // Holds every chunk while held moves on.
  Snapshot held = from_start;
  size_t position = 0;
  size_t alike = 0;  // Entries that came as held, before any other.
  bool others = false;
  Filler filler(*this);  // Taken up once the index is filled anew.
  each([&](std::string_view name, unsigned char type) {
    if (!others) {
      if (!Storable(name)) return;
      if (held.NextIs(position, name, type)) {
        ++alike;
        return;
      }
      others = true;
      StartAgainWith(from_start, alike, expected, filler);
    }
    filler.Add(name, type);
  });
  Listed more;
  if (!others && !held.Next(position, more)) return;  // The same entries.
  if (!others) StartAgainWith(from_start, alike, expected, filler);
  filler.Done();
}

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
