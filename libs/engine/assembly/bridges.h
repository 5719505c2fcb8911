// The engine's services meet through small interfaces, each declared by the
// side that calls it; these bridges put the real services behind them.
//
//   auto docs = std::make_shared<SessionsDocHost>(doc_host, workspace, holds);
//   sessions.set_doc_host(docs);
//
// Every bridge is a thin, thread-safe forwarder over shared references.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/dochost/doc_host.h"
#include "engine/dochost/queue_ports.h"
#include "engine/harnesses/harness_registry.h"
#include "engine/run/dispatch.h"
#include "engine/sessions/driver_neighbours.h"
#include "engine/sessions/engine.h"
#include "engine/sessions/neighbours.h"
#include "engine/sessions/titles.h"
#include "engine/workspace_host/workspace_host.h"

namespace quarn::engine::assembly {

// What the queue knows of a chat's sends (held until the turn ends; being
// delivered); each may be empty (never).
struct SendState {
  std::function<bool(std::string_view chat, std::string_view message_id)> holds_send;
  std::function<bool(std::string_view chat, std::string_view message_id)> delivering;
};

// A chat document of the document host as the sessions engine sees it.
class SessionsChatHandle final : public sessions::ChatDocHandle {
 public:
  SessionsChatHandle(std::shared_ptr<dochost::ChatDocHandle> handle, std::shared_ptr<const SendState> sends)
      : handle_(std::move(handle)), sends_(std::move(sends)) {}
  const doc::SessionDoc& doc() const override { return *handle_->doc(); }
  bool queue_paused() const override;
  bool holds_send(std::string_view message_id) const override;
  bool delivering(std::string_view message_id) const override;
  std::expected<bool, doc::DocError> write_provider_switch(const proto::HarnessId& from, std::string_view from_name,
                                                           const proto::HarnessId& to, std::string_view to_name,
                                                           std::int64_t at_ms) override;
  const std::shared_ptr<dochost::ChatDocHandle>& inner() const { return handle_; }

 private:
  std::shared_ptr<dochost::ChatDocHandle> handle_;
  std::shared_ptr<const SendState> sends_;
};

// The account registry as the sessions engine reads and writes it.
class SessionsWorkspace final : public sessions::WorkspaceHost {
 public:
  explicit SessionsWorkspace(workspace_host::WorkspaceHost host) : host_(std::move(host)) {}
  bool parent_unknown(std::string_view chat_id) override;
  std::expected<std::optional<proto::Chat>, std::string> chat(std::string_view chat_id) override;
  bool chat_deleted(std::string_view chat_id) override;
  std::expected<void, std::string> wake_chat(std::string_view chat_id, base::UtcTime at) override;
  void note_message(std::string_view chat_id, std::string_view text) override;
  std::optional<sessions::ChatHarnessSession> chat_harness_session(std::string_view chat_id) override;
  void set_chat_harness_session(std::string_view chat_id, std::string_view session_id, std::string_view cwd,
                                const proto::HarnessId& harness) override;
  void record_session(const proto::Session& session) override;

 private:
  workspace_host::WorkspaceHost host_;
};

// The chat rows automatic titles read and name.
class TitlesWorkspace final : public sessions::TitleWorkspace {
 public:
  explicit TitlesWorkspace(workspace_host::WorkspaceHost host) : host_(std::move(host)) {}
  std::expected<std::optional<proto::Chat>, std::string> chat(std::string_view chat_id) override;
  std::expected<void, std::string> rename_chat(std::string_view chat_id, std::string_view title) override;
  std::expected<void, std::string> set_chat_branch(std::string_view chat_id, std::string_view branch) override;

 private:
  workspace_host::WorkspaceHost host_;
};

// The document host as the sessions engine sees it, with the document host's
// part in closing and resuming interrupted turns.
class SessionsDocHost final : public sessions::DocHost, public sessions::ResumeDocHost {
 public:
  SessionsDocHost(dochost::DocHost docs, std::shared_ptr<sessions::WorkspaceHost> workspace,
                  std::shared_ptr<dochost::QueueRegistry> registry, std::shared_ptr<const SendState> sends,
                  std::function<void()> kick_drains)
      : docs_(std::move(docs)),
        workspace_(std::move(workspace)),
        registry_(std::move(registry)),
        sends_(std::move(sends)),
        kick_drains_(std::move(kick_drains)) {}

  std::expected<std::shared_ptr<sessions::ChatDocHandle>, sessions::DocHostError> open(
      std::string_view chat_id) override;
  std::shared_ptr<sessions::WorkspaceHost> workspace() const override { return workspace_; }

  std::optional<proto::RunRequest> request_from_chat_row(std::string_view chat, std::string_view prompt) override;
  std::optional<proto::HarnessId> default_harness() override { return docs_.config().default_harness; }
  void kick_drains() override {
    if (kick_drains_) kick_drains_();
  }
  std::expected<std::size_t, std::string> mark_abandoned_streams(sessions::ChatDocHandle& handle,
                                                                 std::string_view note) override;
  std::expected<void, std::string> note_turn_failure(sessions::ChatDocHandle& handle, std::string_view entry_id,
                                                     std::string_view text) override;

 private:
  dochost::DocHost docs_;
  std::shared_ptr<sessions::WorkspaceHost> workspace_;
  std::shared_ptr<dochost::QueueRegistry> registry_;
  std::shared_ptr<const SendState> sends_;
  std::function<void()> kick_drains_;
};

// The account registry as the document host reads it.
class DocsWorkspace final : public dochost::WorkspaceHost {
 public:
  explicit DocsWorkspace(workspace_host::WorkspaceHost host) : host_(std::move(host)) {}
  std::expected<std::optional<dochost::ChatRow>, std::string> chat(std::string_view chat_id) override;
  std::expected<void, std::string> set_chat_room_gen(std::string_view chat_id, std::uint32_t gen) override;
  bool is_host(std::string_view chat_id) override { return host_.is_host(chat_id); }
  std::optional<proto::HarnessId> chat_harness(std::string_view chat_id) override;

 private:
  workspace_host::WorkspaceHost host_;
};

// The sessions engine as the document host asks it.
class DocsSessions final : public dochost::SessionsEngine {
 public:
  explicit DocsSessions(sessions::SessionsEngine engine) : engine_(std::move(engine)) {}
  bool any_active() override { return engine_.any_active(); }

 private:
  sessions::SessionsEngine engine_;
};

// The harness registry's answers to the sessions engine.
class SessionsHarnesses final : public sessions::HarnessRegistry {
 public:
  explicit SessionsHarnesses(std::shared_ptr<harnesses::HarnessRegistry> registry)
      : registry_(std::move(registry)) {}
  std::vector<sessions::HarnessDescriptor> descriptors() const override;
  bool update_pending(const proto::HarnessId& harness) const override { return registry_->update_pending(harness); }
  bool native_subagents(const proto::HarnessId& harness) const override {
    return registry_->native_subagents(harness);
  }

 private:
  std::shared_ptr<harnesses::HarnessRegistry> registry_;
};

// The run driver as start-up recovery and the auto-resume tasks drive it.
class SessionsRunDriver final : public sessions::RunDriver {
 public:
  SessionsRunDriver(std::shared_ptr<run::RunDriver> runs, proto::HarnessId default_harness)
      : runs_(std::move(runs)), default_harness_(default_harness) {}
  bool starts_with_invocation(const proto::HarnessId& harness, std::string_view text) const override;
  boost::asio::awaitable<std::expected<void, std::string>> dispatch_with(std::string chat, proto::RunRequest request,
                                                                         std::string message_id) override;
  boost::asio::awaitable<std::expected<void, std::string>> end_run(std::string chat) override;

 private:
  std::shared_ptr<run::RunDriver> runs_;
  proto::HarnessId default_harness_;
};

}  // namespace quarn::engine::assembly
