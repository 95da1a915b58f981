#include "host/dos_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace msgshift {
namespace {

// Eight bytes at a time, case is folded as byte by byte: every byte value
// in every place of a word, and past the first word.
TEST(DosNamesTest, CaseIsFoldedForTheAsciiLettersAloneInEveryPlace) {
  for (int value = 0; value < 256; ++value) {
    char byte = static_cast<char>(value);
    for (size_t place = 0; place < 8; ++place) {
      uint64_t word = 0x4161'7A5A'6040'7B5Bu;  // "[{@`Zz aA" around it.
      reinterpret_cast<char*>(&word)[place] = byte;
      uint64_t upper = AsciiUpperWord(word);
      for (size_t i = 0; i < 8; ++i) {
        ASSERT_EQ(reinterpret_cast<char*>(&upper)[i], AsciiUpper(reinterpret_cast<char*>(&word)[i]))
            << value << " in place " << place;
      }
    }
  }
  // Texts shorter than a word, of one, of whole words and of a word and a part.
  for (size_t size : {1, 5, 8, 13, 16}) {
    std::string a(size, 'q');
    std::string b(size, 'Q');
    for (size_t place : {size_t{0}, size / 2, size - 1}) {
      for (int left = 0; left < 256; ++left) {
        for (int right = 0; right < 256; ++right) {
          a[place] = static_cast<char>(left);
          b[place] = static_cast<char>(right);
          ASSERT_EQ(EqualIgnoringAsciiCase(a, b),
                    AsciiUpper(static_cast<char>(left)) == AsciiUpper(static_cast<char>(right)))
              << left << " and " << right << " in place " << place << " of " << size;
        }
      }
      a[place] = 'q';
      b[place] = 'Q';
    }
  }
  EXPECT_FALSE(EqualIgnoringAsciiCase("abc", "abcd"));
  // Lowered in place, a word at a time with the last word overlapping: every
  // byte value in every place of texts shorter than a word, of one and of
  // a word and a part.
  for (size_t size : {1, 7, 8, 13}) {
    for (size_t place = 0; place < size; ++place) {
      for (int value = 0; value < 256; ++value) {
        std::string text(size, 'Q');
        text[place] = static_cast<char>(value);
        std::string expected(size, 'q');
        char byte = static_cast<char>(value);
        expected[place] = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : byte;
        std::string lowered = "room";
        AssignAsciiLower(lowered, text);
        ASSERT_EQ(lowered, expected) << value << " in place " << place << " of " << size;
      }
    }
  }
}

// Texts of every length up to past five words (a directory part is longer than a name): equal only
// when every byte is, case included.
TEST(DosNamesTest, SameTextComparesEveryByte) {
  for (size_t size = 0; size <= 40; ++size) {
    std::string a(size, 'q');
    EXPECT_TRUE(SameText(a, std::string(size, 'q')));
    EXPECT_FALSE(SameText(a, a + 'q'));
    for (size_t place = 0; place < size; ++place) {
      for (char other : {'Q', 'r', '\0'}) {
        std::string b = a;
        b[place] = other;
        EXPECT_FALSE(SameText(a, b)) << size << " " << place << " " << int{other};
      }
    }
  }
}

TEST(DosNamesTest, OnlyShortNamesCanBeDelivered) {
  struct Case {
    const char* name;
    bool short_name;
  } cases[] = {
      {"12.MSG", true},    {"12345678.MSG", true},   {"README", true},     {"\x81\xE9.MSG", true},
      {".12.MSG", true},   {"123456789.MSG", false}, {"A.B.MSG", false},   {"A B.MSG", false},
      {"ABC.MSGX", false}, {"ABC.", false},          {".", false},         {"..", false},
      {"", false},         {"A+B.MSG", false},       {"A\x01.MSG", false}, {"A\x7F", false},
      {"[1].MSG", false},  {".123456789", false},    {"..MSG", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsShortName(c.name), c.short_name);
  }
}

TEST(DosNamesTest, PatternsMatchNameAndExtensionApartIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.MSG", "12.msg", true},
      {"*.MSG", "12", false},
      {"*.MSG", "12.MS", false},
      {"*", "12", true},
      {"*", "12.MSG", false},
      {"*.*", "12", true},
      {"*.*", "a.b", true},
      {"1?.MSG", "1.MSG", true},
      {"1?.MSG", "123.MSG", false},
      {"12*X.MSG", "12AB.MSG", true},
      {"??.M?G", "12.mxg", true},
      {"12.MSG", "12.Msg", true},
      {"12.MSG", "13.MSG", false},
      {"*.MSG", ".12.msg", true},
      // A star in the name stands for '?' to its part's end.
      {"A?", "A*", false},
      {"A*", "AB*", true},
      {"AB?", "A*", false},
      {"A??.M", "A*.m", false},
      {"A", "A*B", false},
      {"*.MS*", "X.M*Q", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    EXPECT_EQ(MatchesPattern(c.pattern, c.name), c.matches);
  }
}

// Eight bytes at a time from the end, the last separator is found in every
// place of a word and of a short tail, with separators before it and every
// other byte value after it (one a bit away from a separator, one with its
// top bit set).
TEST(DosNamesTest, LastSeparatorIsFoundInEveryPlace) {
  for (size_t length = 0; length <= 19; ++length) {
    for (char separator : {'\\', '/'}) {
      for (int other = 1; other < 256; ++other) {
        if (other == '\\' || other == '/') continue;
        std::string name(length, static_cast<char>(other));
        ASSERT_EQ(LastSeparator(name), std::string_view::npos) << length << " " << other;
        for (size_t place = 0; place < length; ++place) {
          name[place] = separator;
          ASSERT_EQ(LastSeparator(name), place) << length << " " << other;
        }
      }
    }
  }
  EXPECT_EQ(LastSeparator("C:\\FIDO\\NETMAIL/12.MSG"), 15u);
  EXPECT_EQ(LastSeparator("NETMAIL\\"), 7u);
  EXPECT_EQ(LastSeparator("12.MSG"), std::string_view::npos);
}

// The rules byte by byte, as DOS states them, for the word-at-a-time
// matching to be held against.
bool ShortByRule(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  size_t dot = name.find('.', 1);
  std::string_view base = name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  auto allowed = [](std::string_view part) {
    for (char byte : part) {
      auto value = static_cast<unsigned char>(byte);
      if (value <= 0x20 || value == 0x7F ||
          std::string_view("*?/\\:<>|+,;=[]\".").find(byte) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  std::string_view own = base.substr(name[0] == '.' ? 1 : 0);
  if (own.empty() || base.size() > 8 || !allowed(own)) return false;
  if (dot == std::string_view::npos) return true;
  return !extension.empty() && extension.size() <= 3 && allowed(extension);
}

char FixedByRule(std::string_view part, size_t i) {
  if (part.substr(0, i + 1).find('*') != std::string_view::npos) return '?';
  return i < part.size() ? AsciiUpper(part[i]) : ' ';
}

bool MatchesByRule(std::string_view pattern, std::string_view name) {
  auto split = [](std::string_view text) {
    size_t dot = text.find('.', 1);
    if (dot == std::string_view::npos) return std::pair(text, std::string_view());
    return std::pair(text.substr(0, dot), text.substr(dot + 1));
  };
  auto [pattern_base, pattern_extension] = split(pattern);
  auto [base, extension] = split(name);
  for (size_t i = 0; i < 11; ++i) {
    char wanted = i < 8 ? FixedByRule(pattern_base, i) : FixedByRule(pattern_extension, i - 8);
    char got = i < 8 ? FixedByRule(base, i) : FixedByRule(extension, i - 8);
    if (wanted != '?' && wanted != got) return false;
  }
  return true;
}

// Every name of up to five bytes from bytes that meet every rule (a dot, a
// star, a question mark, a blank, letters of both cases, a high byte), and
// longer ones around the widths, against patterns of every kind.
TEST(DosNamesTest, NamesAndPatternsAreJudgedAsByteByByteInEveryPlace) {
  const std::string bytes = std::string("aZ.*? \x80") + '1';
  std::vector<std::string> names = {"12345678.MSG", "123456789.MS", "1234567.MSGX", "ABCDEFGH",
                                    "ABCDEFGHI",    ".2345678.MS",  "A.B.C",        "a*.msg",
                                    "ABCDEFG*.M*",  "ABCDEFGH*.MS"};
  std::vector<std::string> level = {""};
  for (int length = 0; length <= 5; ++length) {
    std::vector<std::string> longer;
    for (const std::string& name : level) {
      names.push_back(name);
      for (char byte : bytes) longer.push_back(name + byte);
    }
    level = std::move(longer);
  }
  const char* patterns[] = {"*.MSG", "*",  "*.*", "1?.MSG",     "A*",   "?Z*.?", "ABCDEFGH.MSG",
                            ".A",    "*.", "Z?A", "??????????", "a.*1", ""};
  for (const char* text : patterns) {
    SearchPattern pattern(text);
    for (const std::string& name : names) {
      bool matches = MatchesByRule(text, name);
      ASSERT_EQ(pattern.Matches(name), matches) << text << " " << name;
      ASSERT_EQ(pattern.Delivers(name), matches && ShortByRule(name)) << text << " " << name;
    }
  }
  for (const std::string& name : names) ASSERT_EQ(IsShortName(name), ShortByRule(name)) << name;
}

// Every byte value in every place of names around the widths: a name of
// digits, letters, high bytes and dots is judged a word at a time, any other
// byte by byte, and both must come out as the rules say.
TEST(DosNamesTest, EveryByteIsJudgedAsTheRulesSayInEveryPlace) {
  const char* shapes[] = {"A",    "ABCDEFGH",   "AB.C",        "ABCD.EFG",
                          ".A.M", "1234567.MS", "12345678.MSG"};
  const char* patterns[] = {"*.MSG", "*", "*.*", "A?C*.E?G", "?B.C"};
  for (const char* shape : shapes) {
    for (size_t place = 0; shape[place] != '\0'; ++place) {
      for (int value = 0; value < 256; ++value) {
        std::string name(shape);
        name[place] = static_cast<char>(value);
        ASSERT_EQ(IsShortName(name), ShortByRule(name)) << shape << " " << place << " " << value;
        for (const char* text : patterns) {
          uint64_t upper = 0;
          bool delivers = SearchPattern(text).Delivers(name, upper);
          ASSERT_EQ(delivers, MatchesByRule(text, name) && ShortByRule(name))
              << text << " " << shape << " " << place << " " << value;
          if (!delivers) continue;
          std::string shown(8, '\0');
          for (size_t i = 0; i < name.size() && i < 8; ++i) shown[i] = AsciiUpper(name[i]);
          for (size_t i = 0; i < 8; ++i) {
            ASSERT_EQ(static_cast<char>(upper >> (8 * i)), shown[i]) << text << " " << name;
          }
        }
      }
    }
  }
}

TEST(DosNamesTest, DriveIsDroppedAndBothSeparatorsSeparate) {
  DosPath path = SplitDosName("C:\\FIDO\\\\NET/12.MSG");
  EXPECT_TRUE(path.absolute);
  EXPECT_EQ(path.components, (std::vector<std::string_view>{"FIDO", "NET", "12.MSG"}));
  EXPECT_EQ(path.last, "12.MSG");

  path = SplitDosName("X:NET\\");
  EXPECT_FALSE(path.absolute);
  EXPECT_EQ(path.components, (std::vector<std::string_view>{"NET"}));
  EXPECT_EQ(path.last, "");

  path = SplitDosName("X:\\");
  EXPECT_TRUE(path.absolute);
  EXPECT_TRUE(path.components.empty());
}

}  // namespace
}  // namespace msgshift
