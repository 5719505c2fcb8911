// HostDrain's state, its small shared helpers and the pure command helpers.
#include "engine/dochost/drain.h"
#include "engine/dochost/holds.h"

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/core/ids.h"
#include "engine/dochost/internal/drain_state.h"
#include "engine/dochost/queue_ops.h"
#include "rt/time.h"

namespace quarn::engine::dochost {

using namespace drain_internal;

namespace {
}  // namespace

HostDrain::HostDrain(DocHost host, std::shared_ptr<store::DocsStore> store,
                     std::optional<sessions::SessionsEngine> sessions, DrainPorts ports)
    : s_(std::make_shared<HostDrainState>(std::move(host), std::move(store), std::move(sessions), std::move(ports))) {}

const DocHost& HostDrain::host() const { return s_->host; }
const std::shared_ptr<store::DocsStore>& HostDrain::store() const { return s_->store; }
const std::optional<sessions::SessionsEngine>& HostDrain::sessions() const { return s_->sessions; }
const DrainPorts& HostDrain::ports() const { return s_->ports; }

std::int64_t HostDrain::now_ms() const {
  return s_->ports.wall ? s_->ports.wall->now_ms() : base::system_clock().now_ms();
}

std::string HostDrain::fresh_id() const { return s_->ports.new_id ? s_->ports.new_id() : core::new_id(); }

std::shared_ptr<ChatLocks> HostDrain::locks(std::string_view chat) const {
  std::lock_guard l(s_->locks_mu);
  auto it = s_->locks.find(chat);
  if (it == s_->locks.end()) it = s_->locks.emplace(std::string(chat), std::make_shared<ChatLocks>()).first;
  return it->second;
}

bool HostDrain::begin_in_flight(std::string_view id) const {
  std::lock_guard l(s_->in_flight_mu);
  return s_->in_flight.emplace(id).second;
}

void HostDrain::end_in_flight(std::string_view id) const {
  std::lock_guard l(s_->in_flight_mu);
  if (auto it = s_->in_flight.find(id); it != s_->in_flight.end()) s_->in_flight.erase(it);
}

bool HostDrain::in_flight(std::string_view id) const {
  std::lock_guard l(s_->in_flight_mu);
  return s_->in_flight.contains(id);
}

std::uint64_t HostDrain::drain_activity() const { return s_->activity.load(); }

EngineResult HostDrain::note_relayed_outcome(std::string_view command_id, const CommandOutcome& outcome) const {
  const store::LedgerOutcome kept{std::string(doc::command_status_text(outcome.status)), outcome.resolution};
  auto written = s_->store->keep_outcome(command_id, kept);
  if (!written) {
    drain_log()->warn(log::event("relayed outcome write failed",
                          {{"command", command_id}, {"error", written.error().message()}}));
    return std::unexpected(core::EngineError::store(written.error().message()));
  }
  return {};
}

bool HostDrain::hosts(std::string_view chat) const {
  if (!s_->ports.hosts_chat) return true;
  auto hosted = s_->ports.hosts_chat(chat);
  if (!hosted) {
    // Unknown is not ours: draining it here could run its commands on two devices.
    drain_log()->warn(log::event("host check failed; not draining", {{"chat", chat}, {"error", hosted.error()}}));
    return false;
  }
  return *hosted;
}

void HostDrain::resolve_command(const ChatDocHandle& chat, std::string_view id, doc::SessionCommandStatus status,
                                std::optional<std::string> resolution) const {
  auto written = chat.doc()->set_command_status(id, status, std::move(resolution));
  if (!written) {
    drain_log()->warn(log::event("command outcome write failed",
                          {{"chat", chat.chat_id()}, {"command", id}, {"error", written.error().message()}}));
  }
}

// ------------------------------------------------------------- pure helpers

bool is_turn_command(const doc::SessionCommandEntry& entry) {
  return std::holds_alternative<doc::CommandRun>(entry.payload) ||
         std::holds_alternative<doc::CommandSteer>(entry.payload);
}

std::vector<std::string> pending_message_ids_before(const std::vector<doc::SessionCommandEntry>& commands,
                                                    std::size_t position) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < position && i < commands.size(); ++i) {
    const auto& c = commands[i];
    if (c.status != doc::SessionCommandStatus::Pending || !is_turn_command(c)) continue;
    if (auto id = command_message_id(c)) out.push_back(std::move(*id));
  }
  return out;
}

std::optional<std::vector<proto::UserInputQuestion>> pending_input_request(
    const std::vector<doc::SharedEntry>& entries, std::string_view request_id) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!*it) continue;
    for (const auto& part : (*it)->parts) {
      const auto* input = std::get_if<doc::InputPart>(&part.body);
      if (input && input->request_id == request_id && !input->resolved) return input->questions;
    }
  }
  return std::nullopt;
}

std::int64_t command_expiry(const doc::SessionCommandEntry& entry) {
  return entry.expires_at.value_or(entry.issued_at + doc::kCommandDefaultTtlMs);
}

// ------------------------------------------------------------- shared helpers

namespace drain_internal {

const std::shared_ptr<spdlog::logger>& drain_log() {
  static const auto l = log::logger(kTarget);
  return l;
}

bool processed(const HostDrain& d, std::string_view command_id) {
  auto p = d.store()->is_processed(command_id);
  return p && *p;
}

std::optional<CommandOutcome> kept_outcome(const HostDrain& d, std::string_view command_id) {
  auto kept = d.store()->kept_outcome(command_id);
  if (!kept) {
    drain_log()->warn(
        log::event("relayed outcome read failed", {{"command", command_id}, {"error", kept.error().message()}}));
    return std::nullopt;
  }
  if (!*kept) return std::nullopt;
  const auto status = doc::command_status_from_text((*kept)->status);
  if (!status) {
    drain_log()->warn(log::event("relayed outcome unreadable", {{"command", command_id}, {"status", (*kept)->status}}));
    return std::nullopt;
  }
  return CommandOutcome{*status, std::move((*kept)->resolution)};
}

std::optional<doc::QueuedMessage> find_row(const ChatDocHandle& chat, std::string_view id) {
  for (auto& row : chat.doc()->read_queue()) {
    if (row.id == id) return std::move(row);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<LockedChat, core::EngineError>> open_locked(HostDrain d, std::string chat_id) {
  if (auto hosted = host_check(d, chat_id); !hosted) co_return std::unexpected(hosted.error());
  auto chat = d.host().open(chat_id);
  if (!chat) co_return std::unexpected(open_error(chat.error()));
  auto chat_locks = d.locks(chat_id);
  auto lock = chat_locks->queue_lock.lock();
  auto guard = co_await std::move(lock);
  co_return LockedChat{std::move(*chat), std::move(guard)};
}

boost::asio::awaitable<std::expected<LockedRow, core::EngineError>> open_row(HostDrain d, std::string chat_id,
                                                                            std::string row_id) {
  auto open = open_locked(d, std::move(chat_id));
  auto locked = co_await std::move(open);
  if (!locked) co_return std::unexpected(locked.error());
  LockedRow out{std::move(*locked), d.now_ms(), std::nullopt};
  out.row = find_row(*out.locked.chat, row_id);
  co_return out;
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  auto sleep = rt::sleep_for(d);
  co_await std::move(sleep);
}

std::chrono::steady_clock::time_point mono_now() { return rt::current_clock().now(); }

EngineResult host_check(const HostDrain& d, std::string_view chat) {
  if (d.hosts(chat)) return {};
  return std::unexpected(core::EngineError::other("device " + d.host().config().device_id + " does not host chat " +
                                                  std::string(chat)));
}

std::expected<void, doc::DocError> write_user_message(const HostDrain& d, ChatDocHandle& chat, std::string_view id,
                                                      std::string_view text, std::int64_t at_ms) {
  if (d.ports().write_user_message) return d.ports().write_user_message(chat, id, text, at_ms);
  for (const auto& e : chat.doc()->read_entries_shared()) {
    if (e && e->id == id) return {};
  }
  doc::SessionMessageEntry entry;
  entry.id = std::string(id);
  entry.role = doc::MessageRole::User;
  entry.parts.push_back(doc::MessagePart::text(std::string(id) + "-text", std::string(text)));
  entry.created_at = at_ms;
  entry.device_id = chat.device_id();
  entry.status = doc::MessageStatus::Complete;
  return chat.doc()->push_message(entry);
}

void set_queue_flags(ChatDocHandle& chat, bool paused, bool pending_drain) {
  chat.pending_drain.store(pending_drain, std::memory_order_release);
  chat.queue_paused.store(paused, std::memory_order_release);
}

std::vector<std::string> missing_row_attachments(const HostDrain& d, std::string_view chat,
                                                 const doc::QueuedMessage& row) {
  if (!d.ports().missing_row_attachments) return {};
  return d.ports().missing_row_attachments(chat, row);
}

}  // namespace drain_internal
}  // namespace quarn::engine::dochost
