#include "doc/tool_output.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "doc/internal/myers.h"
#include "proto/redact.h"

namespace quarn::doc {

namespace {

constexpr std::size_t kSummaryChars = 160;
constexpr std::string_view kEllipsis = "\u2026";

// Lines split at line feeds; a line feed at the very end adds no empty line.
// A carriage return ending a line is dropped when `strip_cr`.
std::vector<std::string_view> split_lines(std::string_view text, bool strip_cr) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (strip_cr && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Lines that keep their break: "\n", "\r\n" or a lone "\r"; a last piece
// without a break is a line too.
std::vector<std::string_view> split_lines_keep_breaks(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i + 1 - start));
      start = ++i;
    } else if (text[i] == '\r') {
      std::size_t end = (i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1;
      lines.push_back(text.substr(start, end - start));
      start = i = end;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

std::optional<OutputEnd> command_output_end(std::string_view command, std::string_view output,
                                            std::uint64_t max_lines, std::uint64_t max_bytes) {
  if (base::is_blank(output)) return std::nullopt;
  if (proto::command_prints_secrets(command)) {
    return OutputEnd{std::string(kSecretOutputNotice), output.size(), 1, false};
  }
  std::string redacted = proto::redact_command_output(output);
  std::string_view t = base::trim_end(redacted);
  if (base::is_blank(t)) return std::nullopt;

  const std::uint64_t lines = 1 + static_cast<std::uint64_t>(std::count(t.begin(), t.end(), '\n'));

  std::size_t start = 0;
  if (max_lines > 0) {
    std::uint64_t seen = 0;
    for (std::size_t i = t.size(); i-- > 0;) {
      if (t[i] != '\n') continue;
      if (++seen == max_lines) {
        start = i + 1;
        break;
      }
    }
  }
  if (t.size() - start > max_bytes) {
    start = base::ceil_char_boundary(t, t.size() - static_cast<std::size_t>(max_bytes));
    if (std::size_t nl = t.find('\n', start); nl != std::string_view::npos) start = nl + 1;
  }
  return OutputEnd{std::string(t.substr(start)), output.size(), lines, start != 0};
}

std::optional<std::string> summarize_tool_output(std::string_view output) {
  std::string joined;
  bool first = true;
  for (std::string_view line : split_lines(output, true)) {
    if (base::trim_start(line).starts_with("```")) continue;
    if (!first) joined.push_back('\n');
    joined.append(line);
    first = false;
  }
  std::string_view text = base::trim(joined);
  if (text.empty()) return std::nullopt;
  if (base::count_chars(text) <= kSummaryChars) return std::string(text);
  for (std::string_view line : split_lines(text, false)) {
    if (base::is_blank(line)) continue;
    std::string out(base::first_chars(base::trim_end(line), kSummaryChars));
    out.append(kEllipsis);
    return out;
  }
  return std::nullopt;  // unreachable: the text is not blank
}

std::size_t common_line_count(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Lines become small integers so the search compares numbers.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto intern = [&](std::string_view s) {
    return ids.emplace(s, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  std::vector<std::uint32_t> x, y;
  x.reserve(a.size());
  y.reserve(b.size());
  for (std::string_view line : a) x.push_back(intern(line));
  for (std::string_view line : b) y.push_back(intern(line));
  // Every line of `a` a shortest edit does not delete is common to both.
  const auto ops = internal::shortest_edit(std::span<const std::uint32_t>(x), std::span<const std::uint32_t>(y));
  return a.size() - static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), [](const auto& op) { return !op.insert; }));
}

ToolDiffStat diff_stat(const proto::ToolDiff& diff) {
  ToolDiffStat stat;
  stat.path = diff.path;
  if (!diff.old_text) {
    stat.additions = split_lines(diff.new_text, false).size();
    return stat;
  }
  auto old_lines = split_lines_keep_breaks(*diff.old_text);
  auto new_lines = split_lines_keep_breaks(diff.new_text);
  const std::size_t lcs = common_line_count(old_lines, new_lines);
  stat.additions = new_lines.size() - lcs;
  stat.deletions = old_lines.size() - lcs;
  return stat;
}

}  // namespace quarn::doc
