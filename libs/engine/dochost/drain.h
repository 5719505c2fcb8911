// The host side of a chat's commands and queue: on the device that hosts a
// chat's agent, the drain takes every pending command up once (the processed
// ledger is written before anything runs), executes it (a run becomes a turn,
// a steer enters the running turn, an answer reaches the agent, a Stop ends
// the turn) and writes its outcome back; then it sends the chat's queued rows,
// one at a time, whenever no turn runs.
//
//   HostDrain drains(host, store, sessions, ports);
//   co_await drains.drain_commands(chat);   // then
//   co_await drains.drain_queue(chat);
//
// Beside the drains the same object serves the person's actions on queued
// rows (edit leases in leases.h, send now / steer now / remove and the
// waiting list in queue_actions.h) and the retry of dead sends (retries.h).
//
// Everything the drain calls outside the document host, the documents store
// and the sessions engine goes through `DrainPorts`, wired by the engine's
// assembly. `HostDrain` is a cheap copy of a shared state; every member is
// safe from any thread. Waits use the current runtime's clock; background
// loops run as document-host tasks and end with the host's shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time.h"
#include "doc/commands.h"
#include "doc/queue.h"
#include "engine/core/engine_error.h"
#include "engine/dochost/chat_handle.h"
#include "engine/dochost/doc_host.h"
#include "engine/dochost/holds.h"
#include "proto/agent.h"
#include "proto/harness_id.h"
#include "proto/tool_call.h"
#include "rt/mutex.h"
#include "store/docs_store.h"

namespace quarn::engine::sessions {
class SessionsEngine;
}  // namespace quarn::engine::sessions

namespace quarn::engine::dochost {

// How a steer met the chat's live run.
enum class SteerResult { kDelivered, kNotTakenNow, kNoLiveRun };

// How a queued row is sent: as a new turn (the drain), into the live turn
// (steer now), or after stopping the turn in flight (send now).
enum class SendMode { kNewTurn, kSteer, kInterrupting };

// What executing one command produced.
struct CommandOutcome {
  doc::SessionCommandStatus status = doc::SessionCommandStatus::Applied;
  std::optional<std::string> resolution;
  friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

// The per-chat locks of the host. The queue lock serialises every change of
// the chat's queue on this device: writers of the queue elsewhere take the
// same lock through `HostDrain::locks`.
struct ChatLocks {
  // Held by whoever executes turn commands (run, steer) of the chat.
  rt::AsyncMutex run_permit;
  rt::AsyncMutex queue_lock;
  // Held while a Stop stops the turn. (The latest Stop that has acted is
  // kept by the chat handle: record_stop / cancelled_by_stop in holds.h.)
  rt::AsyncMutex stop_lock;
  std::atomic<bool> controls_loop{false};
  std::atomic<bool> attachment_wait{false};
};

using Answers = std::vector<proto::UserInputAnswer>;
using EngineResult = std::expected<void, core::EngineError>;

// Everything the drain calls of services built elsewhere. Members marked
// "required" must be set; an empty optional member does what its comment says.
struct DrainPorts {
  // --- runs (required) ---
  // Starts a run through the source-context dispatch; answers the run id.
  std::function<boost::asio::awaitable<std::expected<std::string, core::EngineError>>(
      std::string chat, proto::HarnessId harness, proto::RunRequest request, std::optional<std::string> message_id)>
      dispatch;
  // Ends the chat's live run and waits until it left (the run driver's
  // end_run): true when there was one.
  std::function<boost::asio::awaitable<std::expected<bool, core::EngineError>>(std::string chat)> stop_and_settle;
  // Hands a text to the chat's live turn. Empty: there is never a live run
  // that takes steers (kNoLiveRun).
  std::function<boost::asio::awaitable<std::expected<SteerResult, core::EngineError>>(
      std::string chat, std::string text, std::vector<std::string> attachments, std::optional<std::string> message_id,
      std::int64_t issued_at)>
      steer_now;

  // --- transcript and prompts ---
  // Writes the person's message (nothing when the id exists). Empty: a
  // plain user entry with the text.
  std::function<std::expected<void, doc::DocError>(ChatDocHandle&, std::string_view id, std::string_view text,
                                                   std::int64_t at_ms)>
      write_user_message;
  // The prompt of a queued row. Empty: the text alone.
  std::function<std::string(std::string_view text, const std::vector<std::string>& attachments)> queued_prompt;
  // The prompt of answers that start a new turn. Empty: the answers' labels.
  std::function<std::string(const std::vector<proto::UserInputQuestion>&, const Answers&)> respond_input_prompt;
  // Records a change of agent provider before a run. Empty: nothing.
  std::function<void(ChatDocHandle&, const proto::HarnessId&)> note_provider_switch;

  // --- holds of sends ---
  // Turns a message into a queued row that waits for the turn's end. Required
  // for holds; empty: holding fails with "holds not wired".
  std::function<EngineResult(ChatDocHandle&, std::string_view message_id, std::string_view text,
                             std::int64_t issued_at, bool steer, const std::optional<proto::RunRequest>& request)>
      hold_until_turn_end;
  // The running turn belongs to an earlier send. Empty: false.
  std::function<bool(ChatDocHandle&, const doc::SessionCommandEntry&, std::string_view message_id)>
      live_turn_sent_earlier;
  // A run request from the chat's registry row. Empty: none.
  std::function<std::optional<proto::RunRequest>(std::string_view chat, std::string_view prompt)>
      request_from_chat_row;
  // Takes the row's turn-end hold out (its request). Empty: none.
  std::function<std::optional<proto::RunRequest>(ChatDocHandle&, std::string_view row_id)> take_turn_end_hold;
  // The index of the next steered row (after those steered already). Empty: 0.
  std::function<std::size_t(ChatDocHandle&, std::string_view row_id)> steer_slot;
  // Forgets a row in the steered ids. Empty: nothing.
  std::function<void(ChatDocHandle&, std::string_view row_id)> forget_steered;
  // Empties the turn-end holds and the steered ids: the held ids first, then
  // the steered ones in order. Empty: none.
  std::function<std::vector<std::string>(ChatDocHandle&)> take_stop_cancelled;

  // --- attachments on the host ---
  // Attachment references of a command / a queued row whose files are not here. Empty: none.
  std::function<std::vector<std::string>(std::string_view chat, const doc::SessionCommandEntry&)>
      missing_attachments;
  std::function<std::vector<std::string>(std::string_view chat, const doc::QueuedMessage&)> missing_row_attachments;
  // Starts fetching references from the attachment store. Empty: nothing.
  std::function<void(std::string_view chat, const std::vector<std::string>& refs)> fetch_from_store;
  // Some bytes of these references are still travelling. Empty: false.
  std::function<bool(std::string_view chat, const std::vector<std::string>& refs)> bytes_on_their_way;
  std::function<void(std::string_view chat, const std::vector<std::string>& refs)> forget_store_looks;
  // The row's bytes are lost for good; then fail_queued_row fails it (true when it did). Empty: false.
  std::function<bool(std::string_view chat, const doc::QueuedMessage&)> row_bytes_lost;
  std::function<bool(ChatDocHandle&, const doc::QueuedMessage&)> fail_queued_row;
  // Resolves pending references in a prompt and its attachment list. Empty: unchanged.
  std::function<void(std::string_view chat, std::string& prompt, std::vector<std::string>& attachments)>
      resolve_attachment_refs;

  // --- the run's surroundings ---
  // Materialises the request's worktree, claims the chat for this device and
  // stamps the chat row (cwd, branch, run configuration); answers the request
  // to run (its cwd moved where the run goes, no worktree) or the error that
  // rejects the run. Empty: the worktree is dropped and nothing is stamped.
  std::function<boost::asio::awaitable<std::expected<proto::RunRequest, core::EngineError>>(
      std::string chat, std::string command_id, proto::RunRequest request)>
      prepare_run;
  // Whether this device hosts the chat; an error is a failed registry read.
  // Empty: every chat is hosted here.
  std::function<std::expected<bool, std::string>(std::string_view chat)> hosts_chat;
  // The sleep quiesce holds drains off. Empty: never.
  std::function<bool()> quiesced;
  // The host's resumed flag (set when a sleep quiesce was lifted). Empty: false.
  std::function<bool()> resumed;

  // --- delivery around the host (retries) ---
  // Re-offers held sends of the chat (clears failures, wakes the workers). Empty: nothing.
  std::function<void(std::string_view chat)> restart_held_sends;
  std::function<void(std::string_view chat)> nudge_remote_host;
  std::function<void(std::string_view chat, const doc::SessionCommandEntry&)> relay_command;
  // Keeps a re-issued command as a held send when its files still travel;
  // true when it was held. Empty: never held.
  std::function<std::expected<bool, core::EngineError>(std::string_view chat, const doc::SessionCommandEntry&)>
      hold_reissued;
  // Lifetime of a new command of the chat. Empty: 86,400,000 ms.
  std::function<std::int64_t(std::string_view chat)> command_ttl;

  // Fresh ids. Empty: core::new_id.
  std::function<std::string()> new_id;
  // Wall clock (expiries, leases, message times). Null: the system clock.
  const base::Clock* wall = nullptr;
};

struct HostDrainState;

class HostDrain final : public ChatDrains {
 public:
  // `sessions` absent: drains do nothing and sends fail with "sessions engine not wired".
  HostDrain(DocHost host, std::shared_ptr<store::DocsStore> store, std::optional<sessions::SessionsEngine> sessions,
            DrainPorts ports);

  // The full command drain (starting the chat's controls loop once).
  boost::asio::awaitable<void> drain_commands(std::shared_ptr<ChatDocHandle> chat) override;
  boost::asio::awaitable<void> drain_queue(std::shared_ptr<ChatDocHandle> chat) override;
  // One pass of the command drain; `controls_only` never takes the run permit.
  boost::asio::awaitable<void> drain_command_kind(std::shared_ptr<ChatDocHandle> chat, bool controls_only);
  // Commands, then the queue, ended by the host's shutdown (a host task).
  void spawn_chat_drain(std::shared_ptr<ChatDocHandle> chat) const;

  // Executes one runnable command.
  boost::asio::awaitable<std::expected<CommandOutcome, core::EngineError>> execute(
      std::shared_ptr<ChatDocHandle> chat, doc::SessionCommandEntry entry);
  // Sends a row already taken out of the queue (the caller puts it back on failure).
  boost::asio::awaitable<EngineResult> send_queued_row(std::shared_ptr<ChatDocHandle> chat, doc::QueuedMessage row,
                                                       SendMode mode);
  // Writes a command's status; a failed write is logged.
  void resolve_command(const ChatDocHandle& chat, std::string_view id, doc::SessionCommandStatus status,
                       std::optional<std::string> resolution) const;
  // Takes the rows of a Stop out of the queue into the transcript.
  void cancel_held_sends(ChatDocHandle& chat) const;

  // The per-chat locks (made on first use, kept for the host's life).
  std::shared_ptr<ChatLocks> locks(std::string_view chat) const;
  // The host's in-flight command set: insert (false when present), remove, test.
  bool begin_in_flight(std::string_view id) const;
  void end_in_flight(std::string_view id) const;
  bool in_flight(std::string_view id) const;
  // Full command drains running now.
  std::uint64_t drain_activity() const;
  // The outcome of a command that the relay path executed, kept on the
  // command's ledger row (which survives a restart): the crash recovery
  // writes it instead of rejecting the command. A failed write is logged
  // and returned.
  EngineResult note_relayed_outcome(std::string_view command_id, const CommandOutcome& outcome) const;

  // Whether this device hosts the chat (a failed registry read: not hosted).
  bool hosts(std::string_view chat) const;
  // Starts the controls loop of the chat unless one runs.
  void start_controls_loop(const std::shared_ptr<ChatDocHandle>& chat) const;
  // Records that the chat waits for attachment bytes (one loop per chat).
  void arm_attachment_wait(const std::shared_ptr<ChatDocHandle>& chat) const;
  // Arms the lease-expiry task of an edited row.
  void arm_queue_edit_expiry(const std::shared_ptr<ChatDocHandle>& chat, std::string row_id, std::string lease_id,
                             std::int64_t expires_at_ms) const;

  const DocHost& host() const;
  const std::shared_ptr<store::DocsStore>& store() const;
  const std::optional<sessions::SessionsEngine>& sessions() const;
  const DrainPorts& ports() const;
  std::int64_t now_ms() const;
  std::string fresh_id() const;

  explicit HostDrain(std::shared_ptr<HostDrainState> state) : s_(std::move(state)) {}
  const std::shared_ptr<HostDrainState>& state() const { return s_; }

 private:
  std::shared_ptr<HostDrainState> s_;
};

// Message ids of the pending runs and steers before `position`.
std::vector<std::string> pending_message_ids_before(const std::vector<doc::SessionCommandEntry>& commands,
                                                    std::size_t position);
// The questions of the newest unresolved input request with that id.
std::optional<std::vector<proto::UserInputQuestion>> pending_input_request(
    const std::vector<doc::SharedEntry>& entries, std::string_view request_id);
// A command's expiry: expiresAt, else issuedAt + one day.
std::int64_t command_expiry(const doc::SessionCommandEntry& entry);
// Kind tests of command payloads.
bool is_turn_command(const doc::SessionCommandEntry& entry);

// Exact texts.
inline constexpr std::string_view kInterrupted = "interrupted before completion — retry to send again";
inline constexpr std::string_view kAttachmentsNeverArrived = "attachments never arrived";
inline constexpr std::string_view kCancelledByStop = "cancelled by the Stop sent after it";
inline constexpr std::string_view kHeldUntilTurnEnds = "held until the turn ends";
inline constexpr std::string_view kNoLiveRunNoConfig = "no live run and no prior run config";
inline constexpr std::string_view kSessionsNotWired = "sessions engine not wired";
inline constexpr std::string_view kImagesUploading = "this message's images are still uploading";
inline constexpr std::string_view kUpdatePending = "agent update pending; the message remains queued";
inline constexpr std::string_view kBlockedForEditing = "queued message is blocked for editing or review";

}  // namespace quarn::engine::dochost
