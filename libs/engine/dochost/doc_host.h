// DocHost: owns every chat document of this device while it is in memory.
// It opens documents from the documents store and reconciles their storage
// lineage with the account registry, hands out shared chat handles, saves
// them, and runs the host's background tasks under one shutdown signal.
//
//   auto host = DocHost::create(store, {.device_id = "d1"});
//   host.set_workspace(workspace);
//   auto chat = host.open("c1");            // std::expected<std::shared_ptr<ChatDocHandle>, OpenError>
//   ...
//   co_await host.shutdown_workers();       // stops every host task, then saves every open chat
//
// DocHost is a cheap, copyable reference to one shared state. Thread safety:
// every member is safe from any thread. Lock order: `load_lock` before the
// open-document table's lock; no lock is held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "doc/doc_error.h"
#include "doc/session_doc.h"
#include "engine/dochost/chat_handle.h"
#include "engine/dochost/chat_task.h"
#include "engine/dochost/ports.h"
#include "proto/harness_id.h"
#include "proto/workspace_records.h"
#include "rt/runtime.h"
#include "store/docs_store.h"

namespace quarn::engine::dochost {

// Why a chat could not be opened: a store failure, a message, or a document
// error. `message()` is the text shown.
class OpenError {
 public:
  using Variant = std::variant<store::StoreError, std::string, doc::DocError>;
  OpenError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& value() const { return v_; }
  std::string message() const;

 private:
  Variant v_;
};

// The bearer-token source of the edge: a token, no token (signed out), or an error text.
using TokenSource = std::function<boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>()>;

struct EdgeConfig {
  std::string address;
  // Handed to the room layer as it is.
  std::string room_text;
  TokenSource token_source;
};

struct DocHostConfig {
  proto::HarnessId default_harness;
  std::string device_id;
  // Absent: chats never sync through rooms.
  std::optional<EdgeConfig> edge;
  // The engine's runtime, for host work started from threads outside it
  // (tests, blocking callers); the current runtime is preferred.
  std::optional<rt::Handle> runtime;
};

// The address of a chat's room with its credentials.
struct EdgeRoomUrl {
  std::string room;
  std::string device_id;
  std::optional<std::string> host_device;
  TokenSource token_source;

  // The room address with "?token=", the form-encoded token, and "&device="
  // and the device id when one is set, and "hostDevice" when a host is set.
  // Never logged: it carries the token.
  boost::asio::awaitable<std::expected<std::string, std::string>> url() const;
};

// Standard form encoding of one query value.
std::string form_encode(std::string_view text);

struct DocHostInner;

class DocHost {
 public:
  using OpenResult = std::expected<std::shared_ptr<ChatDocHandle>, OpenError>;

  // Builds the host. Never fails.
  static DocHost create(std::shared_ptr<store::DocsStore> store, DocHostConfig config);

  // Wiring: each slot fills once, the first value wins.
  void set_workspace(std::shared_ptr<WorkspaceHost> workspace) const;
  void set_sessions(std::shared_ptr<SessionsEngine> sessions) const;
  std::shared_ptr<SessionsEngine> sessions() const;
  std::shared_ptr<WorkspaceHost> workspace() const;
  // The message queue's drains, run by every chat's document task; set
  // before chats open (a chat opened earlier drains from its next change).
  void set_drains(std::shared_ptr<ChatDrains> drains) const;
  std::shared_ptr<ChatDrains> drains() const;
  // Starts the host task that drains every open chat's queue whenever the
  // session list changes.
  void drain_on_session_changes(rt::WatchReceiver<std::shared_ptr<const std::vector<proto::Session>>> sessions) const;
  // Runs both drains of every open chat once more.
  void kick_drains() const;

  // Opens a chat (the open handle when there is one) and asks for its sync.
  OpenResult open(std::string_view chat_id) const;
  // The same without the sync request.
  OpenResult open_local(std::string_view chat_id) const;
  // The chat a person looks at: opened, and ranked first for sync.
  std::expected<void, OpenError> focus_chat(std::string_view chat_id) const;
  // Drops an open chat without saving it and deletes what the store keeps of it.
  void purge_chat(std::string_view chat_id) const;
  proto::HarnessId harness_for_request(std::string_view chat_id,
                                       const std::optional<proto::HarnessId>& requested) const;
  bool seed_blocked(const ChatDocHandle& handle) const;
  bool must_stay_open(const ChatDocHandle& handle) const;
  // A pending command of an open chat hosted here that the processed ledger
  // does not hold (a failed ledger read counts as waiting).
  bool has_waiting_commands() const;
  // The chat's queue and the host's held sends (neither republished).
  struct WaitingMessages {
    rt::WatchReceiver<std::vector<doc::QueuedMessage>> queue;
    rt::WatchReceiver<std::vector<proto::HeldSendStatus>> held_sends;
  };
  std::expected<WaitingMessages, OpenError> watch_waiting_messages(std::string_view chat_id) const;
  // Replaces the published held-send statuses.
  void publish_held_sends(std::vector<proto::HeldSendStatus> statuses) const;

  // Saves one open chat (delta or full); every open chat in full.
  void save_snapshot(ChatDocHandle& handle, bool full) const;
  void flush_all() const;

  // Host tasks: registered with the task tracker and ended when the shutdown
  // signal fires. spawn_task uses the current runtime (else the configured
  // one); try_spawn_task runs nothing without a current runtime.
  void spawn_task(boost::asio::awaitable<void> task) const;
  void try_spawn_task(boost::asio::awaitable<void> task) const;
  // Fires the shutdown signal, waits until every host task ended, then saves
  // every open chat.
  boost::asio::awaitable<void> shutdown_workers() const;
  std::size_t live_tasks() const;

  // The local history of a document as outbox batches: per peer, ranges of
  // its operations halved until each export fits the batch limit.
  static std::expected<std::vector<std::vector<std::uint8_t>>, std::string> seed_outbox_batches(
      const doc::SessionDoc& doc);
  static constexpr std::size_t kMaxBatchBytes = 1'044'480;

  // Diagnostics.
  std::uint64_t document_loads() const;
  std::shared_ptr<ChatDocHandle> find_open(std::string_view chat_id) const;
  std::size_t open_count() const;
  std::vector<std::shared_ptr<ChatDocHandle>> open_chats() const;
  const std::shared_ptr<rt::Notify>& sync_wake() const;
  const DocHostConfig& config() const;

  explicit DocHost(std::shared_ptr<DocHostInner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<DocHostInner> inner_;
};

}  // namespace quarn::engine::dochost
