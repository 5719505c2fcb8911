#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace quarn::base {
namespace {

TEST(Unicode, WhiteSpaceIsExactlyTheProperty) {
  const std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                        0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Look-alikes that are not White_Space.
  const std::vector<char32_t> others = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 'a', 0x3001};
  for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  std::size_t total = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) total += is_white_space(c);
  EXPECT_EQ(total, 25u);
}

TEST(Unicode, Classification) {
  struct Case {
    char32_t c;
    bool alphabetic;
    bool numeric;
    GeneralCategory category;
  };
  const std::vector<Case> cases = {
      {'a', true, false, GeneralCategory::Ll},      {'Z', true, false, GeneralCategory::Lu},
      {'7', false, true, GeneralCategory::Nd},      {'_', false, false, GeneralCategory::Pc},
      {0xE9, true, false, GeneralCategory::Ll},     // é
      {0x4E2D, true, false, GeneralCategory::Lo},   // 中
      {0x0661, false, true, GeneralCategory::Nd},   // Arabic-Indic one
      {0x00B2, false, true, GeneralCategory::No},   // superscript two
      {0x2163, true, true, GeneralCategory::Nl},    // Roman numeral four: both
      {0x0345, true, false, GeneralCategory::Mn},   // Other_Alphabetic combining mark
      {0x0301, false, false, GeneralCategory::Mn},  // combining acute
      {0x1F600, false, false, GeneralCategory::So}, // emoji
      {0x00AD, false, false, GeneralCategory::Cf},  {0xE000, false, false, GeneralCategory::Co},
      {0xD800, false, false, GeneralCategory::Cs},  {0x0378, false, false, GeneralCategory::Cn},
      {0x10FFFF, false, false, GeneralCategory::Cn}, {0x20000, true, false, GeneralCategory::Lo},  // CJK ext B
      {0x1E030, true, false, GeneralCategory::Lm},  // new in Unicode 15
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(t.c));
    EXPECT_EQ(is_alphabetic(t.c), t.alphabetic);
    EXPECT_EQ(is_numeric(t.c), t.numeric);
    EXPECT_EQ(is_alphanumeric(t.c), t.alphabetic || t.numeric);
    EXPECT_EQ(general_category(t.c), t.category) << category_name(general_category(t.c));
  }
  EXPECT_TRUE(is_grapheme_extend(0x0301));
  EXPECT_FALSE(is_grapheme_extend('e'));
  EXPECT_TRUE(is_default_ignorable(0x200B));
  EXPECT_TRUE(is_default_ignorable(0xFE0F));
  EXPECT_FALSE(is_default_ignorable(0xA0));
  EXPECT_TRUE(is_control(0x7F));
  EXPECT_TRUE(is_control(0x9F));
  EXPECT_FALSE(is_control(0xA0));
}

TEST(Unicode, CaseMappings) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  const std::vector<Case> cases = {
      {"Hello", "hello", "HELLO"},
      {"straße", "straße", "STRASSE"},
      {"İ", "i\u0307", "İ"},
      {"ǅ", "ǆ", "Ǆ"},
      {"ΣΑΣ", "σας", "ΣΑΣ"},        // final sigma only at the end of the word
      {"ΣΑΣ ΣΑΣ.", "σας σας.", "ΣΑΣ ΣΑΣ."},
      {"Σ", "σ", "Σ"},              // a lone sigma is not word-final
      {"ﬁ", "ﬁ", "FI"},
      {"ŉ", "ŉ", "ʼN"},
      {"\u0390", "\u0390", "\u0399\u0308\u0301"},
      {"Ⓐ", "ⓐ", "Ⓐ"},
      {"𐐀", "𐐨", "𐐀"},            // outside the BMP
      {"", "", ""},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(to_lower(t.in), t.lower) << t.in;
    EXPECT_EQ(to_upper(t.in), t.upper) << t.in;
  }
  EXPECT_EQ(capitalize_first("plus"), "Plus");
  EXPECT_EQ(capitalize_first("ßa"), "SSa");
  EXPECT_EQ(capitalize_first("éTÉ"), "ÉTÉ");
  EXPECT_EQ(capitalize_first(""), "");
}

TEST(Text, TrimAndSplit) {
  struct Case {
    std::string in;
    std::string trimmed;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {" \t\n\r\v\f", "", {}},
      {"\u00a0 hi \u3000", "hi", {"hi"}},
      {"\u0085a\u2028b\u2029", "a\u2028b", {"a", "b"}},
      {"  a  b\tc\n", "a  b\tc", {"a", "b", "c"}},
      {"\u200bx\u200b", "\u200bx\u200b", {"\u200bx\u200b"}},  // zero-width space is not white space
      {"\u1680\u202f\u205fé", "é", {"é"}},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(trim(t.in), t.trimmed);
    const auto pieces = split_white_space(t.in);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), t.pieces);
    EXPECT_EQ(is_blank(t.in), t.pieces.empty());
  }
  EXPECT_EQ(trim_start(" a "), "a ");
  EXPECT_EQ(trim_end(" a\u00a0"), " a");
  EXPECT_EQ(collapse_white_space(" one\n\ntwo\u00a0 three "), "one two three");
  EXPECT_TRUE(contains_white_space("a\u3000b"));
  EXPECT_FALSE(contains_white_space("a\u200bb"));
}

TEST(Text, CutAtCharBoundary) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // é is 2 bytes, € 3 bytes, 😀 4 bytes.
  const std::vector<Case> cases = {
      {"hello", 10, "hello"}, {"hello", 5, "hello"}, {"hello", 0, ""},
      {"héllo", 1, "h"},      {"héllo", 2, "h"},     {"héllo", 3, "hé"},
      {"€€", 5, "€"},         {"€€", 6, "€€"},       {"a😀", 4, "a"},
      {"a😀", 5, "a😀"},      {"", 3, ""},
  };
  for (const Case& t : cases) EXPECT_EQ(cut_at_char_boundary(t.in, t.limit), t.out) << t.in << " " << t.limit;
  EXPECT_TRUE(is_char_boundary("é", 0));
  EXPECT_FALSE(is_char_boundary("é", 1));
  EXPECT_TRUE(is_char_boundary("é", 2));
  EXPECT_EQ(floor_char_boundary("a😀", 3), 1u);
  EXPECT_EQ(ceil_char_boundary("a😀", 3), 5u);
  EXPECT_EQ(ceil_char_boundary("a😀", 9), 5u);
  // Tails keep at most the limit and never start inside a character.
  EXPECT_EQ(tail_at_char_boundary("hello", 3), "llo");
  EXPECT_EQ(tail_at_char_boundary("hello", 9), "hello");
  EXPECT_EQ(tail_at_char_boundary("a€b", 3), "b");
  EXPECT_EQ(tail_at_char_boundary("a€b", 4), "€b");
  EXPECT_EQ(tail_at_char_boundary("a€b", 0), "");
}

TEST(Text, CountsAndCharSlices) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("abc"), 3u);
  EXPECT_EQ(count_chars("héllo€😀"), 7u);
  EXPECT_EQ(count_chars("e\u0301"), 2u);  // scalars, not graphemes
  EXPECT_EQ(first_chars("héllo", 2), "hé");
  EXPECT_EQ(first_chars("hé", 10), "hé");
  EXPECT_EQ(last_chars("héllo😀", 2), "o😀");
  EXPECT_EQ(last_chars("hé", 0), "");
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_EQ(to_ascii_lower("HeLLo ÄÖ"), "hello ÄÖ");  // only ASCII letters fold
  EXPECT_EQ(to_ascii_upper("straße"), "STRAßE");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equals_ignore_ascii_case("É", "é"));
  EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("Bearer xyz", "bearer "));
  EXPECT_TRUE(ends_with_ignore_ascii_case("photo.PNG", ".png"));
  EXPECT_EQ(find_ignore_ascii_case("Rate LIMIT reached", "limit"), 5u);
  EXPECT_EQ(find_ignore_ascii_case("abc", "abcd"), std::string_view::npos);
  EXPECT_EQ(find_ignore_ascii_case("abc", ""), 0u);
}

TEST(Text, DebugQuote) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"bin/run.sh", "\"bin/run.sh\""},
      {"a\"b\\c'd", "\"a\\\"b\\\\c'd\""},
      {std::string("\t\n\r\0", 4), "\"\\t\\n\\r\\0\""},
      {"\x0b\x1b\x7f", "\"\\u{b}\\u{1b}\\u{7f}\""},
      {"é😀", "\"é😀\""},
      {"\u00a0\u00ad\u200b\ufeff", "\"\\u{a0}\\u{ad}\\u{200b}\\u{feff}\""},
      {"e\u0301", "\"e\\u{301}\""},
      {"\ue000", "\"\\u{e000}\""},
      {"\u0378", "\"\\u{378}\""},
      {"a b", "\"a b\""},
      {"\u2028\u3000\u0085", "\"\\u{2028}\\u{3000}\\u{85}\""},
      {"\u3164\u115f", "\"\\u{3164}\\u{115f}\""},  // default-ignorable letters
      {"\uff9e\uff9f", "\"\uff9e\uff9f\""},
      {"\U000f0000\U0010fffd", "\"\\u{f0000}\\u{10fffd}\""},
      {"\u0600", "\"\\u{600}\""},  // a format character
      {"\xff", "\"\ufffd\""},
  };
  for (const Case& t : cases) EXPECT_EQ(debug_quote(t.in), t.out);
  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_list(std::vector<std::string>{"chats", "a\"b"}), "[\"chats\", \"a\\\"b\"]");
}

TEST(Utf8, LossyDecodingUsesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\uFFFD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"\x80", r},                           // lone continuation
      {"\xC0\xAF", r + r},                   // C0 can never start a sequence
      {"\xE0\x80\xAF", r + r + r},           // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},           // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\xE2\x82", r},                       // truncated three-byte sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x98", r},                   // truncated emoji
      {"\xF0\x9F\x98\x80", "😀"},
      {"a\xFF\xFE" "b", "a" + r + r + "b"},
      // The example of the standard: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(from_utf8_lossy(t.in), t.out);
    EXPECT_EQ(is_valid_utf8(t.in), t.in == t.out);
  }
  EXPECT_EQ(valid_utf8_prefix("ab\xC3"), 2u);
}

TEST(Utf8, EncodeAndUtf16) {
  EXPECT_EQ(utf8_of(0x41), "A");
  EXPECT_EQ(utf8_of(0x20AC), "€");
  EXPECT_EQ(utf8_of(0x1F600), "😀");
  EXPECT_EQ(utf8_of(0xD800), "\uFFFD");
  EXPECT_EQ(utf8_of(0x110000), "\uFFFD");
  EXPECT_EQ(utf16_length("a€😀"), 4u);
  EXPECT_EQ(to_utf16("a€😀"), u"a€😀");
  EXPECT_EQ(from_utf16_lossy(u"a€😀"), "a€😀");
  const char16_t lone[] = {u'a', 0xD83D, u'b', 0xDE00, 0};
  EXPECT_EQ(from_utf16_lossy(lone), "a\uFFFDb\uFFFD");
  std::size_t pos = 1;
  EXPECT_EQ(decode_utf8("a€", pos), 0x20ACu);
  EXPECT_EQ(pos, 4u);
}

}  // namespace
}  // namespace quarn::base
