// Quoted paths in plugin refusal texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/plugins/fill_rel.h"

namespace quarn::engine::plugins::install {
namespace {

constexpr std::string_view kBadFile = "bad_file: It has a file Mirravel won't write ({rel})";

TEST(FillRelTest, PathsAreQuotedWithEscapes) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"bin/run.sh", R"("bin/run.sh")"},
      {"", R"("")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {std::string("t\tn\nr\r0\0", 8), R"("t\tn\nr\r0\0")"},
      {"\x0b\x1b\x7f", R"("\u{b}\u{1b}\u{7f}")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},              // é and 😀 as they are
      {"e\xcc\x81", R"("e\u{301}")"},                                            // a combining mark after its letter
      {"\xc2\xa0\xc2\xad\xe2\x80\x8b\xef\xbb\xbf", R"("\u{a0}\u{ad}\u{200b}\u{feff}")"},
      {"\xc2\x85\xe2\x80\xa8\xe3\x80\x80", R"("\u{85}\u{2028}\u{3000}")"},      // white space
      {"\xee\x80\x80\xf3\xb0\x80\x80", R"("\u{e000}\u{f0000}")"},                // private use
      {"\xef\xbf\xbe\xcd\xb8", R"("\u{fffe}\u{378}")"},                          // unassigned
      {"\xef\xbe\x9e\xef\xbe\x9f", "\"\xef\xbe\x9e\xef\xbe\x9f\""},              // U+FF9E, U+FF9F stay
      {"\xe2\x80\xae", R"("\u{202e}")"},                                         // format (bidi override)
      {"{rel}", R"("{rel}")"},                                                   // never scanned again
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fill_rel("<{rel}>", c.path), "<" + c.quoted + ">") << c.path;
  }
}

TEST(FillRelTest, TemplatesAroundThePlaceholder) {
  EXPECT_EQ(fill_rel(kBadFile, "bin/run.sh"), "bad_file: It has a file Mirravel won't write (\"bin/run.sh\")");
  EXPECT_EQ(fill_rel("{rel} and {rel}", "x"), R"("x" and "x")");
  EXPECT_EQ(fill_rel("{rel}{rel}", "{rel}"), R"("{rel}""{rel}")");
  EXPECT_EQ(fill_rel("no placeholder", "x"), "no placeholder");
  EXPECT_EQ(fill_rel("only {rel", "x"), "only {rel");
  EXPECT_EQ(fill_rel("", "x"), "");
}

}  // namespace
}  // namespace quarn::engine::plugins::install
