#include "proto/mention_find.h"

#include <cmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace quarn::proto::internal {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// Characters a canonical mention destination can hold: the file target's
// kept characters and "%", chat ids, digits, hexadecimal and the schemes.
bool is_destination_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == '%' || c == ':';
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct RawSite {
  std::size_t close = 0;       // the "]" before "("
  std::size_t dest_end = 0;    // the ")"
  std::size_t open = kNpos;    // the "[" found for it
};

// Every "](scheme...)" whose destination could be canonical, sorted.
std::vector<RawSite> raw_sites(std::string_view text, std::span<const std::string_view> schemes) {
  std::vector<RawSite> out;
  for (std::string_view scheme : schemes) {
    std::string pattern = "](";
    pattern.append(scheme);
    for (std::size_t at = text.find(pattern); at != kNpos; at = text.find(pattern, at + 1)) {
      std::size_t j = at + pattern.size();
      while (j < text.size() && is_destination_char(text[j])) ++j;
      if (j < text.size() && text[j] == ')') out.push_back(RawSite{at, j, kNpos});
    }
  }
  std::sort(out.begin(), out.end(), [](const RawSite& a, const RawSite& b) { return a.close < b.close; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const RawSite& a, const RawSite& b) { return a.close == b.close; }),
            out.end());
  return out;
}

// Finds for each site the unescaped "[" that could open it: the last one on
// the same line with no unescaped bracket between it and the site's "]".
// Sites whose "]" is escaped get none.
void find_openers(std::string_view text, std::vector<RawSite>& sites) {
  std::size_t backslashes = 0;
  std::size_t last_open = kNpos;
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size() && next < sites.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    bool escaped = backslashes % 2 == 1;
    backslashes = 0;
    if (c == '\n' || c == '\r') {
      last_open = kNpos;
      continue;
    }
    if (escaped) continue;
    if (c == '[') {
      last_open = i;
    } else if (c == ']') {
      while (next < sites.size() && sites[next].close < i) ++next;
      if (next < sites.size() && sites[next].close == i) sites[next++].open = last_open;
      last_open = kNpos;
    }
  }
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Marker prefixes are derived from the text itself so that no text can
// predict and forge them.
std::string marker_prefix(std::uint64_t seed) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string p;
  std::uint64_t h = splitmix(seed);
  for (int k = 0; k < 8; ++k) {
    p.push_back(kLetters[h % kLetters.size()]);
    h /= kLetters.size();
  }
  return p;
}

std::string base36(std::size_t value) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out(6, '0');
  for (std::size_t k = 6; k-- > 0;) {
    out[k] = kDigits[value % 36];
    value /= 36;
  }
  return out;
}

std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != kNpos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

struct Marked {
  std::string probe;
  std::vector<std::string> destination_markers;  // per site, the marked destination
  std::vector<std::string> opener_markers;       // per site, the text inserted after "["
};

// The text with each site's destination letters and digits overwritten by a
// unique marker (other characters and the length kept) and a unique marker
// of letters, digits and a final "." inserted after its "[". Both changes
// leave the Markdown structure as it was: letters and digits take part in no
// construct, and the "." keeps the flanking of delimiters at the label start
// as the "[" gave it.
std::optional<Marked> mark_sites(std::string_view text, const std::vector<LinkSite>& sites) {
  std::uint64_t seed = fnv1a(text);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string prefix = marker_prefix(seed + static_cast<std::uint64_t>(attempt));
    if (text.find(prefix) != kNpos) continue;
    Marked m;
    m.probe.reserve(text.size() + sites.size() * 16);
    std::size_t copied = 0;
    bool fits = true;
    for (std::size_t j = 0; j < sites.size() && fits; ++j) {
      const LinkSite& site = sites[j];
      std::string id = base36(j);
      m.opener_markers.push_back(prefix + "s" + id + ".");
      std::string fill = prefix + "d" + id;
      std::size_t dest_start = site.range.end - 1 - site.destination.size();
      m.probe.append(text.substr(copied, site.range.start + 1 - copied));
      m.probe.append(m.opener_markers.back());
      m.probe.append(text.substr(site.range.start + 1, dest_start - site.range.start - 1));
      std::string dest(site.destination);
      std::size_t used = 0;
      for (char& c : dest) {
        if (!is_ascii_alnum(c)) continue;
        c = used < fill.size() ? fill[used] : 'x';
        ++used;
      }
      // Every scheme starts with eight letters and a "-", so the prefix
      // stands in one piece; the id needs the letters after it.
      if (used < fill.size()) fits = false;
      m.probe.append(dest);
      m.destination_markers.push_back(std::move(dest));
      copied = dest_start + site.destination.size();
    }
    if (!fits) return std::nullopt;
    m.probe.append(text.substr(copied));
    if (count_occurrences(m.probe, prefix) != 2 * sites.size()) continue;
    return m;
  }
  return std::nullopt;
}

struct ParsedLink {
  bool in_image = false;
  std::string url;
  std::string label_text;
};

struct Walk {
  std::vector<int> shape;  // every non-text event: its kind and direction
  std::vector<ParsedLink> links;
};

struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

Walk walk(std::string_view text) {
  Walk w;
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT));
  if (!doc) return w;
  std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(doc.get()));
  int image_depth = 0;
  struct Open {
    std::size_t index;
    int image_depth;
  };
  std::vector<Open> open;
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(it.get());
    cmark_node_type type = cmark_node_get_type(node);
    bool enter = ev == CMARK_EVENT_ENTER;
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
      if (type == CMARK_NODE_CODE) w.shape.push_back(static_cast<int>(type) * 2);
      if (!open.empty() && open.back().image_depth == image_depth) {
        const char* lit = cmark_node_get_literal(node);
        if (lit) w.links[open.back().index].label_text.append(lit);
      }
      continue;
    }
    w.shape.push_back(static_cast<int>(type) * 2 + (enter ? 1 : 0));
    if (type == CMARK_NODE_IMAGE) {
      image_depth += enter ? 1 : -1;
    } else if (type == CMARK_NODE_LINK) {
      if (enter) {
        const char* url = cmark_node_get_url(node);
        w.links.push_back(ParsedLink{image_depth > 0, url ? url : "", {}});
        open.push_back(Open{w.links.size() - 1, image_depth});
      } else if (!open.empty()) {
        open.pop_back();
      }
    }
  }
  return w;
}

}  // namespace

std::vector<LinkSite> find_link_sites(std::string_view text, std::span<const std::string_view> schemes,
                                      const SitePrefilter& prefilter) {
  std::vector<RawSite> raw = raw_sites(text, schemes);
  if (raw.empty()) return {};
  find_openers(text, raw);

  std::vector<LinkSite> candidates;
  for (const RawSite& r : raw) {
    if (r.open == kNpos) continue;
    LinkSite site;
    site.range = ByteRange{r.open, r.dest_end + 1};
    site.source = text.substr(site.range.start, site.range.size());
    site.label = text.substr(r.open + 1, r.close - r.open - 1);
    site.destination = text.substr(r.close + 2, r.dest_end - r.close - 2);
    if (prefilter(site)) candidates.push_back(std::move(site));
  }
  if (candidates.empty()) return {};

  std::optional<Marked> marked = mark_sites(text, candidates);
  if (!marked) return {};
  Walk original = walk(text);
  Walk probe = walk(marked->probe);
  // The markers must not have changed the structure; if they somehow did,
  // nothing is trusted.
  if (original.shape != probe.shape || original.links.size() != probe.links.size()) return {};

  std::unordered_map<std::string_view, std::size_t> by_marker;
  for (std::size_t j = 0; j < candidates.size(); ++j) by_marker.emplace(marked->destination_markers[j], j);

  std::vector<bool> confirmed(candidates.size(), false);
  for (std::size_t i = 0; i < probe.links.size(); ++i) {
    const ParsedLink& link = probe.links[i];
    if (link.in_image) continue;
    auto hit = by_marker.find(link.url);
    if (hit == by_marker.end()) continue;
    std::size_t j = hit->second;
    if (confirmed[j] || !link.label_text.starts_with(marked->opener_markers[j])) continue;
    confirmed[j] = true;
    candidates[j].label_text = std::move(original.links[i].label_text);
  }

  std::vector<LinkSite> out;
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    if (confirmed[j]) out.push_back(std::move(candidates[j]));
  }
  return out;
}

bool is_written_as(const LinkSite& site, std::string_view canonical) {
  if (site.source == canonical) return true;
  // Writers may leave the backslash off an escaped backtick.
  std::string bare;
  bare.reserve(canonical.size());
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    if (canonical[i] == '\\' && i + 1 < canonical.size() && canonical[i + 1] == '`') continue;
    bare.push_back(canonical[i]);
  }
  return site.source == bare;
}

std::string replace_ranges(std::string_view text, std::span<const RangeReplacement> replacements) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const RangeReplacement& r : replacements) {
    if (r.range.start < copied || r.range.end > text.size() || r.range.start > r.range.end) continue;
    out.append(text.substr(copied, r.range.start - copied));
    out.append(r.text);
    copied = r.range.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace quarn::proto::internal
