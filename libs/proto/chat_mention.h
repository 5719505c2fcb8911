// Chat mention links ("mirravel-light-chat:").
//
// A chat link points at another chat of the account: the chat id is the
// payload and the normalized, escaped title the label:
//
//   chat_mention_link("c1", "  Fix   login\npage ")
//       -> "[Fix login page](mirravel-light-chat:c1)"
//
// Before text goes to an agent, `chat_mention_prompt` replaces each
// recognised link by a sentence naming the chat and the tool that reads it:
//   the Mirravel chat "Fix login page" (chat id c1; read it with the Mirravel read_chat tool)
//
// All functions are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/mention_link.h"

namespace quarn::proto {

// One recognised chat link.
struct ChatMentionLink {
  std::string title;    // normalized title from the label
  std::string chat_id;
  ByteRange range;

  friend bool operator==(const ChatMentionLink&, const ChatMentionLink&) = default;
};

// The title with white-space runs collapsed to single spaces and trimmed;
// "Untitled chat" when nothing is left.
[[nodiscard]] std::string normalize_chat_title(std::string_view title);

// Whether a chat id can be linked: 1-128 bytes of ASCII letters, digits, "-"
// and "_".
[[nodiscard]] bool linkable_chat_id(std::string_view chat_id);

// The chat link, or absent when the chat id cannot be linked.
[[nodiscard]] std::optional<std::string> chat_mention_link(std::string_view chat_id,
                                                           std::string_view title);

// The recognised chat links of a message, in text order.
[[nodiscard]] std::vector<ChatMentionLink> chat_mention_links(std::string_view text);

// The message with each recognised chat link replaced by its sentence.
[[nodiscard]] std::string chat_mention_prompt(std::string_view text);

}  // namespace quarn::proto
