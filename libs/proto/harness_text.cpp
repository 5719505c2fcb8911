#include "proto/harness_text.h"

#include <array>

#include "base/unicode.h"
#include "proto/internal/text.h"

namespace quarn::proto {

std::optional<ReasoningLevel> variant_reasoning_level(std::string_view name) {
  if (name == "minimal") return ReasoningLevel::kMinimal;
  if (name == "low") return ReasoningLevel::kLow;
  if (name == "medium") return ReasoningLevel::kMedium;
  if (name == "high") return ReasoningLevel::kHigh;
  if (name == "xhigh" || name == "x-high") return ReasoningLevel::kXhigh;
  if (name == "max") return ReasoningLevel::kMax;
  return std::nullopt;
}

std::optional<MarkerMatch> earliest_marker(std::string_view text, std::size_t start,
                                           std::span<const std::string_view> markers,
                                           std::optional<MarkerMatch> best) {
  if (start > text.size()) return best;
  for (auto marker : markers) {
    std::size_t p = text.find(marker, start);
    if (p != std::string_view::npos && (!best || p < best->position)) best = MarkerMatch{p, marker};
  }
  return best;
}

void append_scratch_name_part(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    internal::decode_utf8(text, i, len);
    unsigned char c = static_cast<unsigned char>(text[i]);
    out.push_back(len == 1 && internal::is_ascii_alnum(c) ? static_cast<char>(c) : '-');
    i += len;
  }
}

namespace {

struct SecretPattern {
  std::string_view text;
  bool value_follows;   // the value starts after the pattern, else at it
  bool needs_boundary;  // only at the start of a word
};

constexpr std::array<SecretPattern, 6> kSecretPatterns = {{
    {"bearer ", true, true},
    {"basic ", true, true},
    {"sk-", false, true},
    {"ghp_", false, true},
    {"xox", false, true},
    {"api_key=", true, false},
}};

// A pattern inside a longer word ("task-runner", "nonbasic") is no marker: a
// word starts after any character that is not a letter or digit of any script
// (a space, punctuation, an arrow, ...).
bool at_word_start(std::string_view lower, std::size_t pos) {
  if (pos == 0) return true;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(lower[start]) & 0xC0) == 0x80) --start;
  std::size_t len;
  char32_t c = internal::decode_utf8(lower, start, len);
  // A broken sequence that does not end right before the pattern reads as U+FFFD.
  if (start + len != pos) return true;
  return !base::is_alphanumeric(c);
}

std::size_t find_pattern(std::string_view lower, const SecretPattern& p, std::size_t from) {
  while (true) {
    std::size_t pos = lower.find(p.text, from);
    if (pos == std::string_view::npos || !p.needs_boundary || at_word_start(lower, pos)) return pos;
    from = pos + 1;
  }
}

bool ends_value(char32_t c) {
  return internal::is_unicode_space(c) || c == '"' || c == '&' || c == '\'' || c == ',' || c == ';' ||
         c == '<' || c == '>';
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string lower = internal::ascii_lower(text);
  std::string out;
  std::size_t copy = 0;
  while (true) {
    std::size_t best = std::string::npos;
    const SecretPattern* pattern = nullptr;
    for (const auto& p : kSecretPatterns) {
      std::size_t pos = find_pattern(lower, p, copy);
      if (pos < best) {
        best = pos;
        pattern = &p;
      }
    }
    if (pattern == nullptr) break;
    std::size_t pattern_end = best + pattern->text.size();
    std::size_t start = pattern->value_follows ? pattern_end : best;
    while (start < text.size()) {
      std::size_t len;
      char32_t c = internal::decode_utf8(text, start, len);
      if (!internal::is_unicode_space(c) && c != '"' && c != '\'') break;
      start += len;
    }
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t len;
      char32_t c = internal::decode_utf8(text, end, len);
      if (ends_value(c)) break;
      end += len;
    }
    out.append(text.substr(copy, start - copy));
    out.append("[REDACTED]");
    copy = std::max(end, pattern_end);
  }
  out.append(text.substr(copy));
  return out;
}

}  // namespace quarn::proto
