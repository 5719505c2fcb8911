#include "proto/agent.h"

#include "base/text.h"

namespace quarn::proto {

bool McpServer::side_chats_only() const {
  auto it = env.find("MIRRAVEL_LIGHT_SIDE_CHATS_ONLY");
  return it != env.end() && it->second == "1";
}

bool McpServer::waits_on_background() const {
  auto chat = env.find("MIRRAVEL_LIGHT_CHAT_ID");
  auto wait = env.find("MIRRAVEL_LIGHT_WAITS_ON_BACKGROUND");
  return chat != env.end() && !chat->second.empty() && wait != env.end() && wait->second == "1";
}

std::optional<std::string> command_output_cap(std::string_view output) {
  if (output.empty()) return std::nullopt;
  return std::string(base::tail_at_char_boundary(output, kCommandOutputCap));
}

}  // namespace quarn::proto

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::McpHttp)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::McpServer)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ModelProvider)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ModelOptionChoice)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ModelOption)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::Model)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::WorktreeSpec)

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::RunRequest)
