#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/chat_mention.h"
#include "proto/mention_attachment.h"
#include "proto/mention_file.h"
#include "proto/mention_link.h"

namespace quarn::proto {
namespace {

std::string src(std::string_view text, ByteRange r) { return std::string(text.substr(r.start, r.size())); }

TEST(MentionLabel, EscapeAndStrictUnescape) {
  EXPECT_EQ(escape_link_label(R"(a\b[c]`d(e)*_)"), R"(a\\b\[c\]\`d(e)*_)");
  EXPECT_EQ(unescape_link_label(R"(a\\b\[c\]\`d(e)*_)"), std::optional<std::string>(R"(a\b[c]`d(e)*_)"));

  struct Case {
    std::string label;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain é", "plain é"},
      {R"(a\[1\])", "a[1]"},
      {R"(\a)", std::nullopt},
      {"a\\", std::nullopt},
      {"a[1]", std::nullopt},
      {"a]", std::nullopt},
      {"a`b", std::nullopt},
      {"tab\there", std::nullopt},
      {"del\x7f", std::nullopt},
      {"c1\xc2\x85", std::nullopt},  // U+0085
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_link_label(c.label), c.want) << c.label;
}

TEST(FileMention, Builders) {
  EXPECT_EQ(local_file_link("docs/My File.md", false), "[My File.md](mirravel-light-file:docs/My%20File.md)");
  EXPECT_EQ(local_file_link("src/", true), "[src](mirravel-light-file:src/)");
  EXPECT_EQ(local_file_link("src", true), "[src](mirravel-light-file:src/)");
  EXPECT_EQ(local_file_link("src/", false), "[src](mirravel-light-file:src)");
  EXPECT_EQ(local_file_link("x/a[1]", false), "[a\\[1\\]](mirravel-light-file:x/a%5B1%5D)");
  EXPECT_EQ(local_file_link("a`b", false), "[a\\`b](mirravel-light-file:a%60b)");
  EXPECT_EQ(file_link_target("a b:%#?()é~-._/"), "a%20b%3A%25%23%3F%28%29%C3%A9~-._/");
}

TEST(FileMention, SafePaths) {
  for (std::string_view bad : {"/etc/hosts", "../x", "a/./b", "a//b", "a/", "", "a\\b", "a\nb", "./a", "a/..",
                               "x\xc2\x9f"}) {
    EXPECT_FALSE(local_path_is_safe(bad)) << bad;
  }
  for (std::string_view good : {"...", ".env", "a/b.c", "src/main.rs", "é/ü"}) {
    EXPECT_TRUE(local_path_is_safe(good)) << good;
  }
}

TEST(FileMention, RecognisesCanonicalLinks) {
  std::string text = "Open [main.rs](mirravel-light-file:src/main.rs) and [src](mirravel-light-file:src/).";
  auto links = file_mention_links(text);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].name, "main.rs");
  EXPECT_EQ(links[0].path, "src/main.rs");
  EXPECT_FALSE(links[0].is_dir);
  EXPECT_EQ(src(text, links[0].range), "[main.rs](mirravel-light-file:src/main.rs)");
  EXPECT_EQ(links[1].name, "src");
  EXPECT_EQ(links[1].path, "src");
  EXPECT_TRUE(links[1].is_dir);
  EXPECT_EQ(file_mention_prompt(text), "Open [main.rs](src/main.rs) and [src](src/).");
  EXPECT_EQ(file_mention_prompt("[My File.md](mirravel-light-file:docs/My%20File.md)"),
            "[My File.md](docs/My%20File.md)");
}

// Texts in which nothing is a file mention: each comes back unchanged.
TEST(FileMention, LeavesOtherLinksAlone) {
  const std::string_view cases[] = {
      "no scheme here",
      "`[a](mirravel-light-file:a)` in a code span",
      "``[a](mirravel-light-file:a)`` in a double code span",
      "```\n[a](mirravel-light-file:a)\n```\n",
      "    [a](mirravel-light-file:a) indented code",
      "~~~md\n[a](mirravel-light-file:a)\n~~~",
      "![see [a](mirravel-light-file:a)](pic.png)",
      "![a](mirravel-light-file:a)",
      "<mirravel-light-file:a>",
      "[a][r]\n\n[r]: mirravel-light-file:a",
      "[a]\n\n[a]: mirravel-light-file:a",
      "[a](mirravel-light-file:a \"title\")",
      "[a]( mirravel-light-file:a)",
      "[a](<mirravel-light-file:a>)",
      "\\[a](mirravel-light-file:a)",
      "[a\\](mirravel-light-file:a)",
      "[a](mirravel-light-file:%3a)",
      "[A](mirravel-light-file:%41)",
      "[a](mirravel-light-file:a%2)",
      "[a](mirravel-light-file:a%zz)",
      "[x](mirravel-light-file:%FF)",
      "[hosts](mirravel-light-file:/etc/hosts)",
      "[x](mirravel-light-file:../x)",
      "[b](mirravel-light-file:a//b)",
      "[b](mirravel-light-file:a/b//)",
      "[wrong](mirravel-light-file:a)",
      "[a[1]](mirravel-light-file:a%5B1%5D)",
      "[*a*](mirravel-light-file:*a*)",
      "<div>\n[a](mirravel-light-file:a)\n</div>",
      "<span title=\"[a](mirravel-light-file:a)\">x</span>",
      "<!-- [a](mirravel-light-file:a) -->",
      "[a](mirravel-light-file:a",
  };
  for (std::string_view text : cases) {
    EXPECT_TRUE(file_mention_links(text).empty()) << text;
    EXPECT_EQ(file_mention_prompt(text), text);
  }
}

TEST(FileMention, BacktickLabels) {
  // The escaped form and the bare-backtick form both count.
  EXPECT_EQ(file_mention_links("[a\\`b](mirravel-light-file:a%60b)").size(), 1u);
  EXPECT_EQ(file_mention_links("[a`b](mirravel-light-file:a%60b)").size(), 1u);
  EXPECT_EQ(file_mention_prompt("[a`b](mirravel-light-file:a%60b)"), "[a\\`b](a%60b)");
  // A bare backtick that opens a code span reaching past the link hides it.
  EXPECT_TRUE(file_mention_links("[a`b](mirravel-light-file:a%60b) and `x`").empty());
  // A code span opened before the link and closed by the label's backtick
  // swallows its "[": no mention, even when an earlier "[" makes a link.
  EXPECT_TRUE(file_mention_links("[ `x[`a](mirravel-light-file:%60a)").empty());
  EXPECT_TRUE(file_mention_links("[ `x[\\`a](mirravel-light-file:%60a)").empty());
  // Raw HTML that ends inside the label swallows its "[" the same way.
  EXPECT_TRUE(file_mention_links("[<a b='['>](mirravel-light-file:%27%3E)").empty());
  EXPECT_TRUE(file_mention_links("[x <a b='['>](mirravel-light-file:%27%3E)").empty());
  EXPECT_EQ(file_mention_links("<a b='c'> ['>](mirravel-light-file:%27%3E)").size(), 1u);
}

// Ranges must be exact wherever the link stands, including places where the
// parser's own positions drift.
TEST(FileMention, ExactRangesInEveryBlock) {
  const std::string link = "[a.md](mirravel-light-file:d/a.md)";
  const std::string cases[] = {
      "x " + link,
      "line one\n  line two " + link,
      "> quote\n> more " + link,
      "> quote\nlazy " + link,
      "- item\n  cont " + link,
      "1. item\n\n   para " + link,
      "  para\n\tx " + link,
      "a `code\nspan` b " + link,
      "c [c](d \"ti\ntle\") x " + link,
      "q <span\nx=\"1\"> " + link,
      "hard\\\nbreak " + link,
      "hard  \nbreak " + link,
      "[r]: /u\nfoo " + link,
      "# heading " + link,
      "Setext " + link + "\n===",
      "x\r\ny " + link + "\r\n",
      "x\ry " + link,
      std::string("nul \0 x ", 8) + link,
      "\xef\xbb\xbf" + link,
      "| a | b |\n|---|---|\n| " + link + " | c |",
      "[outer " + link,
      "[" + link + "](y)",
      "*em " + link + "*",
      link + link,
  };
  for (const std::string& text : cases) {
    auto links = file_mention_links(text);
    ASSERT_EQ(links.size(), text == link + link ? 2u : 1u) << text;
    for (const auto& l : links) EXPECT_EQ(src(text, l.range), link) << text;
    std::string prompt = file_mention_prompt(text);
    std::string want = text;
    for (auto it = links.rbegin(); it != links.rend(); ++it) want.replace(it->range.start, it->range.size(), "[a.md](d/a.md)");
    EXPECT_EQ(prompt, want) << text;
  }
}

// The canonical-text rule looks at the source only: markup in a canonical
// label does not stop a link from being a mention.
TEST(FileMention, MarkupInCanonicalLabels) {
  for (std::string_view path : {"*a*", "_a_", "&amp;", "<b>", "x/**y**", "a_b_"}) {
    std::string link = local_file_link(path, false);
    auto links = file_mention_links("see " + link + " _here_");
    ASSERT_EQ(links.size(), 1u) << link;
    EXPECT_EQ(links[0].path, path);
    EXPECT_EQ(links[0].range, (ByteRange{4, 4 + link.size()}));
  }
}

TEST(FileMention, CopyInCodeSpanBeforeRealLink) {
  std::string text = "`[a](mirravel-light-file:a)` then [a](mirravel-light-file:a)";
  auto links = file_mention_links(text);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].range.start, text.rfind("[a]"));
  EXPECT_EQ(file_mention_prompt(text), "`[a](mirravel-light-file:a)` then [a](a)");
}

TEST(AttachmentMention, BuildersAndPrompt) {
  EXPECT_EQ(attachment_mention_link(1, "Q3 report.pdf"), "[Q3 report.pdf](mirravel-light-attachment:1)");
  EXPECT_EQ(attachment_mention_link(3, "a[1]"), "[a\\[1\\]](mirravel-light-attachment:3)");
  EXPECT_EQ(attachment_mention_link(2, std::nullopt), "[Image 2](mirravel-light-image:2)");

  struct Case {
    std::string text;
    std::string prompt;
  };
  const Case cases[] = {
      {"[Image 2](mirravel-light-image:2)", "Image 2"},
      {"[Image 2](mirravel-light-image:02)", "[Image 2](mirravel-light-image:02)"},
      {"[Photo](mirravel-light-image:2)", "[Photo](mirravel-light-image:2)"},
      {"[Image 0](mirravel-light-image:0)", "[Image 0](mirravel-light-image:0)"},
      {"[Image 4294967296](mirravel-light-image:4294967296)", "[Image 4294967296](mirravel-light-image:4294967296)"},
      {"[Image 4294967295](mirravel-light-image:4294967295)", "Image 4294967295"},
      {"see [Q3 report.pdf](mirravel-light-attachment:1).", "see Q3 report.pdf."},
      {"[a\\[1\\]](mirravel-light-attachment:3)", "a[1]"},
      {"[&amp; *b*](mirravel-light-attachment:3)", "&amp; *b*"},
      {"[](mirravel-light-attachment:3)", "[](mirravel-light-attachment:3)"},
      {"[a[1]](mirravel-light-attachment:3)", "[a[1]](mirravel-light-attachment:3)"},
      {"[a\\b](mirravel-light-attachment:3)", "[a\\b](mirravel-light-attachment:3)"},
      {"[a](mirravel-light-attachment:03)", "[a](mirravel-light-attachment:03)"},
      {"[a](mirravel-light-attachment:)", "[a](mirravel-light-attachment:)"},
      {"`[a](mirravel-light-attachment:1)`", "`[a](mirravel-light-attachment:1)`"},
      {"[a](mirravel-light-attachment:1) [Image 2](mirravel-light-image:2)", "a Image 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_mention_prompt(c.text), c.prompt) << c.text;

  auto links = attachment_mention_links("x [Image 7](mirravel-light-image:7) [n](mirravel-light-attachment:4)");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], (AttachmentMentionLink{"Image 7", {2, 35}, 7, true}));
  EXPECT_EQ(links[1], (AttachmentMentionLink{"n", {36, 68}, 4, false}));
}

TEST(ChatMention, Builder) {
  EXPECT_EQ(chat_mention_link("abc_DEF-1", "  Fix   login\npage "), "[Fix login page](mirravel-light-chat:abc_DEF-1)");
  EXPECT_EQ(chat_mention_link("c1", ""), "[Untitled chat](mirravel-light-chat:c1)");
  EXPECT_EQ(chat_mention_link("c1", " \t\n\xe3\x80\x80"), "[Untitled chat](mirravel-light-chat:c1)");
  EXPECT_EQ(chat_mention_link("c1", "x[1]"), "[x\\[1\\]](mirravel-light-chat:c1)");
  EXPECT_EQ(chat_mention_link(std::string(128, 'a'), "t"), "[t](mirravel-light-chat:" + std::string(128, 'a') + ")");
  for (std::string_view bad : {std::string_view(""), std::string_view("a.b"), std::string_view("a/b"),
                               std::string_view("a b"), std::string_view("ü")}) {
    EXPECT_EQ(chat_mention_link(bad, "t"), std::nullopt) << bad;
  }
  EXPECT_EQ(chat_mention_link(std::string(129, 'a'), "t"), std::nullopt);
}

TEST(ChatMention, Prompt) {
  EXPECT_EQ(chat_mention_prompt("See [Fix login page](mirravel-light-chat:c1) first"),
            "See the Mirravel chat \"Fix login page\" (chat id c1; read it with the Mirravel read_chat tool) first");

  auto links = chat_mention_links("[x\\[1\\]](mirravel-light-chat:c1)");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0], (ChatMentionLink{"x[1]", "c1", {0, 32}}));

  links = chat_mention_links("[\\`x\\`](mirravel-light-chat:c1)");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].title, "`x`");

  links = chat_mention_links("[Untitled chat](mirravel-light-chat:c1)");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].title, "Untitled chat");

  const std::string_view unchanged[] = {
      "[Fix  login page](mirravel-light-chat:c1)",
      "[](mirravel-light-chat:c1)",
      "[ Fix](mirravel-light-chat:c1)",
      "[Fix *login* page](mirravel-light-chat:c1)",
      "[`x`](mirravel-light-chat:c1)",
      "[&amp;](mirravel-light-chat:c1)",
      "[x](mirravel-light-chat:a.b)",
      "![see [x](mirravel-light-chat:c1)](p.png)",
      "`[x](mirravel-light-chat:c1)`",
      "no link here",
  };
  for (std::string_view text : unchanged) {
    EXPECT_TRUE(chat_mention_links(text).empty()) << text;
    EXPECT_EQ(chat_mention_prompt(text), text);
  }
}

}  // namespace
}  // namespace quarn::proto
