#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/error_of.h"

namespace msgshift {
namespace {

using testing::ErrorOf;

TEST(StringTest, JoinUpToTheLimitWorksAndOnePastItIsError5) {
  String almost = String::Repeat('x', kMaxTextLength - 1);
  String full = almost + "y";
  EXPECT_EQ(full.size(), kMaxTextLength);
  EXPECT_EQ(full[kMaxTextLength - 1], 'y');
  EXPECT_EQ(ErrorOf([] { String::Repeat('x', kMaxTextLength) + "z"; }), 5);
  EXPECT_EQ(ErrorOf([] {
              String text = String::Repeat('x', kMaxTextLength);
              text += "z";
            }),
            5);
  EXPECT_EQ(ErrorOf([] { String::Repeat('x', kMaxTextLength + 1); }), 5);
}

// A text formed again in the room it has: all of the new bytes and nothing
// of the old, whether it grows or shrinks; past the limit error 5, the text
// as it was.
TEST(StringTest, FormingAgainReplacesTheWholeTextUpToTheLimit) {
  String text = "a text longer than the ones formed after it";
  text.AssignJoined({"ab", "", "cde"});
  EXPECT_EQ(text, String("abcde"));
  text.Assign("");
  EXPECT_TRUE(text.empty());
  text.AssignJoined({"Moving #", "12", " to ", "HOLD\\3.MSG"});
  EXPECT_EQ(text, String("Moving #12 to HOLD\\3.MSG"));
  text.AssignDigitsOf(32767);
  EXPECT_EQ(text, String("32767"));
  text.AssignDigitsOf(7);
  EXPECT_EQ(text, String("7"));

  String almost = String::Repeat('x', kMaxTextLength - 1);
  text.AssignJoined({almost.view(), "y"});
  EXPECT_EQ(text.size(), kMaxTextLength);
  EXPECT_EQ(text[kMaxTextLength - 1], 'y');
  text.Assign("kept");
  EXPECT_EQ(ErrorOf([&] { text.AssignJoined({almost.view(), "yz"}); }), 5);
  const std::string too_long(kMaxTextLength + 1, 'x');
  EXPECT_EQ(ErrorOf([&] { text.Assign(too_long); }), 5);
  EXPECT_EQ(text, String("kept"));
}

// Short parts are copied in words that may overlap: every length from none
// to past two words, at every place in a join, gives each byte once and in
// its place.
TEST(StringTest, JoinCopiesPartsOfEveryLengthWhole) {
  std::string bytes;
  for (int i = 0; i < 20; ++i) bytes += static_cast<char>('A' + i);
  String text = String::Repeat('.', 64);
  for (size_t length = 0; length <= bytes.size(); ++length) {
    SCOPED_TRACE(length);
    std::string_view part(bytes.data(), length);
    std::string_view other(bytes.data() + bytes.size() - length, length);
    text.AssignJoined({part, "|", other, part});
    EXPECT_EQ(text.str(), std::string(part) + "|" + std::string(other) + std::string(part));
  }
}

// One added to the digits in a range, the bytes around it untouched; a sum
// that needs a digit more, or a byte in the range that is no digit, changes
// nothing.
TEST(StringTest, IncrementDigitsAddsOneWithinTheRange) {
  const struct {
    const char* text;
    size_t first;
    size_t end;
    bool done;
    const char* after;
  } cases[] = {
      {"0", 0, 1, true, "1"},
      {"8", 0, 1, true, "9"},
      {"199", 0, 3, true, "200"},
      {"H\\1099.MSG", 2, 6, true, "H\\1100.MSG"},
      {"9919", 1, 3, true, "9929"},
      {"9", 0, 1, false, "9"},
      {"H\\999.MSG", 2, 5, false, "H\\999.MSG"},
      {"1x9", 0, 3, false, "1x9"},
      {"", 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    String text = c.text;
    EXPECT_EQ(text.IncrementDigits(c.first, c.end), c.done);
    EXPECT_EQ(text, String(c.after));
  }
}

// A tail is joined for its use only: the text is as it was afterwards, also
// when the use throws, and a tail with no room left is error 5 before any use.
TEST(StringTest, ATailIsThereForItsUseOnly) {
  String line = "Moving #1";
  std::string seen;
  line.WithTail("\r\n", [&](const String& joined) { seen = joined.str(); });
  EXPECT_EQ(seen, "Moving #1\r\n");
  EXPECT_EQ(line, String("Moving #1"));
  EXPECT_EQ(line.data()[line.size()], '\0');

  EXPECT_EQ(ErrorOf([&] { line.WithTail("\r\n", [](const String&) { Raise(62); }); }), 62);
  EXPECT_EQ(line, String("Moving #1"));

  String full = String::Repeat('x', kMaxTextLength - 1);
  bool used = false;
  EXPECT_EQ(ErrorOf([&] { full.WithTail("\r\n", [&](const String&) { used = true; }); }), 5);
  EXPECT_FALSE(used);
  EXPECT_EQ(full.size(), kMaxTextLength - 1);
}

TEST(StringTest, TrimRemovesBlanksOnlyAtBothEnds) {
  EXPECT_EQ(Trim("  a b  "), String("a b"));
  EXPECT_EQ(Trim("\ta\t"), String("\ta\t"));
  EXPECT_EQ(Trim("   "), String(""));
  EXPECT_EQ(Trim(""), String(""));
}

TEST(StringTest, UpperCaseChangesOnlyAsciiLowerLetters) {
  EXPECT_EQ(UpperCase("c:\\fido\\net.in"), String("C:\\FIDO\\NET.IN"));
  EXPECT_EQ(UpperCase(String(std::string_view("\xe4z{", 3))),
            String(std::string_view("\xe4Z{", 3)));
}

TEST(StringTest, PositionsCountFromOne) {
  EXPECT_EQ(FindByte("abc;d", ';'), 4u);
  EXPECT_EQ(FindByte("abc", ';'), 0u);
  EXPECT_EQ(FindText("xxARCmail", "ARCmail"), 3u);
  EXPECT_EQ(FindText("ARCMAIL", "ARCmail"), 0u);
  EXPECT_EQ(Mid("NET\\12.MSG", 5, 100), String("12.MSG"));
  EXPECT_EQ(Mid("abc", 4, 1), String(""));
  EXPECT_EQ(Left("abc", 10), String("abc"));
}

TEST(StringTest, NumbersAsText) {
  EXPECT_EQ(SignedNumberText(62), String(" 62"));
  EXPECT_EQ(SignedNumberText(0), String(" 0"));
  EXPECT_EQ(SignedNumberText(-1), String("-1"));
  EXPECT_EQ(DigitsOf(32767), String("32767"));
}

// Names on standard error: every byte that a terminal would not show, or
// would show as something else, made visible; nothing else changed.
TEST(ShownTextTest, HostNamesQuotedAndDosNamesWithVisibleControls) {
  const struct {
    std::string_view bytes;
    const char* quoted;
    const char* visible;
  } cases[] = {
      {"/var/spool/ftn/hold/1.msg", "\"/var/spool/ftn/hold/1.msg\"", "/var/spool/ftn/hold/1.msg"},
      {"NETMAIL\t\\", "\"NETMAIL\\t\\\\\"", "NETMAIL<09>\\"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"\r\n\x01\x1f\x7f", "\"\\r\\n\\x01\\x1f\\x7f\"", "<0d><0a><01><1f><7f>"},
      {"n\xc3\xa4t\xff", "\"n\\xc3\\xa4t\\xff\"", "n\xc3\xa4t\xff"},
      {"\xef\xbb\xbfnet", "\"\\xef\\xbb\\xbfnet\"", "\xef\xbb\xbfnet"},
      {std::string_view("a\0b", 3), "\"a\\x00b\"", "a<00>b"},
      {"", "\"\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotedForHost(c.bytes), c.quoted) << c.quoted;
    EXPECT_EQ(WithVisibleControls(c.bytes), c.visible) << c.quoted;
  }
}

}  // namespace
}  // namespace msgshift
