#include "engine/dochost/chat_handle.h"

#include <chrono>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "base/hash.h"
#include "base/log/logger.h"
#include "engine/core/ids.h"
#include "rt/select.h"
#include "rt/task.h"

namespace quarn::engine::dochost {

using core::now_ms;

namespace {

const auto& chat_handle_log() {
  static const auto l = log::logger("quarn_engine::doc_host");
  return l;
}

bool is_messages_root(const crdt::PathStep& step) {
  const auto* name = std::get_if<std::string>(&step.index);
  return step.container.is_root() && name && *name == doc::kMessagesRoot;
}

bool is_key(const crdt::PathStep& step, std::string_view key) {
  const auto* name = std::get_if<std::string>(&step.index);
  return name && *name == key;
}

// UTF-8 byte length of a text attribute (a text container or a plain string).
std::uint64_t attr_text_len(const doc::SessionDoc& d, const crdt::Map& map, std::string_view key) {
  auto v = map.get(key);
  if (!v) return 0;
  if (const auto* s = v->as_string()) return s->size();
  if (const auto* id = v->as_container(); id && id->type() == crdt::ContainerType::Text)
    return d.doc()->get_text(*id).len_utf8();
  return 0;
}

// The watch reaper: clears `watched` once neither watch has a receiver, and
// wakes the sync scheduler.
boost::asio::awaitable<void> watch_reaper(std::shared_ptr<rt::WatchSender<TranscriptSnapshot>> messages,
                                          std::shared_ptr<rt::WatchSender<std::vector<doc::QueuedMessage>>> queue,
                                          std::shared_ptr<std::atomic<bool>> watched,
                                          std::shared_ptr<rt::Notify> sync_wake, rt::CancellationToken cancel) {
  for (;;) {
    for (;;) {
      {
        auto stop = cancel.source();
        auto gone = messages->receivers_gone_source();
        const std::size_t which = co_await rt::select_biased(stop, gone);
        if (which == 0) co_return;
      }
      {
        auto stop = cancel.source();
        auto gone = queue->receivers_gone_source();
        const std::size_t which = co_await rt::select_biased(stop, gone);
        if (which == 0) co_return;
      }
      // A receiver may have subscribed again meanwhile.
      if (messages->receiver_count() == 0 && queue->receiver_count() == 0) break;
    }
    watched->store(false, std::memory_order_release);
    sync_wake->notify_one();
    bool expected = false;
    const bool again = messages->receiver_count() > 0 || queue->receiver_count() > 0;
    if (!again || !watched->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) co_return;
  }
}

}  // namespace

std::optional<std::string> map_string_attr(const crdt::Map& map, std::string_view key) {
  auto v = map.get(key);
  if (!v) return std::nullopt;
  if (const auto* s = v->as_string()) return *s;
  return std::nullopt;
}

std::uint64_t transcript_order_sum(std::span<const doc::SharedEntry> entries) {
  base::Fnv1a64 h;
  for (const auto& e : entries) {
    for (unsigned char c : e->id) h.update_byte(c);
    h.update_byte(0);
  }
  return h.value();
}

std::string switch_slug(const proto::HarnessId& harness) { return harness.slug_string(); }

ChatDocHandle::ChatDocHandle(std::string chat_id, std::string device_id, std::shared_ptr<doc::SessionDoc> doc,
                             std::uint32_t epoch, std::shared_ptr<rt::Notify> sync_wake_in,
                             std::optional<rt::Handle> runtime_in)
    : runtime(std::move(runtime_in)),
      sync_wake(std::move(sync_wake_in)),
      chat_id_(std::move(chat_id)),
      device_id_(std::move(device_id)),
      doc_(std::move(doc)),
      epoch_(epoch) {
  messages_tx_ = std::make_shared<rt::WatchSender<TranscriptSnapshot>>(rt::watch(TranscriptSnapshot{}).first);
  queue_tx_ = std::make_shared<rt::WatchSender<std::vector<doc::QueuedMessage>>>(
      rt::watch(std::vector<doc::QueuedMessage>{}).first);
  changes_tx_ = std::make_shared<rt::WatchSender<std::uint64_t>>(rt::watch(std::uint64_t{0}).first);
  last_access_ms = now_ms();
}

ChatDocHandle::~ChatDocHandle() {
  {
    std::lock_guard l(sync_token_mu);
    sync_token.cancel();
  }
  cancel.cancel();
  observer_.unsubscribe();
  std::lock_guard l(publisher_mu);
  publisher.unsubscribe();
}

void observe_change(const crdt::EventBatch& batch, const std::weak_ptr<doc::SessionDoc>& weak_doc,
                    std::size_t message_watchers, HistoryCell& cell) {
  if (message_watchers == 0) {
    std::lock_guard l(cell.mu);
    cell.history = TranscriptHistory{};
    return;
  }
  auto d = weak_doc.lock();
  if (!d) return;
  std::lock_guard l(cell.mu);
  auto& h = cell.history;
  const bool replay = batch.trigger == crdt::EventTrigger::Import && batch.origin == kReplayOrigin;
  std::vector<std::pair<crdt::ContainerId, crdt::ContainerId>> pairs;
  std::unordered_set<crdt::ContainerId> seen;
  for (const auto& diff : batch.diffs) {
    if (diff.path.empty() || !is_messages_root(diff.path[0])) continue;
    h.dirty = true;
    if (diff.path.size() >= 4 && is_key(diff.path[2], "parts")) {
      if (seen.insert(diff.path[3].container).second) pairs.emplace_back(diff.path[3].container, diff.path[1].container);
    }
  }
  for (const auto& [part, message] : pairs) {
    if (part.type() != crdt::ContainerType::Map || !d->doc()->has_container(part)) continue;
    auto& rec = h.parts[part];
    h.parents.insert_or_assign(part, message);
    if (!replay) {
      rec.live = true;
    } else if (!rec.live) {
      const crdt::Map map = d->doc()->get_map(part);
      const auto kind = map_string_attr(map, "kind");
      std::uint64_t len = 0;
      if (kind == "text") len = attr_text_len(*d, map, "text");
      if (kind == "reasoning") len = attr_text_len(*d, map, "reasoning");
      rec.baseline = len;
    }
  }
}

void ChatDocHandle::install_observer() {
  std::weak_ptr<doc::SessionDoc> weak_doc = doc_;
  auto messages = messages_tx_;
  auto cell = history;
  auto saver = persistence;
  auto changes = changes_tx_;
  observer_ = doc_->doc()->subscribe([weak_doc, messages, cell, saver, changes](const crdt::EventBatch& batch) {
    observe_change(batch, weak_doc, messages->receiver_count(), *cell);
    if (saver) saver->note_change(false);
    changes->send_modify([](std::uint64_t& n) { ++n; });
  });
}

void ChatDocHandle::reset_history() {
  std::lock_guard l(history->mu);
  history->history = TranscriptHistory{};
}

void ChatDocHandle::publish_messages() {
  stale.store(false, std::memory_order_release);
  std::vector<doc::SharedEntry> entries = doc_->read_entries_shared();
  doc::SharedBaseline baseline;
  {
    std::lock_guard l(history->mu);
    auto& h = history->history;
    if (h.dirty) {
      h.dirty = false;
      std::unordered_map<std::string_view, std::string_view> entry_root;
      std::unordered_set<std::string_view> roots;
      for (const auto& e : entries) {
        if (e->continuation_of && roots.contains(*e->continuation_of)) {
          entry_root.insert_or_assign(e->id, *e->continuation_of);
        } else {
          entry_root.insert_or_assign(e->id, e->id);
        }
        if (!e->continuation_of) roots.insert(e->id);
      }
      doc::TranscriptBaseline next;
      const auto& lib = doc_->doc();
      for (const auto& [part, rec] : h.parts) {
        if (!rec.baseline) continue;
        auto parent = h.parents.find(part);
        if (parent == h.parents.end()) continue;
        if (!lib->has_container(part) || !lib->has_container(parent->second)) continue;
        const auto part_id = map_string_attr(lib->get_map(part), "id");
        const auto message_id = map_string_attr(lib->get_map(parent->second), "id");
        if (!part_id || !message_id) continue;
        auto root = entry_root.find(*message_id);
        if (root == entry_root.end()) continue;
        next.entries[std::string(root->second)][*part_id] = *rec.baseline;
      }
      if (next != *h.baseline) h.baseline = std::make_shared<const doc::TranscriptBaseline>(std::move(next));
    }
    baseline = h.baseline;
  }
  auto joined = std::make_shared<const std::vector<doc::SharedEntry>>(doc::join_continuation_shared(std::move(entries)));
  messages_tx_->send(TranscriptSnapshot{std::move(joined), std::move(baseline)});
}

void ChatDocHandle::publish_messages_if_watched() {
  std::lock_guard l(publish_lock);
  if (messages_tx_->receiver_count() > 0) {
    publish_messages();
    return;
  }
  stale.store(true, std::memory_order_release);
  messages_tx_->send(TranscriptSnapshot{});
  doc_->set_entry_cache_enabled(false);
  doc_->forget_cached_entries();
  reset_history();
}

void ChatDocHandle::publish_queue() {
  auto queue = doc_->read_queue();
  queue_tx_->send_if_modified([&](std::vector<doc::QueuedMessage>& current) {
    if (current == queue) return false;
    current = std::move(queue);
    return true;
  });
}

rt::WatchReceiver<TranscriptSnapshot> ChatDocHandle::watch_messages() {
  last_access_ms = now_ms();
  {
    std::lock_guard l(client_mu);
    if (client) client->probe();
  }
  rt::WatchReceiver<TranscriptSnapshot> rx;
  {
    std::lock_guard l(publish_lock);
    if (messages_tx_->receiver_count() == 0) reset_history();
    rx = messages_tx_->subscribe();
    doc_->set_entry_cache_enabled(true);
    if (stale.load(std::memory_order_acquire)) publish_messages();
  }
  spawn_watch_reaper();
  return rx;
}

rt::WatchReceiver<std::vector<doc::QueuedMessage>> ChatDocHandle::watch_queue() {
  last_access_ms = now_ms();
  auto rx = queue_tx_->subscribe();
  spawn_watch_reaper();
  publish_queue();
  return rx;
}

void ChatDocHandle::spawn_watch_reaper() {
  std::optional<rt::Handle> rt = rt::Handle::try_current();
  if (!rt) rt = runtime;
  if (!rt || !*rt) return;
  bool expected = false;
  if (!watched_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  rt::spawn(*rt, watch_reaper(messages_tx_, queue_tx_, watched_, sync_wake, cancel));
}

std::expected<std::optional<std::string>, core::EngineError> ChatDocHandle::commit_voice(
    const doc::CanonicalVoiceTranscript& transcript) {
  std::lock_guard l(publish_lock);
  auto r = doc::commit_voice_transcript(*doc_, transcript, device_id_, now_ms());
  if (!r) return std::unexpected(core::EngineError(r.error()));
  return *r;
}

std::expected<void, doc::DocError> ChatDocHandle::note_turn_failure(std::string_view message_id,
                                                                    std::string_view text) {
  const std::string id = std::string(message_id) + "-interrupted";
  for (const auto& e : doc_->read_entries_shared()) {
    if (e->id == id) return {};
  }
  doc::SessionMessageEntry entry;
  entry.id = id;
  entry.role = doc::MessageRole::Assistant;
  entry.status = doc::MessageStatus::Aborted;
  entry.created_at = now_ms();
  entry.device_id = device_id_;
  if (auto r = doc_->push_message(entry); !r) return std::unexpected(r.error());
  if (auto r = doc_->append_error_part(id, id + "-note", text); !r) return std::unexpected(r.error());
  std::lock_guard l(publish_lock);
  publish_messages();
  return {};
}

std::expected<bool, doc::DocError> ChatDocHandle::write_provider_switch(const ProviderSwitchSide& from,
                                                                        const ProviderSwitchSide& to,
                                                                        std::int64_t at) {
  const auto entries = doc_->read_entries_shared();
  if (entries.empty()) return false;
  const std::string target = switch_slug(to.harness);
  bool names_target = false;
  bool done = false;
  for (auto it = entries.rbegin(); it != entries.rend() && !done; ++it) {
    for (const auto& part : (*it)->parts) {
      if (part.as<doc::ForkPart>()) {
        done = true;
        break;
      }
      if (const auto* sw = part.as<doc::SwitchPart>()) {
        if (sw->to_harness) {
          const auto kind = proto::HarnessId::from_slug(*sw->to_harness);
          names_target = kind && kind->slug() == target;
        }
        done = true;
        break;
      }
    }
  }
  if (names_target) return false;

  const std::string id = "switch:" + std::to_string(at);
  doc::SessionMessageEntry entry;
  entry.id = id;
  entry.role = doc::MessageRole::System;
  entry.status = doc::MessageStatus::Complete;
  entry.created_at = at;
  entry.device_id = device_id_;
  entry.parts.push_back(doc::MessagePart{
      id, doc::SwitchPart{from.provider, to.provider, switch_slug(from.harness), switch_slug(to.harness)}});
  std::size_t trailing_users = 0;
  for (auto it = entries.rbegin(); it != entries.rend() && (*it)->role == doc::MessageRole::User; ++it)
    ++trailing_users;
  if (auto r = doc_->insert_message_before_last(trailing_users, entry); !r) return std::unexpected(r.error());
  if (auto r = doc_->mark_provider_switched(); !r) return std::unexpected(r.error());
  return true;
}

std::expected<std::vector<std::pair<std::string, std::int64_t>>, doc::DocError>
ChatDocHandle::mark_abandoned_streams(std::string_view note) {
  std::vector<std::pair<std::string, std::int64_t>> aborted;
  bool chip_changed = false;
  for (const auto& e : doc_->read_entries_shared()) {
    if (e->role != doc::MessageRole::Assistant || e->device_id != device_id_) continue;
    for (const auto& part : e->parts) {
      const auto* tool = part.as<doc::ToolPart>();
      if (!tool || tool->resolved) continue;
      auto r = doc_->update_subagent_chip(part.id, std::nullopt, std::string("failed"), std::nullopt);
      if (!r) return std::unexpected(r.error());
      chip_changed = chip_changed || *r;
    }
    if (e->status == doc::MessageStatus::Streaming) {
      auto r = doc_->set_message_status(e->id, doc::MessageStatus::Aborted);
      if (!r) return std::unexpected(r.error());
      if (*r) {
        if (auto n = doc_->append_error_part(e->id, e->id + "-recovery", note); !n) {
          chat_handle_log()->warn(log::event("recovery note append failed", {{"chat", chat_id_}, {"error", n.error().message()}}));
        }
        aborted.emplace_back(e->id, e->created_at);
      }
    }
  }
  if (chip_changed || !aborted.empty()) {
    std::lock_guard l(publish_lock);
    publish_messages();
  }
  return aborted;
}

}  // namespace quarn::engine::dochost
