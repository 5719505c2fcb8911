// ChatDocHandle: one open chat document and what the host keeps beside it:
// the published transcript and queue, the replay history, room sync state,
// persistence and the handle's own cancellation.
//
//   auto h = host.open("c1").value();
//   auto rx = h->watch_messages();            // TranscriptSnapshot receiver
//   h->note_turn_failure("m1", "The agent stopped.");
//
// Shared by reference counting: the host's open-document table holds one
// reference and every caller of DocHost::open another. Thread safety: every
// member function is safe from any thread. Lock order: the publish lock,
// then the history mutex; the client lock, then the relay slot, then the
// publisher's position, then `memory_batches`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/document.h"
#include "doc/session_doc.h"
#include "doc/transcript_delta.h"
#include "doc/voice.h"
#include "engine/core/engine_error.h"
#include "engine/dochost/chat_persistence.h"
#include "engine/dochost/ports.h"
#include "engine/dochost/queue_state.h"
#include "rt/cancel.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/watch.h"

namespace quarn::engine::dochost {

// The value of a chat's messages watch: the transcript with continuation
// segments joined, and the replay baseline.
struct TranscriptSnapshot {
  std::shared_ptr<const std::vector<doc::SharedEntry>> entries = std::make_shared<std::vector<doc::SharedEntry>>();
  doc::SharedBaseline baseline = std::make_shared<doc::TranscriptBaseline>();
};

// What replays told about one part while the transcript was watched.
struct HistoryPart {
  // Text length recorded by a replay before any local change touched the part.
  std::optional<std::uint64_t> baseline;
  // A change that was not a replay touched the part.
  bool live = false;
};

// Per-chat replay history, kept while somebody watches the transcript.
struct TranscriptHistory {
  std::unordered_map<crdt::ContainerId, HistoryPart> parts;
  // Part map -> the message map holding it.
  std::unordered_map<crdt::ContainerId, crdt::ContainerId> parents;
  doc::SharedBaseline baseline = std::make_shared<doc::TranscriptBaseline>();
  bool dirty = false;
};

struct HistoryCell {
  std::mutex mu;
  TranscriptHistory history;
};

// The import origin under which chat room sync replays room rows,
// checkpoints and relayed updates into a chat document.
inline constexpr std::string_view kReplayOrigin = "mirravel-light:transcript-replay";

// One side of a provider switch: the harness and a provider label.
struct ProviderSwitchSide {
  proto::HarnessId harness;
  std::string provider;
};

class ChatDocHandle : public std::enable_shared_from_this<ChatDocHandle> {
 public:
  ChatDocHandle(std::string chat_id, std::string device_id, std::shared_ptr<doc::SessionDoc> doc, std::uint32_t epoch,
                std::shared_ptr<rt::Notify> sync_wake, std::optional<rt::Handle> runtime);
  ~ChatDocHandle();
  ChatDocHandle(const ChatDocHandle&) = delete;
  ChatDocHandle& operator=(const ChatDocHandle&) = delete;

  const std::string& chat_id() const { return chat_id_; }
  const std::string& device_id() const { return device_id_; }
  const std::shared_ptr<doc::SessionDoc>& doc() const { return doc_; }
  std::uint32_t epoch() const { return epoch_; }

  // --- publication and watchers ---
  // Publishes the transcript; the caller holds `publish_lock`.
  void publish_messages();
  void publish_messages_if_watched();
  // Republishes the queue when it differs from the published one.
  void publish_queue();
  rt::WatchReceiver<TranscriptSnapshot> watch_messages();
  rt::WatchReceiver<std::vector<doc::QueuedMessage>> watch_queue();
  // A receiver of the queue that starts no reaper and publishes nothing.
  rt::WatchReceiver<std::vector<doc::QueuedMessage>> queue_receiver() const { return queue_tx_->subscribe(); }
  std::size_t message_watchers() const { return messages_tx_->receiver_count(); }
  std::size_t queue_watchers() const { return queue_tx_->receiver_count(); }
  // The document's change count (raised by every change event).
  rt::WatchReceiver<std::uint64_t> watch_changes() const { return changes_tx_->subscribe(); }
  // Starts the watch reaper unless one runs.
  void spawn_watch_reaper();
  bool watched() const { return watched_->load(std::memory_order_acquire); }

  // --- writes made by the engine ---
  std::expected<std::optional<std::string>, core::EngineError> commit_voice(
      const doc::CanonicalVoiceTranscript& transcript);
  std::expected<void, doc::DocError> note_turn_failure(std::string_view message_id, std::string_view text);
  std::expected<bool, doc::DocError> write_provider_switch(const ProviderSwitchSide& from,
                                                           const ProviderSwitchSide& to, std::int64_t at);
  std::expected<std::vector<std::pair<std::string, std::int64_t>>, doc::DocError> mark_abandoned_streams(
      std::string_view note);

  // Installs the change observer on the document (once, at open).
  void install_observer();

  // --- shared state (atomics, or guarded as noted) ---
  std::mutex publish_lock;
  std::shared_ptr<HistoryCell> history = std::make_shared<HistoryCell>();
  std::atomic<bool> stale{false};
  std::atomic<std::uint64_t> loaded_snapshot_len{0};

  std::mutex publisher_mu;
  crdt::Subscription publisher;  // guarded by publisher_mu

  std::mutex sync_token_mu;
  rt::CancellationToken sync_token;  // guarded by sync_token_mu
  std::mutex client_mu;
  std::shared_ptr<ChatClient> client;  // guarded by client_mu
  std::mutex relay_mu;
  std::shared_ptr<ChatRelayState> relay;  // guarded by relay_mu
  std::shared_ptr<std::atomic<std::uint64_t>> retain_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> sync_running{false}, sync_wanted{false}, scheduler_opened{false}, storage_failure{false};
  std::mutex memory_batches_mu;
  std::vector<UpdateBatch> memory_batches;  // guarded by memory_batches_mu
  std::atomic<std::uint64_t> focus_rank{0}, focus_rank_served{0};
  std::atomic<std::int64_t> last_access_ms{0}, sync_started_ms{0}, waiting_since_ms{0}, protected_until_ms{0};

  std::shared_ptr<ChatPersistence> persistence;
  // While the queue-paused flag is set the drain leaves the queue alone. The
  // pending-drain flag beside it marks a pause the drain may lift by itself
  // (set when a chat opens with rows queued); both are written together
  // when both change.
  std::atomic<bool> queue_paused{false}, pending_drain{false};
  // The queue's in-memory state (steers, last Stop, turn-end holds).
  ChatQueueState queue_state;
  // Read and written only under the host's open-document lock.
  bool retired = false;
  const rt::CancellationToken cancel;
  const std::optional<rt::Handle> runtime;
  const std::shared_ptr<rt::Notify> sync_wake;

 private:
  void reset_history();

  const std::string chat_id_;
  const std::string device_id_;
  const std::shared_ptr<doc::SessionDoc> doc_;
  const std::uint32_t epoch_;
  std::shared_ptr<rt::WatchSender<TranscriptSnapshot>> messages_tx_;
  std::shared_ptr<rt::WatchSender<std::vector<doc::QueuedMessage>>> queue_tx_;
  std::shared_ptr<rt::WatchSender<std::uint64_t>> changes_tx_;
  std::shared_ptr<std::atomic<bool>> watched_ = std::make_shared<std::atomic<bool>>(false);
  crdt::Subscription observer_;
};

// The change observer's work for one event (also used by tests): records
// replays of watched parts, notes the change for persistence and raises the
// change count.
void observe_change(const crdt::EventBatch& batch, const std::weak_ptr<doc::SessionDoc>& doc,
                    std::size_t message_watchers, HistoryCell& history);

// FNV-1a 64 of each entry id followed by one zero byte, in order.
std::uint64_t transcript_order_sum(std::span<const doc::SharedEntry> entries);

// The slug written for a harness in switch markers.
std::string switch_slug(const proto::HarnessId& harness);

// A map attribute's text when it holds a string value.
std::optional<std::string> map_string_attr(const crdt::Map& map, std::string_view key);

}  // namespace quarn::engine::dochost
