#include "engine/dochost/queue_prompt.h"

#include "base/crypto.h"
#include "base/text.h"

namespace quarn::engine::dochost {

namespace {

std::string attachment_block(std::span<const std::string> attachments) {
  std::string block = "\n\nAttached images (local files \u2014 open them to view):\n";
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    if (i > 0) block += '\n';
    block += "- ";
    block += attachments[i];
  }
  return block;
}

std::string join_labels(const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += labels[i];
  }
  return out;
}

}  // namespace

std::string queued_message_prompt(std::string_view text, std::span<const std::string> attachments) {
  if (attachments.empty()) return std::string(text);
  const std::string block = attachment_block(attachments);
  std::string_view body = text;
  if (body.ends_with(block)) body.remove_suffix(block.size());
  std::string out = base::is_blank(body) ? std::string(kAttachedImagesText) : std::string(body);
  out += block;
  return out;
}

std::string respond_input_prompt(std::span<const proto::UserInputQuestion> questions,
                                 std::span<const proto::UserInputAnswer> answers) {
  std::string out = "Answering your earlier question:";
  for (const auto& answer : answers) {
    const std::string joined = join_labels(answer.labels);
    out += '\n';
    std::string_view question;
    for (const auto& q : questions) {
      if (q.id == answer.question_id) {
        question = base::trim(q.question);
        break;
      }
    }
    if (!question.empty()) {
      out += question;
      out += " \u2014 ";
    }
    out += joined;
  }
  return out;
}

std::string queue_text_hash(std::string_view text) { return base::sha256_hex(text); }

std::string encode_part_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quarn::engine::dochost
