// Edit leases of queued rows and their expiry tasks.
// g++ 12 warns falsely about the coroutine frames' allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/dochost/leases.h"

#include "base/crypto.h"
#include "base/text.h"
#include "engine/dochost/internal/drain_state.h"

namespace quarn::engine::dochost {

using namespace drain_internal;

std::string edit_text_hash(std::string_view text) { return base::sha256_hex(text); }

namespace {

doc::QueueDeliveryGate review_of(const doc::GateEditing& lease, std::int64_t now) {
  return doc::QueueDeliveryGate{doc::GateReviewRequired{lease.lease_id, lease.owner_device_id, now,
                                                        lease.base_text_hash}};
}

}  // namespace

boost::asio::awaitable<std::expected<BeginEditOutcome, core::EngineError>> begin_queued_edit(
    HostDrain d, std::string chat_id, std::string row_id, std::string device, std::string instance) {
  auto open = open_row(d, chat_id, row_id);
  auto found = co_await std::move(open);
  if (!found) co_return std::unexpected(found.error());
  const auto& chat = found->locked.chat;
  const std::int64_t now = found->now;
  const auto& row = found->row;
  if (!row) co_return EditMissing{};
  if (row->delivery_gate) {
    const auto* lease = std::get_if<doc::GateEditing>(&row->delivery_gate->v);
    if (lease && now < lease->expires_at_ms &&
        (lease->owner_device_id != device || lease->owner_instance_id != instance)) {
      co_return EditLocked{lease->owner_device_id, lease->expires_at_ms};
    }
  }
  doc::GateEditing lease{d.fresh_id(), device, instance, now, now + kEditLeaseMs, edit_text_hash(row->text)};
  auto written = chat->doc()->set_queued_delivery_gate(row_id, doc::QueueDeliveryGate{lease});
  if (!written) co_return std::unexpected(core::EngineError(written.error()));
  if (!*written) co_return EditMissing{};
  chat->publish_queue();
  d.host().save_snapshot(*chat, false);
  d.arm_queue_edit_expiry(chat, row_id, lease.lease_id, lease.expires_at_ms);
  co_return EditAcquired{lease.lease_id, row->text, row->attachments, lease.base_text_hash, lease.expires_at_ms};
}

boost::asio::awaitable<std::expected<RenewEditOutcome, core::EngineError>> renew_queued_edit(
    HostDrain d, std::string chat_id, std::string row_id, std::string lease_id) {
  auto open = open_row(d, chat_id, row_id);
  auto found = co_await std::move(open);
  if (!found) co_return std::unexpected(found.error());
  const auto& chat = found->locked.chat;
  const std::int64_t now = found->now;
  const auto& row = found->row;
  if (!row) co_return EditMissing{};
  const doc::GateEditing* held = row->delivery_gate ? std::get_if<doc::GateEditing>(&row->delivery_gate->v) : nullptr;
  if (!held || held->lease_id != lease_id) co_return EditLost{};
  const auto& document = chat->doc();
  if (now >= held->expires_at_ms) {
    (void)document->set_queued_delivery_gate(row_id, review_of(*held, now));
    chat->publish_queue();
    d.host().save_snapshot(*chat, false);
    co_return EditLost{};
  }
  doc::GateEditing renewed = *held;
  renewed.expires_at_ms = now + kEditLeaseMs;
  auto written = document->set_queued_delivery_gate(row_id, doc::QueueDeliveryGate{renewed});
  if (!written) co_return std::unexpected(core::EngineError(written.error()));
  if (!*written) co_return EditMissing{};
  chat->publish_queue();
  d.arm_queue_edit_expiry(chat, row_id, lease_id, renewed.expires_at_ms);
  co_return EditRenewed{renewed.expires_at_ms};
}

namespace {

// The edit's owner is the lease (or, after it ran out, the review marker) with that id.
bool owns(const doc::QueuedMessage& row, std::string_view lease_id) {
  if (!row.delivery_gate) return false;
  if (const auto* lease = std::get_if<doc::GateEditing>(&row.delivery_gate->v)) return lease->lease_id == lease_id;
  return std::get<doc::GateReviewRequired>(row.delivery_gate->v).previous_lease_id == lease_id;
}

std::string_view base_hash(const doc::QueuedMessage& row) {
  if (const auto* lease = std::get_if<doc::GateEditing>(&row.delivery_gate->v)) return lease->base_text_hash;
  return std::get<doc::GateReviewRequired>(row.delivery_gate->v).base_text_hash;
}

// What the finish writes, or the conflict that stops it.
std::variant<std::pair<std::optional<std::string>, std::optional<std::vector<std::string>>>, EditConflict> edit_of(
    const doc::QueuedMessage& row, const FinishEdit& f) {
  using Write = std::pair<std::optional<std::string>, std::optional<std::vector<std::string>>>;
  switch (f.action) {
    case FinishAction::kCommit: {
      const auto base = base_hash(row);
      if (*f.expected_text_hash != base || edit_text_hash(row.text) != base) return EditConflict{row.text};
      std::string text = *f.text;
      const std::size_t files = f.attachments ? f.attachments->size() : row.attachments.size();
      if (files != 0 && base::is_blank(text)) text = std::string(kSeeAttached);
      return Write{std::move(text), f.attachments};
    }
    case FinishAction::kDiscard:
      return Write{std::string(), std::nullopt};
    case FinishAction::kCancel:
    case FinishAction::kReleaseUnchanged:
      break;
  }
  return Write{std::nullopt, std::nullopt};
}

}  // namespace

boost::asio::awaitable<std::expected<FinishEditOutcome, core::EngineError>> finish_queued_edit(
    HostDrain d, std::string chat_id, std::string row_id, std::string lease_id, FinishEdit finish) {
  if (auto hosted = host_check(d, chat_id); !hosted) co_return std::unexpected(hosted.error());
  if (finish.action == FinishAction::kCommit && (!finish.text || !finish.expected_text_hash)) {
    co_return std::unexpected(core::EngineError::other(std::string(kCommitNeedsTextAndHash)));
  }
  std::shared_ptr<ChatDocHandle> chat;
  {
    auto open = open_row(d, chat_id, row_id);
    auto found = co_await std::move(open);
    if (!found) co_return std::unexpected(found.error());
    chat = found->locked.chat;
    const auto& row = found->row;
    if (!row) co_return EditMissing{};
    if (!owns(*row, lease_id)) co_return EditLost{};
    auto edit = edit_of(*row, finish);
    if (auto* conflict = std::get_if<EditConflict>(&edit)) co_return std::move(*conflict);
    const auto& write = std::get<0>(edit);
    auto written =
        chat->doc()->finish_queued_edit_with_attachments(row_id, write.first, write.second, d.now_ms());
    if (!written) co_return std::unexpected(core::EngineError(written.error()));
    if (!*written) co_return EditMissing{};
    chat->publish_queue();
    d.host().save_snapshot(*chat, false);
  }
  auto drain = d.drain_queue(chat);
  co_await std::move(drain);
  co_return EditFinished{finish.action};
}

// ------------------------------------------------------------------ expiry task

namespace {

boost::asio::awaitable<void> lease_expiry(HostDrain d, std::weak_ptr<ChatDocHandle> weak, std::string row_id,
                                          std::string lease_id, std::int64_t expires_at_ms) {
  const std::int64_t delay = std::max<std::int64_t>(0, expires_at_ms - d.now_ms());
  auto sleep = pause(std::chrono::milliseconds(delay));
  co_await std::move(sleep);
  auto chat = weak.lock();
  if (!chat) co_return;
  bool expired = false;
  {
    auto chat_locks = d.locks(chat->chat_id());
    auto lock = chat_locks->queue_lock.lock();
    auto guard = co_await std::move(lock);
    const auto row = find_row(*chat, row_id);
    if (!row || !row->delivery_gate) co_return;
    const auto* lease = std::get_if<doc::GateEditing>(&row->delivery_gate->v);
    const std::int64_t now = d.now_ms();
    if (!lease || lease->lease_id != lease_id || lease->expires_at_ms != expires_at_ms || expires_at_ms > now) {
      co_return;
    }
    auto written = chat->doc()->set_queued_delivery_gate(row_id, review_of(*lease, now));
    if (!written || !*written) co_return;
    chat->publish_queue();
    d.host().save_snapshot(*chat, false);
    expired = true;
  }
  if (expired) {
    auto drain = d.drain_queue(chat);
    co_await std::move(drain);
  }
}

}  // namespace

void HostDrain::arm_queue_edit_expiry(const std::shared_ptr<ChatDocHandle>& chat, std::string row_id,
                                      std::string lease_id, std::int64_t expires_at_ms) const {
  s_->host.spawn_task(lease_expiry(*this, chat, std::move(row_id), std::move(lease_id), expires_at_ms));
}

}  // namespace quarn::engine::dochost
