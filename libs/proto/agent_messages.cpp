#include "proto/agent_messages.h"

#include "proto/internal/text.h"

namespace quarn::proto {
namespace {

constexpr std::size_t kHeaderFieldChars = 120;

std::string quote_headers(std::string_view text) {
  return internal::replace_all(text, kAgentMessageOpening, kAgentMessageQuotedOpening);
}

}  // namespace

std::string sanitize_header_text(std::string_view text) {
  std::string_view reply_word = kAgentMessageReply.substr(0, kAgentMessageReply.size() - 1);
  std::string step = internal::replace_all(text, reply_word, " ");
  std::string cleaned;
  cleaned.reserve(step.size());
  for (std::size_t i = 0; i < step.size();) {
    std::size_t len;
    char32_t c = internal::decode_utf8(step, i, len);
    if (c == '[' || c == ']' || internal::is_control(c)) {
      cleaned.push_back(' ');
    } else {
      cleaned.append(step, i, len);
    }
    i += len;
  }
  std::string collapsed = internal::collapse_space(cleaned);
  return std::string(internal::first_chars(collapsed, kHeaderFieldChars));
}

std::string agent_message(std::string_view title, std::string_view chat_id, std::string_view body) {
  std::string out(kAgentMessageOpening);
  out.append(sanitize_header_text(title));
  out.append(kAgentMessageReply);
  out.append(sanitize_header_text(chat_id));
  out.append(kAgentMessageClose);
  out.append(quote_headers(body));
  return out;
}

std::optional<MessageSender> agent_message_sender(std::string_view text) {
  if (!text.starts_with(kAgentMessageOpening)) return std::nullopt;
  std::string_view rest = text.substr(kAgentMessageOpening.size());
  std::size_t end = rest.find("]\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, end);
  std::string_view body = rest.substr(end + 3);
  std::size_t split = header.rfind(kAgentMessageReply);
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view title_part = header.substr(0, split);
  std::string_view id_part = header.substr(split + kAgentMessageReply.size());
  if (id_part.empty() || !id_part.ends_with('.')) return std::nullopt;
  std::string_view chat_id = id_part.substr(0, id_part.size() - 1);

  std::string_view title = title_part;
  if (title_part.ends_with(')')) {
    std::string_view inner = title_part.substr(0, title_part.size() - 1);
    std::size_t open = inner.rfind(" (");
    if (open != std::string_view::npos) {
      std::string_view hint = inner.substr(open + 2);
      if (!hint.empty() && chat_id.starts_with(hint)) title = inner.substr(0, open);
    }
  }
  return MessageSender{std::string(chat_id), internal::collapse_space(title), std::string(body)};
}

std::string attributed(const MessageSource& source, std::string_view receiving_chat_id, std::string_view text) {
  if (source.chat_id && *source.chat_id != receiving_chat_id) {
    std::string body(text);
    if (auto sender = agent_message_sender(text); sender && sender->chat_id == *source.chat_id) {
      body = std::move(sender->body);
    }
    return agent_message(source.title, *source.chat_id, body);
  }
  if (source.chat_id) {
    if (auto sender = agent_message_sender(text); sender && sender->chat_id == receiving_chat_id) {
      return quote_headers(sender->body);
    }
  }
  return quote_headers(text);
}

}  // namespace quarn::proto
