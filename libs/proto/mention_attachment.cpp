#include "proto/mention_attachment.h"

#include "proto/mention_find.h"

namespace quarn::proto {
namespace {

std::optional<std::uint32_t> read_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<AttachmentMentionLink> read_mention_attachment_site(const internal::LinkSite& site) {
  bool is_image = site.destination.starts_with(kImageScheme);
  std::string_view scheme = is_image ? kImageScheme : kAttachmentScheme;
  if (!is_image && !site.destination.starts_with(kAttachmentScheme)) return std::nullopt;
  std::string_view payload = site.destination.substr(scheme.size());
  auto index = read_number(payload);
  // The number must be written as the builder writes it: no leading zeros.
  if (!index || std::to_string(*index) != payload) return std::nullopt;
  AttachmentMentionLink link;
  link.range = site.range;
  link.index = *index;
  link.is_image = is_image;
  if (is_image) {
    if (site.source != attachment_mention_link(*index, std::nullopt)) return std::nullopt;
    link.replacement = "Image " + std::to_string(*index);
  } else {
    auto name = unescape_link_label(site.label);
    if (!name) return std::nullopt;
    link.replacement = std::move(*name);
  }
  return link;
}

}  // namespace

std::string attachment_mention_link(std::uint32_t index, const std::optional<std::string_view>& name) {
  std::string number = std::to_string(index);
  if (!name) return "[Image " + number + "](" + std::string(kImageScheme) + number + ")";
  return "[" + escape_link_label(*name) + "](" + std::string(kAttachmentScheme) + number + ")";
}

std::vector<AttachmentMentionLink> attachment_mention_links(std::string_view text) {
  if (text.find(kImageScheme) == std::string_view::npos &&
      text.find(kAttachmentScheme) == std::string_view::npos) {
    return {};
  }
  static constexpr std::string_view kSchemes[] = {kAttachmentScheme, kImageScheme};
  std::vector<AttachmentMentionLink> out;
  for (const auto& site : internal::find_link_sites(
           text, kSchemes, [](const internal::LinkSite& s) { return read_mention_attachment_site(s).has_value(); })) {
    if (auto link = read_mention_attachment_site(site)) out.push_back(std::move(*link));
  }
  return out;
}

std::string attachment_mention_prompt(std::string_view text) {
  std::vector<AttachmentMentionLink> links = attachment_mention_links(text);
  if (links.empty()) return std::string(text);
  std::vector<internal::RangeReplacement> replacements;
  replacements.reserve(links.size());
  for (auto& link : links) replacements.push_back({link.range, std::move(link.replacement)});
  return internal::replace_ranges(text, replacements);
}

}  // namespace quarn::proto
