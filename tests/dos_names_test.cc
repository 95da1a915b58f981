#include "host/dos_names.h"

#include <gtest/gtest.h>

#include <string>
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
  std::string a(13, 'q');
  std::string b(13, 'Q');
  for (size_t place : {0, 7, 8, 12}) {
    for (int left = 0; left < 256; ++left) {
      for (int right = 0; right < 256; ++right) {
        a[place] = static_cast<char>(left);
        b[place] = static_cast<char>(right);
        ASSERT_EQ(EqualIgnoringAsciiCase(a, b),
                  AsciiUpper(static_cast<char>(left)) == AsciiUpper(static_cast<char>(right)))
            << left << " and " << right << " in place " << place;
      }
    }
    a[place] = 'q';
    b[place] = 'Q';
  }
  EXPECT_FALSE(EqualIgnoringAsciiCase("abc", "abcd"));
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

// Word by word, texts are equal only when every byte is: a difference in
// any place of a whole word, of the overlapping last word and of a short
// tail is seen, and so is one in length alone.
TEST(DosNamesTest, SameDosTextSeesEveryDifferentByte) {
  for (size_t length = 0; length <= 19; ++length) {
    std::string a(length, 'N');
    std::string b = a;
    ASSERT_TRUE(SameDosText(a, b)) << length;
    for (size_t place = 0; place < length; ++place) {
      b[place] = 'n';
      ASSERT_FALSE(SameDosText(a, b)) << length << " " << place;
      b[place] = 'N';
    }
    EXPECT_FALSE(SameDosText(a, a + "N"));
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
