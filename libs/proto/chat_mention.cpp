#include "proto/chat_mention.h"

#include "base/text.h"
#include "proto/mention_find.h"

namespace quarn::proto {
namespace {

constexpr std::size_t kMaxChatIdBytes = 128;

}  // namespace

std::string normalize_chat_title(std::string_view title) {
  std::string out = base::collapse_white_space(title);
  if (out.empty()) return "Untitled chat";
  return out;
}

bool linkable_chat_id(std::string_view chat_id) {
  if (chat_id.empty() || chat_id.size() > kMaxChatIdBytes) return false;
  for (char c : chat_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> chat_mention_link(std::string_view chat_id, std::string_view title) {
  if (!linkable_chat_id(chat_id)) return std::nullopt;
  std::string out = "[";
  out.append(escape_link_label(normalize_chat_title(title)));
  out.append("](");
  out.append(kChatScheme);
  out.append(chat_id);
  out.push_back(')');
  return out;
}

std::vector<ChatMentionLink> chat_mention_links(std::string_view text) {
  if (text.find(kChatScheme) == std::string_view::npos) return {};
  static constexpr std::string_view kSchemes[] = {kChatScheme};
  auto prefilter = [](const internal::LinkSite& s) {
    return s.destination.starts_with(kChatScheme) && linkable_chat_id(s.destination.substr(kChatScheme.size()));
  };
  std::vector<ChatMentionLink> out;
  for (const auto& site : internal::find_link_sites(text, kSchemes, prefilter)) {
    std::string_view chat_id = site.destination.substr(kChatScheme.size());
    // The label must be written exactly as the builder writes the title the
    // parser read from it.
    auto rebuilt = chat_mention_link(chat_id, site.label_text);
    if (!rebuilt || *rebuilt != site.source) continue;
    out.push_back(ChatMentionLink{normalize_chat_title(site.label_text), std::string(chat_id), site.range});
  }
  return out;
}

std::string chat_mention_prompt(std::string_view text) {
  std::vector<ChatMentionLink> links = chat_mention_links(text);
  if (links.empty()) return std::string(text);
  std::vector<internal::RangeReplacement> replacements;
  replacements.reserve(links.size());
  for (const ChatMentionLink& link : links) {
    replacements.push_back({link.range, "the Mirravel chat \"" + link.title + "\" (chat id " + link.chat_id +
                                            "; read it with the Mirravel read_chat tool)"});
  }
  return internal::replace_ranges(text, replacements);
}

}  // namespace quarn::proto
