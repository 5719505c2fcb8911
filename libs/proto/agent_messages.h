// The sender header of messages that one chat's agent sends to another chat.
//
//   agent_message("Fix the build", "abc123", "hi")
//     == "[Message from Mirravel chat Fix the build. Reply to it with the "
//        "Mirravel `send_message` tool, chat abc123.]\n\nhi"
//
// The MCP tools frame with agent_message, the agent gate applies attributed,
// and the run driver reads the sender back with agent_message_sender.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::proto {

inline constexpr std::string_view kAgentMessageOpening = "[Message from Mirravel chat ";
inline constexpr std::string_view kAgentMessageQuotedOpening = "[Quoted message from Mirravel chat ";
inline constexpr std::string_view kAgentMessageReply = ". Reply to it with the Mirravel `send_message` tool, chat ";
inline constexpr std::string_view kAgentMessageClose = ".]\n\n";

// Who sent a framed message, read back from its header.
struct MessageSender {
  std::string chat_id;  // as written in the header
  std::string title;    // white space collapsed
  std::string body;     // everything after the header

  friend bool operator==(const MessageSender&, const MessageSender&) = default;
};

// What the caller knows about where a message came from.
struct MessageSource {
  std::optional<std::string> chat_id;  // absent when not sent by a chat
  std::string title;
};

// Cleans a title or chat id for the header: no reply instruction, brackets or
// control characters, white space collapsed, at most 120 characters.
[[nodiscard]] std::string sanitize_header_text(std::string_view text);

// Frames `body` with the header naming the sending chat.
[[nodiscard]] std::string agent_message(std::string_view title, std::string_view chat_id, std::string_view body);

// Reads the header of a framed message; absent when the text carries none.
[[nodiscard]] std::optional<MessageSender> agent_message_sender(std::string_view text);

// The text to deliver for a message from `source` into chat `receiving_chat_id`:
// framed when it comes from another chat, never carrying a forged header.
[[nodiscard]] std::string attributed(const MessageSource& source, std::string_view receiving_chat_id,
                                     std::string_view text);

}  // namespace quarn::proto
