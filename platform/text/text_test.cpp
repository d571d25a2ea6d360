/*
 * Checks the text helpers against fixed expectations: one-sequence UTF-8 decoding, the
 * narrow/widen round trip, truncation on sequence boundaries, the locale-free character tables,
 * the C-library number readers, escaping of log text and the printf wrappers. Most tests run a
 * table of cases through one helper and print the input on failure. The tests share no state.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace text {
namespace {

// A used count of 0 marks a malformed case, and then cp goes unchecked, since a failed decode
// promises no code point.
TEST(Utf8Test, DecodesTheFourLengthsAndRejectsMalformedForms) {
  struct Case {
    std::string bytes;
    size_t used;  // 0 = malformed
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xED\xA0\xBD", 3, 0xD83D},  // a surrogate in three bytes is kept
      {"\xC0\x80", 0, 0},           // overlong NUL
      {"\xE0\x80\xBC", 0, 0},       // overlong '<'
      {"\xF0\x90\x80\xBC", 4, 0x1003C},
      {"\xF4\x90\x80\x80", 0, 0},       // above U+10FFFF
      {"\xF8\x88\x80\x80\xBC", 0, 0},   // five-byte form
      {"\x80", 0, 0},                   // lone continuation
      {"\xE2\x82", 0, 0},               // runs past the end
      {"\xE2\x28\xA1", 0, 0},           // bad continuation
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    // The decoder takes unsigned bytes while the literals are char, so the cast is needed. The
    // length comes from the string, so no case depends on a terminator.
    size_t used = Utf8DecodeOne(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                c.bytes.size(), &cp);
    EXPECT_EQ(used, c.used) << testing::PrintToString(c.bytes);
    if (c.used) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Utf8Test, NarrowAndWidenRoundTripSupplementaryCharacters) {
  const std::u16string wide = u"a\u00e9\u20ac\U0001F600z";
  const std::string narrow = Narrow(wide);
  EXPECT_EQ(narrow, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
  EXPECT_EQ(Widen(narrow), wide);
  // A lone high surrogate keeps its three-byte form.
  EXPECT_EQ(Narrow(std::u16string(1, char16_t(0xD800))), "\xED\xA0\x80");
  // Malformed bytes become U+FFFD, one per byte skipped.
  EXPECT_EQ(Widen("a\xFF" "b"), u"a\uFFFDb");
  // ASCII runs, NUL and DEL among them, around other characters and a
  // sequence cut short.
  const std::string ascii("\x00x\x7F", 3);
  // Each three-unit ASCII run widens unit for unit and the two-byte sequence gives one unit. The
  // cut-short pair at the end gives two U+FFFD, one per byte skipped: 3 + 1 + 3 + 2 = 9 units.
  // Explicit lengths keep the embedded NULs.
  EXPECT_EQ(Widen(ascii + "\xC3\xA9" + ascii + "\xE2\x82"),
            std::u16string(u"\0x\x7F\u00e9\0x\x7F\uFFFD\uFFFD", 9));
  // Six units are three ASCII, a surrogate pair and a NUL. They narrow to 3 + 4 + 1 = 8 bytes,
  // because a valid pair becomes one four-byte sequence.
  EXPECT_EQ(Narrow(std::u16string(u"\0x\x7F\U0001F600\0", 6)),
            std::string("\x00x\x7F\xF0\x9F\x98\x80\x00", 8));
}

TEST(Utf8Test, TruncateNeverSplitsASequence) {
  std::string s = "ab\xE2\x82\xAC";
  // A cap of 4 ends inside the three-byte sequence at bytes 2..4, so that whole sequence goes. A
  // cap of 5 is the exact length and changes nothing.
  TruncateUtf8(s, 4);
  EXPECT_EQ(s, "ab");
  s = "ab\xE2\x82\xAC";
  TruncateUtf8(s, 5);
  EXPECT_EQ(s, "ab\xE2\x82\xAC");
}

TEST(CharClassTest, ControlCharactersAreTheC0RangeAndDelete) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},         {"host:80 x~", false}, {"h\xC3\xA9", false}, {"a\rb", true},
      {"a\nb", true},      {"\tab", true},        {"x\x7F", true},       {"x\x1F", true},
      {std::string_view("a\0b", 3), true},
  };
  // Tab counts here as a control byte, even though IsSpace accepts it.
  for (const auto& [s, expected] : cases) {
    EXPECT_EQ(HasControlCharacter(s), expected) << s;
  }
}

TEST(CharClassTest, TablesDoNotDependOnLocale) {
  EXPECT_TRUE(IsSpace(u' '));
  EXPECT_TRUE(IsSpace(u'\n'));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_FALSE(IsSpace(0xA0));
  EXPECT_TRUE(IsAlpha(u'q'));
  EXPECT_TRUE(IsAlpha(0xE9));
  EXPECT_FALSE(IsAlpha(0xD7));
  EXPECT_FALSE(IsAlpha(u'1'));
  EXPECT_FALSE(IsDigit(0x0661));  // Arabic-Indic digits are not ASCII digits
  EXPECT_TRUE(IsXmlNameStart(u'_'));
  EXPECT_TRUE(IsXmlNameStart(0xD83D));
  EXPECT_FALSE(IsXmlNameStart(u'-'));
  EXPECT_TRUE(IsXmlNameChar(u'-'));
  EXPECT_TRUE(IsCntrl(0x85));
}

TEST(NumberTest, WToIAndWcsToULReadLikeTheCLibrary) {
  struct Case {
    std::u16string text;
    int as_int;
    uint32_t as_ulong;
  };
  // For "-7", WcsToUL negates modulo 2^32, giving 2^32 - 7 = 0xFFFFFFF9. "4294967295" fits the
  // 32-bit result exactly, yet WToI saturates it to INT_MAX.
  const Case cases[] = {
      {u"42", 42, 42},
      {u"  -7x", -7, 0xFFFFFFF9u},
      {u"+15", 15, 15},
      {u"abc", 0, 0},
      {u"", 0, 0},
      {u"99999999999", 2147483647, 0xFFFFFFFFu},
      {u"-99999999999", -2147483647 - 1, 0xFFFFFFFFu},
      {u"4294967295", 2147483647, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WToI(c.text), c.as_int) << Narrow(c.text);
    EXPECT_EQ(WcsToUL(c.text), c.as_ulong) << Narrow(c.text);
  }
  // Starting at 99 shows that WcsToUL writes 0 when no digit is found. For " 12a" it counts the
  // space and two digits: 3.
  size_t used = 99;
  WcsToUL(u"x1", &used);
  EXPECT_EQ(used, 0u);
  WcsToUL(u" 12a", &used);
  EXPECT_EQ(used, 3u);
}

TEST(LogTextTest, ControlBytesAndQuotesCannotBreakALine) {
  struct Case {
    std::string in;
    bool escape_quote;
    std::string out;
  } cases[] = {
      {"GET / HTTP/1.0", false, "GET / HTTP/1.0"},
      {"a\nb\r\x7F", false, "a\\x0Ab\\x0D\\x7F"},
      {"say \"hi\"", false, "say \"hi\""},
      {"say \"hi\"", true, "say \\x22hi\\x22"},
      {std::string("\0\xC3\xA9", 3), false, "\\x00\xC3\xA9"},  // UTF-8 passes through
  };
  for (const Case& c : cases) {
    // The "<" prefix checks that existing text is kept and only appended to.
    std::string out = "<";
    AppendLogSafe(out, c.in, c.escape_quote);
    EXPECT_EQ(out, "<" + c.out);
  }
}

TEST(FormatTest, FormatsLongTextAndCapsOnCharacterBoundaries) {
  const std::string long_arg(1000, 'x');
  // 1000 x's plus two brackets give 1002 bytes.
  EXPECT_EQ(Format("<%s>", long_arg.c_str()).size(), 1002u);
  EXPECT_EQ(WFormat("%d-%s", 7, "\xC3\xA9"), u"7-\u00e9");
  // A cap of 3 ends inside the two-byte sequence at bytes 2..3, so the whole sequence is dropped.
  EXPECT_EQ(FormatCapped(3, "%s", "ab\xC3\xA9"), "ab");
}

}  // namespace
}  // namespace text
