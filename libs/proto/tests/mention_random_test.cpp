// Random Markdown built from the pieces that trip link finders up, checked
// against a count taken straight from the parser's tree.
#include <cmark.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "proto/mention_file.h"

namespace quarn::proto {
namespace {

// Links outside images whose destination is a file link to N and whose
// label is nothing but the text N.
std::size_t parser_count(const std::string& text) {
  cmark_node* doc = cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT);
  cmark_iter* it = cmark_iter_new(doc);
  int image_depth = 0;
  std::size_t count = 0;
  bool open = false;
  std::string label;
  std::string url;
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(it);
    cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_IMAGE) {
      image_depth += ev == CMARK_EVENT_ENTER ? 1 : -1;
    } else if (type == CMARK_NODE_LINK) {
      if (ev == CMARK_EVENT_ENTER) {
        open = image_depth == 0;
        label.clear();
        url = cmark_node_get_url(node);
      } else if (open) {
        open = false;
        if (url == std::string(kFileScheme) + label) ++count;
      }
    } else if (open) {
      label += type == CMARK_NODE_TEXT ? cmark_node_get_literal(node) : "\x01";
    }
  }
  cmark_iter_free(it);
  cmark_node_free(doc);
  return count;
}

TEST(MentionRandom, FinderAgreesWithParserTree) {
  const std::vector<std::string> pieces = {
      "[", "]", "(", ")", "`", "``", "\\", "!", "\n", " ", "    ", "> ", "- ", "1. ", "# ", "\t", "x", "yy",
      "[a](mirravel-light-file:a)", "[bb](mirravel-light-file:bb)", "\n\n", "```\n", "~~~\n", "[r]: ", "\"",
      "===\n", "\r\n", "a\\\n", "  \n", "<x:", ">", "<", "mirravel-light-file:a"};
  std::mt19937 rng(20240611);
  std::size_t found = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    auto links = file_mention_links(text);
    std::size_t last_end = 0;
    for (const auto& link : links) {
      ASSERT_GE(link.range.start, last_end) << text;
      ASSERT_EQ(text.substr(link.range.start, link.range.size()), local_file_link(link.path, link.is_dir)) << text;
      last_end = link.range.end;
    }
    ASSERT_EQ(links.size(), parser_count(text)) << text;
    found += links.size();
  }
  EXPECT_GT(found, 1000u);
}

}  // namespace
}  // namespace quarn::proto
