// The session document: one replicated document per chat holding its
// transcript (`messages`), remote commands (`commands`), queued messages
// (`queue`) and metadata (`meta`).
//
//   auto doc = SessionDoc::init("chat-1").value();
//   doc.push_message(entry).value();
//   for (const SharedEntry& e : doc.read_entries_shared()) { ... }
//
// Writes gather in the document's open transaction and end with `commit`;
// writers skip the write and the commit when nothing would change. Readers
// never fail: damaged values read as empty or are salvaged, one warning per
// bad element.
//
// Thread safety: every operation is safe from any thread on a shared
// SessionDoc. Locks, always in this order: a reader's cache mutex or the
// queue lock, then the change scope (re-entrant for its owner thread), then a
// change tracker's mutex. A SessionDoc is movable but not copyable; share it
// behind a std::shared_ptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.h"
#include "crdt/containers.h"
#include "crdt/document.h"
#include "doc/commands.h"
#include "doc/doc_error.h"
#include "doc/entry.h"
#include "doc/meta.h"
#include "doc/queue.h"

namespace quarn::doc {

namespace internal {
struct SessionState;
}

// Root names of the session document.
inline constexpr std::string_view kMessagesRoot = "messages";
inline constexpr std::string_view kCommandsRoot = "commands";
inline constexpr std::string_view kQueueRoot = "queue";
inline constexpr std::string_view kMetaRoot = "meta";

// One level of the change scope; leaving is dropping it. Move-only.
class ChangeGuard {
 public:
  ChangeGuard(ChangeGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ChangeGuard& operator=(ChangeGuard&&) = delete;
  ChangeGuard(const ChangeGuard&) = delete;
  ~ChangeGuard();

 private:
  friend class SessionDoc;
  explicit ChangeGuard(internal::SessionState* state) : state_(state) {}
  internal::SessionState* state_;
};

// Counters of a list cache, for the document host and for tests.
struct CacheStats {
  std::uint64_t misses = 0;
  std::uint64_t weight = 0;
  std::uint64_t published_weight = 0;
  std::size_t items = 0;
};

// The tail record of a chat: its newest joined entries.
struct TranscriptTail {
  std::string chat_id;
  std::uint32_t schema_version = 1;
  std::vector<SessionMessageEntry> messages;
  std::uint64_t total_messages = 0;
  std::int64_t updated_at = 0;
};
// {"chatId", "schemaVersion", "messages", "totalMessages", "updatedAt"}.
json::Value tail_to_json(const TranscriptTail& tail);

// Estimated bytes of a JSON value (the weight of cached items).
std::uint64_t json_weight(const json::Value& value);

// Converts a JSON value to a plain document value of the same shape.
crdt::Value json_to_doc_value(const json::Value& value);

class SessionDoc {
 public:
  // A new, empty document for one chat: `meta` gets chatId and schemaVersion 1.
  [[nodiscard]] static std::expected<SessionDoc, DocError> init(std::string_view chat_id);
  // Wraps an existing document (loaded, rebuilt or from a snapshot). Never fails.
  static SessionDoc from_doc(std::shared_ptr<crdt::Document> doc);

  SessionDoc(SessionDoc&&) noexcept;
  SessionDoc& operator=(SessionDoc&&) noexcept;
  SessionDoc(const SessionDoc&) = delete;
  SessionDoc& operator=(const SessionDoc&) = delete;
  ~SessionDoc();

  // The library document; other holders of it see the same state.
  const std::shared_ptr<crdt::Document>& doc() const;

  // --- updates, snapshots, commits ---
  // Applies updates or a snapshot with an empty origin.
  [[nodiscard]] std::expected<crdt::ImportStatus, DocError> import(std::span<const std::uint8_t> bytes) const;
  // The same import; `origin` reaches the change subscribers unchanged.
  [[nodiscard]] std::expected<crdt::ImportStatus, DocError> import_with(std::span<const std::uint8_t> bytes,
                                                                      std::string_view origin) const;
  // A full snapshot (state and history).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DocError> export_snapshot() const;
  // Commits the open transaction (no origin, no message) and opens the next.
  void commit() const;

  // --- layout ---
  // `chatId` when it holds text.
  std::optional<std::string> chat_id() const;
  crdt::Map meta_map() const;
  // The list `messages` or `commands`.
  crdt::List root_list(std::string_view name) const;
  crdt::MovableList queue_list() const;

  // Enters the change scope on this thread (waits while another thread holds it).
  [[nodiscard]] ChangeGuard enter_change_scope() const;

  // The transcript cache switch (on after from_doc).
  bool entry_cache_enabled() const;
  void set_entry_cache_enabled(bool enabled) const;
  CacheStats entry_cache_stats() const;
  CacheStats command_cache_stats() const;

  // --- transcript entries ---
  [[nodiscard]] std::expected<void, DocError> push_message(const SessionMessageEntry& entry) const;
  // Inserts so that `count` trailing entries stay behind the new one.
  [[nodiscard]] std::expected<void, DocError> insert_message_before_last(std::size_t count,
                                                                         const SessionMessageEntry& entry) const;
  // Sets the status of the first entry with the id; false when none has it.
  [[nodiscard]] std::expected<bool, DocError> set_message_status(std::string_view entry_id,
                                                                 MessageStatus status) const;
  // Adds an Error part once; false when the entry is not found.
  [[nodiscard]] std::expected<bool, DocError> append_error_part(std::string_view entry_id, std::string_view part_id,
                                                                std::string_view message) const;
  // The newest stored tool part with the id.
  std::optional<crdt::Map> find_tool_part(std::string_view part_id) const;

  // --- transcript reads ---
  // Every readable entry, in list order, through the entry cache.
  std::vector<SharedEntry> read_entries_shared() const;
  // Owned copies of read_entries_shared.
  [[nodiscard]] std::expected<std::vector<SessionMessageEntry>, DocError> read_entries() const;
  // Empties the entry cache; the next read parses every entry.
  void forget_cached_entries() const;
  // The newest entries holding at most `part_budget` parts, joined.
  [[nodiscard]] std::expected<std::vector<SessionMessageEntry>, DocError> read_opening_tail(
      std::size_t part_budget) const;
  // The tail record: the newest `limit` joined entries (0 means 64).
  [[nodiscard]] std::expected<TranscriptTail, DocError> materialize_tail(std::int64_t now_ms,
                                                                         std::size_t limit) const;
  // parse_entry, logging "skipping unsalvageable transcript entry" on failure.
  std::optional<SessionMessageEntry> parse_entry_or_skip(const json::Value& value) const;

  // --- commands ---
  [[nodiscard]] std::expected<void, DocError> queue_command(const SessionCommandEntry& entry) const;
  std::vector<SessionCommandEntry> read_commands() const;
  [[nodiscard]] std::expected<void, DocError> set_command_status(std::string_view id, SessionCommandStatus status,
                                                                 std::optional<std::string> resolution) const;
  [[nodiscard]] std::expected<bool, DocError> resolve_input(std::string_view request_id,
                                                            const std::vector<proto::UserInputAnswer>& answers) const;

  // --- queued messages ---
  std::vector<QueuedMessage> read_queue() const;
  [[nodiscard]] std::expected<void, DocError> push_queued(const QueuedMessage& message) const;
  [[nodiscard]] std::expected<void, DocError> insert_queued(std::size_t position, const QueuedMessage& message) const;
  [[nodiscard]] std::expected<bool, DocError> move_queued(std::string_view id, std::size_t target) const;
  [[nodiscard]] std::expected<std::optional<QueuedMessage>, DocError> take_queued(std::string_view id) const;
  [[nodiscard]] std::expected<bool, DocError> remove_queued(std::string_view id) const;
  [[nodiscard]] std::expected<bool, DocError> set_queued_text(std::string_view id, std::string_view text,
                                                              std::int64_t edited_at_ms) const;
  [[nodiscard]] std::expected<bool, DocError> set_queued_delivery_gate(
      std::string_view id, const std::optional<QueueDeliveryGate>& gate) const;
  [[nodiscard]] std::expected<bool, DocError> finish_queued_edit_with_attachments(
      std::string_view id, const std::optional<std::string>& text,
      const std::optional<std::vector<std::string>>& attachments, std::int64_t edited_at_ms) const;

  // --- metadata ---
  std::map<std::string, json::Value> sent_by() const;
  [[nodiscard]] std::expected<void, DocError> mark_sent_by(std::string_view key, const json::Value& value) const;
  std::optional<ContextUsage> context_usage() const;
  [[nodiscard]] std::expected<void, DocError> update_context_usage(std::optional<std::uint64_t> tokens,
                                                                   std::optional<std::uint64_t> window) const;
  [[nodiscard]] std::expected<void, DocError> clear_context_usage() const;
  std::map<std::string, ProviderSessionMark> provider_sessions() const;
  [[nodiscard]] std::expected<void, DocError> set_provider_session(std::string_view harness_key,
                                                                   const ProviderSessionMark& mark) const;
  bool provider_switched() const;
  [[nodiscard]] std::expected<void, DocError> mark_provider_switched() const;
  std::optional<std::string> fork_history_session() const;
  [[nodiscard]] std::expected<void, DocError> set_fork_history_session(std::string_view session) const;
  bool has_subagent_spawn(std::string_view part_id) const;
  [[nodiscard]] std::expected<bool, DocError> update_subagent_chip(std::string_view part_id,
                                                                   const std::optional<std::string>& ref,
                                                                   const std::optional<std::string>& status,
                                                                   const std::optional<std::string>& tail) const;

  // For the library's own code.
  internal::SessionState& state() const { return *state_; }

 private:
  explicit SessionDoc(std::unique_ptr<internal::SessionState> state);
  std::unique_ptr<internal::SessionState> state_;
};

// Writes an entry's scalar keys into its map, in the stored order.
[[nodiscard]] std::expected<void, DocError> write_entry_fields(crdt::Map& map, const SessionMessageEntry& entry);
// Appends a part map holding the part's stored record to a parts list.
[[nodiscard]] std::expected<void, DocError> write_part(crdt::List& parts, const MessagePart& part);
// True when a stored part's call starts a subagent.
bool is_subagent_spawn(const crdt::Map& part);

}  // namespace quarn::doc
