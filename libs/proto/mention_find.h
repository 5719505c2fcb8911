// Finding mention links in message text (used by the mention modules of this
// library only).
//
// The text is parsed as CommonMark with no extensions. A site is an inline
// link outside every image description whose destination begins with one of
// the given schemes; its range runs from its "[" to its closing ")". Only
// links whose destination is written plainly (no escapes, spaces, brackets or
// angle brackets) and whose label holds no bare bracket can be sites, which
// covers every canonical mention link.
//
// The parser's own line and column positions of inline nodes are not exact
// (multi-line code spans, raw HTML and titles, hard breaks, stripped
// reference definitions and container prefixes all shift them), so ranges are
// found in the source text and then confirmed by a second parse in which each
// candidate's destination and opening bracket carry unique markers: a
// candidate counts only when the parser reports a link with exactly its
// marked destination whose label begins right after its marked "[".
//
// Pure functions, safe from any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/mention_link.h"

namespace quarn::proto::internal {

// One inline link found in message text.
struct LinkSite {
  ByteRange range;               // from "[" to the closing ")", exclusive end
  std::string_view source;       // the text of `range`
  std::string_view label;        // raw label, between "[" and "]("
  std::string_view destination;  // between "](" and ")", scheme included
  // Contents of the text and inline code nodes of the label, outside nested
  // images, as the parser read them. Filled only for confirmed sites.
  std::string label_text;
};

// Decides from the source alone whether a candidate could be a mention; the
// candidate is then confirmed with the parser. `label_text` is still empty.
using SitePrefilter = std::function<bool(const LinkSite&)>;

// The confirmed sites, in text order. Nothing is parsed when no scheme text
// occurs or no candidate passes `prefilter`.
[[nodiscard]] std::vector<LinkSite> find_link_sites(std::string_view text,
                                                    std::span<const std::string_view> schemes,
                                                    const SitePrefilter& prefilter);

// True when the site's source is `canonical`, or `canonical` with each
// backslash-backtick pair written as a bare backtick.
[[nodiscard]] bool is_written_as(const LinkSite& site, std::string_view canonical);

// A replacement of one range of the text.
struct RangeReplacement {
  ByteRange range;
  std::string text;
};

// `text` with each range (sorted, not overlapping) replaced; everything else
// copied unchanged.
[[nodiscard]] std::string replace_ranges(std::string_view text,
                                         std::span<const RangeReplacement> replacements);

}  // namespace quarn::proto::internal
