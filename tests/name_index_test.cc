#include "host/name_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/dos_names.h"

namespace msgshift {
namespace {

TEST(NameIndexTest, ExactSpellingWinsAndTwoCaseMatchesAreNoMatch) {
  NameIndex index;
  for (const char* name : {"12.msg", "Abc", "ABC", "x"}) index.Add(name);
  NameIndex::Match match = index.Find("12.MSG");
  EXPECT_EQ(match.found, NameIndex::Found::kOne);
  EXPECT_EQ(match.name, "12.msg");
  EXPECT_EQ(index.Find("ABC").found, NameIndex::Found::kExact);
  EXPECT_EQ(index.Find("abc").found, NameIndex::Found::kSeveral);
  EXPECT_EQ(index.Find("y").found, NameIndex::Found::kNone);
  index.Remove("ABC");
  match = index.Find("abc");
  EXPECT_EQ(match.found, NameIndex::Found::kOne);
  EXPECT_EQ(match.name, "Abc");
}

// Names that begin alike, or differ only where a letter's case bit would
// be outside the ASCII letters, are other names.
TEST(NameIndexTest, ANameIsEqualOnlyToItsOwnLettersInEitherCase) {
  NameIndex index;
  std::vector<std::string> names = {"\xC1.msg", "@.msg", "[.msg", "zy.Mixed-Case.Letters.z",
                                    "\xFAz{`@[Zq.past.a.word"};
  for (std::string name = "a"; name.size() <= 12; name += "a") names.push_back(name);
  for (const std::string& name : names) index.Add(name);
  for (const std::string& name : names) {
    NameIndex::Match match = index.Find(AsciiUpper(name));
    EXPECT_EQ(match.found,
              AsciiUpper(name) == name ? NameIndex::Found::kExact : NameIndex::Found::kOne)
        << name;
    EXPECT_EQ(match.name, name);
  }
  for (const char* other : {"\xE1.MSG", "`.MSG", "{.MSG", "AAAAAAAAAAAAA", "A.MSG"}) {
    EXPECT_EQ(index.Find(other).found, NameIndex::Found::kNone) << other;
  }
}

// Bytes that differ only where a letter's case bit would be, outside the
// letters, make other names, never twins: a snapshot still answers for
// them, and each is found by its own spelling alone.
TEST(NameIndexTest, NamesAlikeButForACaseBitOutsideTheLettersAreNotTwins) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"@.msg", "`.msg"},
      {"[x", "{x"},
      {"1.msg", "\x11.msg"},
      {"long.name.\xC1", "long.name.\xE1"}};
  NameIndex index;
  index.Fill([&](const auto& add) {
    for (const auto& [one, other] : pairs) {
      add(one, 8);
      add(other, 8);
    }
  });
  EXPECT_TRUE(index.AnswersFor(index.TakeSnapshot())) << "no twin among them";
  for (const auto& [one, other] : pairs) {
    for (const std::string& name : {one, other}) {
      NameIndex::Match match = index.Find(AsciiUpper(name));
      ASSERT_NE(match.found, NameIndex::Found::kNone) << name;
      EXPECT_EQ(match.name, name);
      EXPECT_FALSE(match.twin) << name;
    }
  }
  index.Remove("`.msg");
  EXPECT_EQ(index.Find("`.MSG").found, NameIndex::Found::kNone);
  EXPECT_EQ(index.Find("@.MSG").name, "@.msg");
}

// A snapshot answers for its names without a look while its marks of the
// names gone are where it reads them and no twin has come.
TEST(NameIndexTest, ASnapshotTellsItsGoneNamesUntilTheNamesMoveOrATwinComes) {
  auto filled = [](NameIndex& index) {
    index.Fill([](const auto& add) {
      for (const char* name : {"1.msg", "2.msg", "3.msg"}) add(name, 8);
    });
  };
  auto listed = [](NameIndex::Snapshot snapshot) {
    std::string seen;
    size_t position = 0;
    NameIndex::Listed entry;
    while (snapshot.Next(position, entry)) {
      seen += std::string(entry.name) + (entry.gone ? "-" : "+") + std::to_string(entry.type) + " ";
    }
    return seen;
  };
  NameIndex index;
  filled(index);
  NameIndex::Snapshot snapshot = index.TakeSnapshot();
  EXPECT_TRUE(index.AnswersFor(snapshot));
  index.Remove("2.msg");
  index.Add("4.msg");
  index.Add("2.msg");  // Made again: a new entry, which the snapshot does not list.
  EXPECT_TRUE(index.AnswersFor(snapshot));
  EXPECT_EQ(listed(snapshot), "1.msg+8 2.msg-0 3.msg+8 ");
  index.Add("3.MSG");
  EXPECT_FALSE(index.AnswersFor(snapshot)) << "a twin";

  filled(index);
  EXPECT_FALSE(index.AnswersFor(snapshot)) << "taken of an earlier filling";
  EXPECT_TRUE(index.AnswersFor(index.TakeSnapshot()));
}

// The hidden entries a snapshot gives alone: those not gone, in the order
// they came, through removals, compactions and chunks given back.
TEST(NameIndexTest, ASnapshotGivesItsHiddenEntriesAlone) {
  NameIndex index;
  std::vector<std::string> kept;
  for (int i = 0; i < 3000; ++i) {
    std::string name = (i % 7 == 0 ? ".h" : "m") + std::to_string(i);
    index.Add(name);
    if (name[0] == '.' && i % 3 != 0) kept.push_back(name);
  }
  for (int i = 0; i < 3000; ++i) {
    if (i % 7 == 0 && i % 3 == 0) index.Remove(".h" + std::to_string(i));
    if (i % 7 != 0 && i < 2500) index.Remove("m" + std::to_string(i));  // Chunks go, names move.
  }
  index.Add(".last");
  kept.push_back(".last");
  NameIndex::Snapshot snapshot = index.TakeSnapshot();
  std::vector<std::string> hidden;
  size_t at = 0;
  std::string_view name;
  while (snapshot.NextHidden(at, name)) hidden.emplace_back(name);
  EXPECT_EQ(hidden, kept);
}

// Filled again from a directory read again: kept where the entries came
// as it held them, and otherwise just what the new read gave.
TEST(NameIndexTest, RefilledItIsKeptWhenTheEntriesAreTheSameAndIsTheNewOnesOtherwise) {
  const std::vector<std::string> first = {"1.msg", "2.msg", "3.msg"};
  struct Case {
    const char* what;
    std::vector<std::string> again;
    bool changed_before = false;
  } cases[] = {
      {"the same", first},
      {"one other in the middle", {"1.msg", "9.msg", "3.msg"}},
      {"one more at the end", {"1.msg", "2.msg", "3.msg", "4.msg"}},
      {"one fewer at the end", {"1.msg", "2.msg"}},
      {"none", {}},
      {"the same after a change of its own", first, true},
      {"one cut short", {"1.msg", "2.ms", "3.msg"}},
      {"one longer", {"1.msg", "2.msgx", "3.msg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NameIndex index;
    index.Fill([&](const auto& add) {
      for (const std::string& name : first) add(name, 8);
    });
    if (c.changed_before) {
      index.Add("x.msg");
      index.Remove("x.msg");
    }
    NameIndex::Snapshot before = index.TakeSnapshot();
    index.Refill([&](const auto& add) {
      for (const std::string& name : c.again) add(name, 8);
    });
    EXPECT_EQ(index.AnswersFor(before), c.again == first && !c.changed_before)
        << "an index kept keeps its layout";
    EXPECT_EQ(index.size(), c.again.size());
    for (const std::string& name : c.again) {
      EXPECT_EQ(index.Find(AsciiUpper(name)).name, name);
    }
    EXPECT_EQ(index.Find("2.msg").found, std::count(c.again.begin(), c.again.end(), "2.msg") != 0
                                             ? NameIndex::Found::kExact
                                             : NameIndex::Found::kNone);
    NameIndex::Snapshot after = index.TakeSnapshot();
    size_t position = 0;
    std::string_view seen;
    for (const std::string& name : c.again) {
      ASSERT_TRUE(after.Next(position, seen));
      EXPECT_EQ(seen, name);
    }
    EXPECT_FALSE(after.Next(position, seen));
  }
}

// Many names over several chunks, of every length up to and past two
// words: kept only when every name and type comes again as it was.
TEST(NameIndexTest, RefilledOverManyChunksItNoticesAnyOtherNameOrType) {
  std::vector<std::pair<std::string, unsigned char>> first;
  for (int i = 0; i < 3000; ++i) {
    first.emplace_back(std::string(1 + i % 20, 'a' + i % 26) + std::to_string(i), i % 2 ? 8 : 4);
  }
  auto refilled_kept = [&](const std::vector<std::pair<std::string, unsigned char>>& again) {
    NameIndex index;
    index.Fill([&](const auto& add) {
      for (const auto& [name, type] : first) add(name, type);
    });
    NameIndex::Snapshot before = index.TakeSnapshot();
    index.Refill([&](const auto& add) {
      for (const auto& [name, type] : again) add(name, type);
    });
    for (const auto& [name, type] : again) EXPECT_EQ(index.Find(name).type, type) << name;
    EXPECT_EQ(index.size(), again.size());
    return index.AnswersFor(before);
  };
  EXPECT_TRUE(refilled_kept(first));
  for (size_t at : {size_t{0}, size_t{5}, size_t{10}, size_t{1499}, first.size() - 1}) {
    SCOPED_TRACE(at);
    auto again = first;
    again[at].second = 10;
    EXPECT_FALSE(refilled_kept(again)) << "another type";
    again = first;
    again[at].first.back() ^= 1;
    EXPECT_FALSE(refilled_kept(again)) << "another last byte";
    again = first;
    again[at].first.front() ^= 1;
    EXPECT_FALSE(refilled_kept(again)) << "another first byte";
  }
}

// Filled at once, as a directory read fills it: the same answers, the
// order and the types kept, and it goes on taking and losing names.
TEST(NameIndexTest, FilledAtOnceItAnswersAsWhenAddedOneByOne) {
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i)
    names.push_back("m" + std::to_string(i) + (i % 2 ? ".msg" : ".MSG"));
  names.push_back("Twin");
  names.push_back("TWIN");
  NameIndex index;
  index.Add("left over from before");
  index.Fill([&](const auto& add) {
    for (size_t i = 0; i < names.size(); ++i) add(names[i], static_cast<unsigned char>(i % 13));
  });
  EXPECT_EQ(index.size(), names.size());
  EXPECT_EQ(index.Find("left over from before").found, NameIndex::Found::kNone);
  for (size_t i = 0; i + 2 < names.size(); ++i) {
    NameIndex::Match match = index.Find(AsciiUpper(names[i]));
    ASSERT_NE(match.found, NameIndex::Found::kNone) << names[i];
    EXPECT_EQ(match.name, names[i]);
    EXPECT_EQ(match.type, i % 13) << names[i];
  }
  EXPECT_EQ(index.Find("twin").found, NameIndex::Found::kSeveral);
  NameIndex::Snapshot snapshot = index.TakeSnapshot();
  size_t position = 0;
  std::string_view seen;
  for (const std::string& name : names) {
    ASSERT_TRUE(snapshot.Next(position, seen));
    EXPECT_EQ(seen, name);
  }
  EXPECT_FALSE(snapshot.Next(position, seen));
  index.Remove("TWIN");
  index.Add("m0.msg");
  EXPECT_EQ(index.Find("TWIN").name, "Twin");
  EXPECT_EQ(index.Find("M0.MSG").found, NameIndex::Found::kSeveral);
}

TEST(NameIndexTest, StaysRightThroughGrowthRemovalAndCompaction) {
  constexpr int kNames = 5000;
  auto name = [](int i) { return "n" + std::to_string(i) + ".msg"; };
  NameIndex index;
  for (int i = 0; i < kNames; ++i) index.Add(name(i));
  NameIndex::Snapshot snapshot = index.TakeSnapshot();
  // Removing most names would compact the chunks, but the snapshot holds them.
  for (int i = 0; i < kNames; ++i) {
    if (i % 10 != 0) index.Remove(name(i));
  }
  size_t position = 0;
  std::string_view seen;
  for (int i = 0; i < kNames; ++i) {
    ASSERT_TRUE(snapshot.Next(position, seen));
    ASSERT_EQ(seen, name(i));
  }
  EXPECT_FALSE(snapshot.Next(position, seen));

  snapshot = NameIndex::Snapshot();
  index.Remove(name(10));  // Now the chunks are compacted.
  for (int i = 0; i < kNames; ++i) {
    bool kept = i % 10 == 0 && i != 10;
    ASSERT_EQ(index.Find(AsciiUpper(name(i))).found,
              kept ? NameIndex::Found::kOne : NameIndex::Found::kNone)
        << name(i);
  }
  EXPECT_EQ(index.size(), static_cast<size_t>(kNames / 10 - 1));
  snapshot = index.TakeSnapshot();
  position = 0;
  for (int i = 0; i < kNames; i += 10) {
    if (i == 10) continue;
    ASSERT_TRUE(snapshot.Next(position, seen));
    ASSERT_EQ(seen, name(i)) << "compaction kept the order";
  }

  // Emptied, the index still takes new names.
  for (int i = 0; i < kNames; i += 10) index.Remove(name(i));
  EXPECT_EQ(index.size(), 0u);
  index.Add("late.msg");
  EXPECT_EQ(index.Find("LATE.MSG").name, "late.msg");
}

// A probe may end at the first entry equal ignoring case only where no
// other is: checked against every spelling's true answer while names with
// twins come and go, through growth, shrinking, compaction and a refill.
TEST(NameIndexTest, AnswersAsAFullSearchWouldWhileTwinsComeAndGo) {
  std::vector<std::string> pool;
  for (int i = 0; i < 400; ++i) {
    std::string base = "n" + std::to_string(i) + ".msg";
    pool.push_back(base);
    if (i % 3 == 0) pool.push_back(AsciiUpper(base));
    if (i % 7 == 0) pool.push_back("N" + std::to_string(i) + ".Msg");
  }
  std::set<std::string> held;
  NameIndex index;
  auto expected = [&](const std::string& wanted) {
    if (held.count(wanted) != 0) return std::make_pair(NameIndex::Found::kExact, wanted);
    std::vector<std::string> alike;
    for (const std::string& name : held) {
      if (EqualIgnoringAsciiCase(name, wanted)) alike.push_back(name);
    }
    if (alike.empty()) return std::make_pair(NameIndex::Found::kNone, std::string());
    if (alike.size() > 1) return std::make_pair(NameIndex::Found::kSeveral, std::string());
    return std::make_pair(NameIndex::Found::kOne, alike[0]);
  };
  auto check = [&](int round) {
    for (size_t i = 0; i < pool.size(); i += 5) {
      for (const std::string& wanted : {pool[i], AsciiUpper(pool[i]), AsciiLower(pool[i])}) {
        auto [found, name] = expected(wanted);
        NameIndex::Match match = index.Find(wanted);
        ASSERT_EQ(match.found, found) << wanted << " in round " << round;
        if (found == NameIndex::Found::kOne || found == NameIndex::Found::kExact) {
          ASSERT_EQ(match.name, name) << wanted << " in round " << round;
        }
      }
    }
  };
  unsigned seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (int round = 0; round < 40; ++round) {
    for (int step = 0; step < 150; ++step) {
      const std::string& name = pool[next() % pool.size()];
      // Adding more than removing at first, then the other way round.
      if ((next() % 10 < 6) == (round < 20)) {
        if (held.insert(name).second) index.Add(name);
      } else if (held.erase(name) != 0) {
        index.Remove(name);
      }
    }
    check(round);
    if (round == 25) {
      index.Fill([&](const auto& add) {
        for (const std::string& name : held) add(name, 0);
      });
      check(round);
    }
  }
}

}  // namespace
}  // namespace msgshift
