// Opening a chat document: the fast path over the open-document table, the
// load from the store with its storage lineage reconciled with the registry,
// the replays of stored updates, and the wiring of the new handle.
#include <chrono>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/core/ids.h"
#include "engine/dochost/doc_host.h"
#include "engine/dochost/host_inner.h"
#include "engine/dochost/update_publisher.h"

namespace quarn::engine::dochost {

using core::now_ms;

namespace {

const auto& open_local_log() {
  static const auto l = log::logger("quarn_engine::doc_host");
  return l;
}

std::expected<std::shared_ptr<doc::SessionDoc>, OpenError> import_snapshot(std::span<const std::uint8_t> bytes) {
  auto lib = crdt::Document::create();
  auto r = lib->import(bytes);
  if (!r) return std::unexpected(OpenError("snapshot import failed: " + r.error().message()));
  return std::make_shared<doc::SessionDoc>(doc::SessionDoc::from_doc(std::move(lib)));
}

std::expected<std::shared_ptr<doc::SessionDoc>, OpenError> init_doc(std::string_view chat_id) {
  auto d = doc::SessionDoc::init(chat_id);
  if (!d) return std::unexpected(OpenError(d.error()));
  return std::make_shared<doc::SessionDoc>(std::move(*d));
}

std::string parked_key(std::string_view chat_id) { return std::string(chat_id) + "#parked"; }
std::string rollback_key(std::string_view chat_id) { return std::string(chat_id) + ".pre-chat2"; }

}  // namespace

DocHost::OpenResult DocHost::open_local(std::string_view chat_id) const {
  if (chat_id.empty()) return std::unexpected(OpenError(std::string("a chat needs an id")));
  const std::string id(chat_id);
  const auto& store = inner_->store;
  const auto& cfg = inner_->config;

  // The registry's generation. Only a row that says 2 or more confirms a
  // chat2 chat; no row, a failed read or no workspace host count as 2 for a
  // new chat but never adopt (discard) a stored older document.
  const auto ws = workspace();
  std::uint32_t gen = 2;
  bool confirmed = false;
  if (ws) {
    auto row = ws->chat(id);
    if (row && *row) {
      gen = (*row)->room_gen.value_or(1);
      confirmed = gen >= 2;
    }
  }

  // Fast path.
  {
    std::shared_ptr<ChatDocHandle> dropped;
    std::lock_guard l(inner_->open_mu);
    auto it = inner_->open_docs.find(id);
    if (it != inner_->open_docs.end()) {
      auto& h = it->second;
      const bool fits = (gen < 2 || h->epoch() >= 2) && !h->retired;
      if (fits || must_stay_open(*h)) {
        h->last_access_ms = now_ms();
        return h;
      }
      h->retired = true;
      dropped = std::move(h);
      inner_->open_docs.erase(it);
    }
  }

  std::unique_lock load(inner_->load_lock);
  {
    std::lock_guard l(inner_->open_mu);
    if (auto it = inner_->open_docs.find(id); it != inner_->open_docs.end()) {
      it->second->last_access_ms = now_ms();
      return it->second;
    }
  }
  inner_->document_loads.fetch_add(1);

  auto stored = store->load_snapshot_with_cursor(id);
  if (!stored) return std::unexpected(OpenError(stored.error()));

  std::shared_ptr<doc::SessionDoc> doc;
  bool legacy = false;   // an s2 chat: no replay, no persistence, no outbox
  bool chat2 = false;    // persistence (and, with an edge, the outbox) attached
  std::uint32_t epoch = gen;
  std::uint64_t loaded_len = 0;
  std::uint64_t cursor = 0;
  std::vector<doc::SessionCommandEntry> carried;

  if (!*stored || (*stored)->epoch < 2) {
    const std::uint32_t old_epoch = *stored ? (*stored)->epoch : 0;
    if (gen < 2) {
      legacy = true;
      if (!*stored) {
        auto d = init_doc(id);
        if (!d) return std::unexpected(d.error());
        doc = std::move(*d);
      } else {
        auto d = import_snapshot((*stored)->bytes);
        if (!d) return std::unexpected(d.error());
        doc = std::move(*d);
        loaded_len = (*stored)->bytes.size();
      }
    } else if (!*stored) {
      auto d = init_doc(id);
      if (!d) return std::unexpected(d.error());
      doc = std::move(*d);
      if (auto bytes = doc->export_snapshot()) (void)store->save_snapshot_with_cursor(id, *bytes, 0, 2);
      chat2 = true;
    } else if (!cfg.edge || !confirmed) {
      if (!cfg.edge) {
        open_local_log()->info(log::event("chat2 adopt deferred (no edge configured)", {{"chat", id}, {"old_epoch", old_epoch}}));
      } else {
        open_local_log()->info(log::event("chat2 adopt deferred (registry generation not confirmed)",
                              {{"chat", id}, {"old_epoch", old_epoch}}));
      }
      auto d = import_snapshot((*stored)->bytes);
      if (!d) return std::unexpected(d.error());
      doc = std::move(*d);
      loaded_len = (*stored)->bytes.size();
    } else {
      open_local_log()->info(log::event("chat2 adopt: discarding pre-chat2 local doc (rollback copy kept)",
                            {{"chat", id}, {"old_epoch", old_epoch}}));
      const std::string rollback = rollback_key(id);
      if (auto existing = store->load_snapshot(rollback); existing && !*existing)
        (void)store->save_snapshot(rollback, (*stored)->bytes);
      if (auto scratch = import_snapshot((*stored)->bytes)) {
        for (auto& c : (*scratch)->read_commands()) {
          if (!c.resolution && c.issued_by == cfg.device_id) carried.push_back(std::move(c));
        }
      }
      auto d = init_doc(id);
      if (!d) return std::unexpected(d.error());
      doc = std::move(*d);
      chat2 = true;
    }
  } else {
    if (gen < 2 && ws) {
      (void)ws->set_chat_room_gen(id, 2);
      open_local_log()->info(log::event("completed interrupted chat2 flip (local epoch 2, registry said s2)", {{"chat", id}}));
    }
    gen = 2;
    epoch = 2;
    auto d = import_snapshot((*stored)->bytes);
    if (!d) return std::unexpected(d.error());
    doc = std::move(*d);
    loaded_len = (*stored)->bytes.size();
    cursor = (*stored)->cursor;
    chat2 = true;
  }

  // Replays of what the snapshot does not hold yet.
  bool retire_parked = false;
  std::int64_t parked_ordinal = 0;
  if (!legacy) {
    auto outbox = store->pending_chat_updates(id);
    if (!outbox) return std::unexpected(OpenError(outbox.error()));
    for (const auto& [batch, bytes] : *outbox) {
      if (auto r = doc->import(bytes); !r) return std::unexpected(OpenError(r.error().message()));
    }
    auto kept = store->pending_chat_inbox(id);
    if (!kept) return std::unexpected(OpenError(kept.error()));
    for (const auto& bytes : kept->first) {
      if (auto r = doc->import(bytes); !r)
        open_local_log()->warn(log::event("chat relay: couldn't replay a kept update", {{"chat", id}, {"error", r.error().message()}}));
    }
    auto parked = store->pending_chat_inbox(parked_key(id));
    if (!parked) return std::unexpected(OpenError(parked.error()));
    bool waiting = false;
    for (const auto& bytes : parked->first) {
      auto r = doc->import(bytes);
      if (!r) {
        open_local_log()->warn(log::event("chat relay: couldn't replay a parked update", {{"chat", id}, {"error", r.error().message()}}));
      } else if (r->has_pending()) {
        waiting = true;
      }
    }
    retire_parked = !parked->first.empty() && !waiting;
    parked_ordinal = parked->second;
  }

  std::optional<rt::Handle> runtime = rt::Handle::try_current();
  if (!runtime) runtime = cfg.runtime;
  std::shared_ptr<ChatPersistence> persistence;
  if (chat2) persistence = ChatPersistence::create(doc, store, id, cursor, runtime);

  if (retire_parked) {
    if (persistence) {
      persistence->note_change(true);
      persistence->persist(false, true);
      if (persistence->saved_seq() == persistence->change_seq()) {
        if (auto r = store->retire_chat_inbox(parked_key(id), parked_ordinal); !r)
          return std::unexpected(OpenError(r.error()));
      }
    } else {
      open_local_log()->info(log::event("parked updates replayed; kept until a chat2 save holds them", {{"chat", id}}));
    }
  }

  auto handle = std::make_shared<ChatDocHandle>(id, cfg.device_id, doc, epoch, inner_->sync_wake, runtime);
  doc.reset();  // the handle holds the document from here
  handle->persistence = persistence;
  handle->loaded_snapshot_len = loaded_len;
  const auto queue = handle->doc()->read_queue();
  handle->publish_queue();
  handle->install_observer();
  handle->doc()->forget_cached_entries();
  handle->queue_paused = !queue.empty();
  handle->pending_drain = !queue.empty();
  // Leased queued messages get their lease expiry re-armed here once the
  // queue's edit leases exist.

  if (chat2 && cfg.edge) {
    auto initialized = store->chat_outbox_initialized(id);
    if (!initialized) return std::unexpected(OpenError(initialized.error()));
    if (!*initialized) {
      auto batches = seed_outbox_batches(*handle->doc());
      if (!batches) return std::unexpected(OpenError(batches.error()));
      if (auto r = store->initialize_chat_outbox(id, *batches); !r) return std::unexpected(OpenError(r.error()));
    }
    {
      auto sub = install_update_publisher(handle, store, inner_->sync_wake);
      std::lock_guard l(handle->publisher_mu);
      handle->publisher = std::move(sub);
    }
    for (const auto& c : carried) (void)handle->doc()->queue_command(c);
  }

  {
    std::shared_ptr<ChatDocHandle> replaced;
    std::lock_guard l(inner_->open_mu);
    auto& slot = inner_->open_docs[id];
    replaced = std::move(slot);
    slot = handle;
  }
  load.unlock();
  inner_->sync_wake->notify_one();
  spawn_task(chat_document_task(*this, handle, handle->watch_changes()));
  // The budget pass runs here once it exists.
  return handle;
}

}  // namespace quarn::engine::dochost
