#include "engine/dochost/queue_ops.h"

#include <chrono>
#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/text.h"
#include "engine/core/ids.h"
#include "engine/dochost/queue_prompt.h"
#include "rt/time.h"

namespace quarn::engine::dochost {

namespace {

const std::shared_ptr<spdlog::logger>& queue_ops_log() {
  static const auto l = log::logger("quarn_engine::doc_host");
  return l;
}

// The longest wait of a lease timer: far beyond any lease, and well inside
// the clock's range.
constexpr std::int64_t kMaxLeaseDelayMs = std::int64_t{100} * 365 * 24 * 3'600'000;

// Built outside any coroutine: g++ 12 miscompiles lambdas that capture a
// coroutine's parameters.
boost::asio::awaitable<void> edit_expiry_task(
    std::function<boost::asio::awaitable<void>(std::shared_ptr<ChatDocHandle>, std::string, std::string, std::int64_t)>
        end_lease,
    std::shared_ptr<ChatDocHandle> handle, std::string row_id, std::string lease_id, std::int64_t delay_ms,
    std::int64_t expires_at_ms) {
  auto sleeping = rt::sleep_for(std::chrono::milliseconds(std::min(delay_ms, kMaxLeaseDelayMs)));
  co_await std::move(sleeping);
  if (!end_lease) co_return;
  auto ending = end_lease(std::move(handle), std::move(row_id), std::move(lease_id), expires_at_ms);
  co_await std::move(ending);
}

}  // namespace

bool is_cloud_device(std::string_view device_id) { return device_id.starts_with("cloud-"); }

EngineError open_error(const OpenError& error) {
  return std::visit(
      [](const auto& e) -> EngineError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return EngineError::other(e);
        } else if constexpr (std::is_same_v<T, doc::DocError>) {
          return EngineError(e);
        } else {
          return EngineError::store(e.message());
        }
      },
      error.value());
}

std::vector<store::HeldUpload> held_uploads(const std::vector<AttachmentTransfer>& transfers) {
  std::vector<store::HeldUpload> out;
  out.reserve(transfers.size());
  for (const auto& t : transfers) out.push_back(store::HeldUpload{.upload_id = t.upload_id, .file_name = t.file_name});
  return out;
}

QueueOps::QueueOps(DocHost host, QueueServices services) : host_(std::move(host)), services_(std::move(services)) {}

std::int64_t QueueOps::now_ms() const { return services_.now_ms ? services_.now_ms() : core::now_ms(); }
std::string QueueOps::new_id() const { return services_.new_id ? services_.new_id() : core::new_id(); }

AttachmentRoute QueueOps::route_of(std::string_view chat_id) const {
  const auto& route = services_.neighbours.attachment_route;
  return route ? route(chat_id) : AttachmentRoute::kDirect;
}

void QueueOps::unarchive(std::string_view chat_id) const {
  if (services_.neighbours.unarchive_on_send) services_.neighbours.unarchive_on_send(chat_id);
}

std::expected<QueueOps::HoldDecision, EngineError> QueueOps::decide_hold(
    std::string_view chat_id, const std::vector<AttachmentTransfer>& transfers) const {
  auto active = services_.store->has_active_held_send(chat_id);
  if (!active) return std::unexpected(EngineError::store(active.error().message()));
  // An earlier waiting send is never overtaken, whatever the route.
  if (*active) return HoldDecision{.hold = true, .route = route_of(chat_id)};
  if (transfers.empty()) return HoldDecision{};
  const AttachmentRoute route = route_of(chat_id);
  return HoldDecision{.hold = route != AttachmentRoute::kDirect, .route = route};
}

std::expected<std::string, EngineError> QueueOps::queue_message_with_transfers(
    std::string_view chat_id, std::string_view text, std::vector<std::string> attachments, bool hold_for_turn_end,
    std::vector<AttachmentTransfer> transfers) const {
  auto opened = host_.open(chat_id);
  if (!opened) return std::unexpected(open_error(opened.error()));
  const std::shared_ptr<ChatDocHandle>& handle = *opened;

  doc::QueuedMessage row;
  row.id = new_id();
  row.text = !attachments.empty() && base::is_blank(text) ? std::string(kAttachedImagesText) : std::string(text);
  row.attachments = std::move(attachments);
  row.hold_for_turn_end = hold_for_turn_end;
  row.issued_by = host_.config().device_id;
  row.issued_at = now_ms();

  auto decision = decide_hold(chat_id, transfers);
  if (!decision) return std::unexpected(std::move(decision.error()));
  if (decision->hold) {
    const std::string id = row.id;
    const bool also_peer = decision->route == AttachmentRoute::kPeerLink;
    auto held = hold_send(id, chat_id, store::HeldRow{std::move(row)}, transfers, also_peer);
    if (!held) return std::unexpected(std::move(held.error()));
    unarchive(chat_id);
    return id;
  }

  if (auto pushed = handle->doc()->push_queued(row); !pushed) return std::unexpected(EngineError(pushed.error()));
  // On disk before the sender hears the id: a crash a moment later keeps it.
  host_.save_snapshot(*handle, false);
  handle->publish_queue();
  if (!transfers.empty() && services_.neighbours.deliver_queued_attachments) {
    host_.spawn_task(services_.neighbours.deliver_queued_attachments(std::string(chat_id), std::move(transfers)));
  }
  unarchive(chat_id);
  if (services_.neighbours.nudge_remote_host) services_.neighbours.nudge_remote_host(chat_id);
  return row.id;
}

std::int64_t QueueOps::command_lifetime_ms(std::string_view chat_id) const {
  if (!services_.registry) return kCommandLifetimeMs;
  auto row = services_.registry->chat_row(chat_id);
  if (row && *row && is_cloud_device((*row)->host_device)) return kCloudCommandLifetimeMs;
  return kCommandLifetimeMs;
}

std::expected<std::string, EngineError> QueueOps::queue_command_with_transfers(
    std::string_view chat_id, const doc::SessionCommandPayload& payload,
    std::vector<AttachmentTransfer> transfers) const {
  queue_ops_log()->debug(log::event("queue command", {{"chat", chat_id}}));
  auto opened = host_.open(chat_id);
  if (!opened) return std::unexpected(open_error(opened.error()));
  const std::shared_ptr<ChatDocHandle>& handle = *opened;

  const bool turn_kind =
      std::holds_alternative<doc::CommandRun>(payload) || std::holds_alternative<doc::CommandSteer>(payload);
  if (turn_kind) {
    auto decision = decide_hold(chat_id, transfers);
    if (!decision) return std::unexpected(std::move(decision.error()));
    if (decision->hold) {
      const std::string id = new_id();
      const bool also_peer = decision->route == AttachmentRoute::kPeerLink;
      auto held = hold_send(id, chat_id, store::HeldCommand{payload}, transfers, also_peer);
      if (!held) return std::unexpected(std::move(held.error()));
      unarchive(chat_id);
      return id;
    }
  }

  doc::SessionCommandEntry entry;
  entry.id = new_id();
  entry.payload = payload;
  entry.issued_by = host_.config().device_id;
  entry.issued_at = now_ms();
  const auto entries = handle->doc()->read_entries_shared();
  if (!entries.empty()) entry.based_on = doc::CommandBasedOn{.turn_id = entries.back()->id, .frontier = std::nullopt};
  entry.expires_at = entry.issued_at + command_lifetime_ms(chat_id);
  entry.status = doc::SessionCommandStatus::Pending;
  if (auto queued = handle->doc()->queue_command(entry); !queued) return std::unexpected(EngineError(queued.error()));
  host_.save_snapshot(*handle, false);  // on disk before the sender hears of it

  if (turn_kind) unarchive(chat_id);
  if (services_.neighbours.nudge_remote_host) services_.neighbours.nudge_remote_host(chat_id);
  if (services_.neighbours.relay_command) {
    host_.spawn_task(services_.neighbours.relay_command(std::string(chat_id), entry, std::move(transfers)));
  }
  return entry.id;
}

std::expected<bool, EngineError> QueueOps::move_queued_message(std::string_view chat_id, std::string_view message_id,
                                                               std::size_t to_index) const {
  auto opened = host_.open(chat_id);
  if (!opened) return std::unexpected(open_error(opened.error()));
  auto moved = (*opened)->doc()->move_queued(message_id, to_index);
  if (!moved) return std::unexpected(EngineError(moved.error()));
  if (*moved) (*opened)->publish_queue();
  return *moved;
}

std::expected<bool, EngineError> QueueOps::update_queued_message(std::string_view chat_id,
                                                                 std::string_view message_id,
                                                                 std::string_view text) const {
  auto opened = host_.open(chat_id);
  if (!opened) return std::unexpected(open_error(opened.error()));
  auto changed = (*opened)->doc()->set_queued_text(message_id, text, now_ms());
  if (!changed) return std::unexpected(EngineError(changed.error()));
  if (*changed) (*opened)->publish_queue();
  return *changed;
}

void QueueOps::arm_queue_edit_expiry(std::shared_ptr<ChatDocHandle> handle, std::string row_id, std::string lease_id,
                                     std::int64_t expires_at_ms) const {
  std::int64_t delay = 0;
  if (__builtin_sub_overflow(expires_at_ms, now_ms(), &delay)) delay = std::numeric_limits<std::int64_t>::max();
  delay = std::max<std::int64_t>(delay, 0);
  host_.spawn_task(edit_expiry_task(services_.neighbours.end_edit_lease, std::move(handle), std::move(row_id),
                                    std::move(lease_id), delay, expires_at_ms));
}

std::expected<void, EngineError> QueueOps::restart_waiting_clocks(std::string_view chat_id) const {
  if (!services_.registry) return {};
  auto row = services_.registry->chat_row(chat_id);
  if (!row || !*row) return {};
  if (!services_.neighbours.retry_send) return {};
  return services_.neighbours.retry_send(chat_id, kRestartClocksMarginMs);
}

std::expected<void, EngineError> QueueOps::hold_send(std::string_view id, std::string_view chat_id,
                                                     store::HeldBody body,
                                                     const std::vector<AttachmentTransfer>& transfers,
                                                     bool also_peer) const {
  const store::HeldPayload payload{.body = std::move(body), .uploads = held_uploads(transfers), .also_peer = also_peer};
  auto stored = services_.store->hold_send(id, chat_id, payload, now_ms());
  if (!stored) return std::unexpected(EngineError::store(stored.error().message()));
  if (services_.neighbours.publish_held_sends) services_.neighbours.publish_held_sends();
  if (services_.neighbours.start_held_send_worker) services_.neighbours.start_held_send_worker(chat_id);
  return {};
}

std::size_t steer_slot(ChatDocHandle& handle, std::string_view message_id) {
  auto& state = handle.queue_state;
  std::lock_guard lock(state.steered_mu);
  const std::vector<doc::QueuedMessage> queue = handle.doc()->read_queue();
  auto queued = [&](const std::string& id) {
    return std::any_of(queue.begin(), queue.end(), [&](const doc::QueuedMessage& m) { return m.id == id; });
  };
  std::erase_if(state.steered_ids, [&](const std::string& id) { return !queued(id); });
  std::size_t slot = 0;
  for (const auto& row : queue) {
    if (std::find(state.steered_ids.begin(), state.steered_ids.end(), row.id) == state.steered_ids.end()) break;
    ++slot;
  }
  state.steered_ids.emplace_back(message_id);
  return slot;
}

std::expected<void, EngineError> write_user_message(ChatDocHandle& handle, std::string_view entry_id,
                                                    std::string_view text, std::int64_t created_at_ms) {
  const doc::SessionDoc& d = *handle.doc();
  for (const doc::SharedEntry& e : d.read_entries_shared()) {
    if (e->id == entry_id) return {};
  }
  doc::SessionMessageEntry entry;
  entry.id = std::string(entry_id);
  entry.role = doc::MessageRole::User;
  entry.parts.push_back(doc::MessagePart::text("t0", std::string(text)));
  entry.created_at = created_at_ms;
  entry.device_id = handle.device_id();
  entry.status = doc::MessageStatus::Complete;
  if (auto pushed = d.push_message(entry); !pushed) return std::unexpected(EngineError(pushed.error()));
  return {};
}

}  // namespace quarn::engine::dochost
