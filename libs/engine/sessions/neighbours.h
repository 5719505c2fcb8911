// What the sessions engine needs of the engine parts around it, as plain
// interfaces: the document host and its open chat documents, the workspace
// host (the account registry's rows), the harness registry and the plugin
// services. The engine core wires the real ones in after construction; tests
// hand in small doubles.
//
//   engine.set_doc_host(host);                 // std::shared_ptr<DocHost>
//   auto handle = engine.doc_handle("c1");     // through DocHost::open
//
// Implementations are called from any thread, never while the sessions
// engine holds a lock of its own, and must not call back into the sessions
// engine from these calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "doc/doc_error.h"
#include "proto/entities.h"
#include "proto/harness_id.h"
#include "proto/run_settings.h"

namespace quarn::doc {
class SessionDoc;
}

namespace quarn::engine::sessions {

// Why the document host could not hand out a chat's document.
struct DocHostError {
  enum class Kind : std::uint8_t {
    kUnavailable,  // the chat's document is not on this device
    kDoc,          // the document failed to load or save
    kMessage,      // any other failure, told by its text
  };
  Kind kind = Kind::kMessage;
  std::string text;

  [[nodiscard]] static DocHostError message(std::string text) { return {Kind::kMessage, std::move(text)}; }
  [[nodiscard]] const std::string& message() const { return text; }
  friend bool operator==(const DocHostError&, const DocHostError&) = default;
};

// The open document of one chat, shared by everyone who opened it.
class ChatDocHandle {
 public:
  virtual ~ChatDocHandle() = default;
  [[nodiscard]] virtual const doc::SessionDoc& doc() const = 0;
  // The chat's queue is paused (read with acquire ordering).
  [[nodiscard]] virtual bool queue_paused() const = 0;
  // The message is held until the turn ends.
  [[nodiscard]] virtual bool holds_send(std::string_view message_id) const = 0;
  // The queue drain is delivering the message right now.
  [[nodiscard]] virtual bool delivering(std::string_view message_id) const = 0;
  // Inserts a switch marker before the transcript's last entry and sets the
  // document's provider-switched flag; true when a marker was inserted.
  [[nodiscard]] virtual std::expected<bool, doc::DocError> write_provider_switch(const proto::HarnessId& from,
                                                                                 std::string_view from_name,
                                                                                 const proto::HarnessId& to,
                                                                                 std::string_view to_name,
                                                                                 std::int64_t at_ms) = 0;
};

// A chat row's record of its agent's own session.
struct ChatHarnessSession {
  std::optional<proto::HarnessId> harness;  // none when absent or not a known slug
  std::string session_id;                   // possibly empty
  std::optional<std::string> cwd;
  friend bool operator==(const ChatHarnessSession&, const ChatHarnessSession&) = default;
};

// The account registry as the workspace host keeps it.
class WorkspaceHost {
 public:
  virtual ~WorkspaceHost() = default;
  // The chat's parent link has not been recorded yet.
  [[nodiscard]] virtual bool parent_unknown(std::string_view chat_id) = 0;
  // The chat's row; none without a row; the error's text on a failed read.
  [[nodiscard]] virtual std::expected<std::optional<proto::Chat>, std::string> chat(std::string_view chat_id) = 0;
  [[nodiscard]] virtual bool chat_deleted(std::string_view chat_id) = 0;
  // Records `at` as the end of the chat's sleep.
  [[nodiscard]] virtual std::expected<void, std::string> wake_chat(std::string_view chat_id, base::UtcTime at) = 0;
  // Records the chat's last message preview (failures are logged inside).
  virtual void note_message(std::string_view chat_id, std::string_view text) = 0;
  // None when the chat has no row.
  [[nodiscard]] virtual std::optional<ChatHarnessSession> chat_harness_session(std::string_view chat_id) = 0;
  // Failures are logged inside.
  virtual void set_chat_harness_session(std::string_view chat_id, std::string_view session_id,
                                        std::string_view cwd, const proto::HarnessId& harness) = 0;
  // Upserts the session row (nothing for a deleted chat; failures logged inside).
  virtual void record_session(const proto::Session& session) = 0;
};

// The document host: opens chat documents and knows the workspace host.
class DocHost {
 public:
  virtual ~DocHost() = default;
  [[nodiscard]] virtual std::expected<std::shared_ptr<ChatDocHandle>, DocHostError> open(std::string_view chat_id) = 0;
  // None until the workspace host is open.
  [[nodiscard]] virtual std::shared_ptr<WorkspaceHost> workspace() const = 0;
};

// What the harness list says of one registered harness.
struct HarnessDescriptor {
  proto::HarnessId id;
  std::string display_name;
  bool supports_steering = true;
  proto::SteeringMode steering_mode = proto::SteeringMode::kStepBoundary;
};

// The harness registry's answers the sessions engine asks for.
class HarnessRegistry {
 public:
  virtual ~HarnessRegistry() = default;
  [[nodiscard]] virtual std::vector<HarnessDescriptor> descriptors() const = 0;
  // An update of the harness's agent program waits to be applied.
  [[nodiscard]] virtual bool update_pending(const proto::HarnessId& harness) const = 0;
  // The harness uses its own native subagents.
  [[nodiscard]] virtual bool native_subagents(const proto::HarnessId& harness) const = 0;
};

// The plugin services' watch on replies and problems. Never fails.
class Plugins {
 public:
  virtual ~Plugins() = default;
  virtual void observe_problem(std::string_view chat_id, std::string_view problem) = 0;
  virtual void observe_reply(std::string_view chat_id, std::string_view reply) = 0;
};

}  // namespace quarn::engine::sessions
