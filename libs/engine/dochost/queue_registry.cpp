#include "engine/dochost/queue_registry.h"

#include <utility>

namespace quarn::engine::dochost {

namespace {

class WorkspaceQueueRegistry final : public QueueRegistry {
 public:
  explicit WorkspaceQueueRegistry(workspace_host::WorkspaceHost workspace) : workspace_(std::move(workspace)) {}

  std::expected<std::optional<QueueChatRow>, std::string> chat_row(std::string_view chat_id) override {
    auto chat = workspace_.chat(chat_id);
    if (!chat) return std::unexpected(chat.error().message());
    if (!*chat) return std::nullopt;
    return QueueChatRow{.host_device = (*chat)->device_id, .cwd = (*chat)->cwd, .config = (*chat)->config};
  }

  // A chat the registry no longer holds takes no context; that is no failure.
  std::expected<void, std::string> set_chat_source_context(std::string_view chat_id,
                                                           const proto::ConversationSourceContext& context) override {
    auto written = workspace_.set_chat_source_context(chat_id, context);
    if (!written) return std::unexpected(written.error().message());
    return {};
  }

 private:
  workspace_host::WorkspaceHost workspace_;
};

}  // namespace

std::shared_ptr<QueueRegistry> workspace_queue_registry(workspace_host::WorkspaceHost workspace) {
  return std::make_shared<WorkspaceQueueRegistry>(std::move(workspace));
}

}  // namespace quarn::engine::dochost
