#include "engine/dochost/chat_persistence.h"

#include <chrono>
#include <functional>
#include <functional>
#include <exception>

#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "rt/mutex.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::engine::dochost {

namespace {

const auto& chat_persistence_log() {
  static const auto l = log::logger("quarn_engine::chat_persistence");
  return l;
}

constexpr std::uint64_t kMiB = 1'048'576;

// The blocking job of one save. Made by a plain function: g++ 12 miscompiles
// a lambda inside a coroutine that captures one of the coroutine's
// parameters (the captured copy is released twice).
std::function<void()> save_job(std::shared_ptr<ChatPersistence> p, bool full) {
  return [p = std::move(p), full] { p->persist(full, true); };
}

// Runs one save on the blocking pool under the store's work lock. Failures
// of the blocking job are logged under `failure`; an abort of the worker
// itself propagates.
boost::asio::awaitable<void> background_save(rt::Handle h, std::shared_ptr<ChatPersistence> p, bool full,
                                             std::string_view failure) {
  auto guard = co_await p->store_work_lock().lock();
  try {
    auto job = save_job(p, full);
    co_await rt::spawn_blocking(h, std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    chat_persistence_log()->error(log::event(failure, {{"error", e.what()}}));
  } catch (const std::exception& e) {
    chat_persistence_log()->error(log::event(failure, {{"error", e.what()}}));
  }
}

}  // namespace

struct ChatPersistence::Private {};

std::uint64_t delta_byte_limit(std::uint64_t snapshot_len) {
  return snapshot_len > kMiB ? snapshot_len / 4 : kMiB;
}

ChatPersistence::ChatPersistence(Private, const std::shared_ptr<doc::SessionDoc>& doc,
                                 std::shared_ptr<store::DocsStore> store, std::string chat_id)
    : chat_id_(std::move(chat_id)), doc_(doc), store_(std::move(store)) {}

ChatPersistence::~ChatPersistence() = default;

rt::AsyncMutex& ChatPersistence::store_work_lock() const { return store_->snapshot_work_lock(); }

boost::asio::awaitable<void> ChatPersistence::run(std::weak_ptr<ChatPersistence> weak,
                                                  rt::Receiver<std::monostate> rx, rt::Handle h) {
  using namespace std::chrono_literals;
  rt::Clock& clock = h.clock();
  std::weak_ptr<doc::SessionDoc> doc;
  {
    auto p = weak.lock();
    if (!p) co_return;
    doc = p->doc_;
  }
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    const bool compaction = self->compaction_wanted();
    self.reset();

    if (compaction) {
      rt::Sleep quiet(clock, clock.now() + 2s);
      auto msg = rx.recv_source();
      const std::size_t which = co_await rt::select_biased(msg, quiet);
      if (which == 0) {
        if (!msg.take()) co_return;  // closed
      } else {
        auto p = weak.lock();
        if (!p) co_return;
        co_await background_save(h, p, true, "chat snapshot compaction failed");
        continue;
      }
    } else {
      auto m = co_await rx.recv();
      if (!m) co_return;
    }

    // A change arrived: save at the deadline, or at once when urgent.
    const auto deadline = clock.now() + 1s;
    for (;;) {
      auto p = weak.lock();
      if (!p) co_return;
      if (p->urgent_.exchange(false, std::memory_order_acq_rel)) break;
      p.reset();
      rt::Sleep timer(clock, deadline);
      auto msg = rx.recv_source();
      const std::size_t which = co_await rt::select_biased(timer, msg);
      if (which == 0) break;
      if (!msg.take()) co_return;
    }

    auto p = weak.lock();
    if (!p) co_return;
    co_await background_save(h, p, false, "chat snapshot worker failed");
    if (doc.expired()) co_return;
    if (p->change_seq() != p->saved_seq() && p->wake_) (void)p->wake_->try_send(std::monostate{});
  }
}

std::shared_ptr<ChatPersistence> ChatPersistence::create(const std::shared_ptr<doc::SessionDoc>& doc,
                                                         std::shared_ptr<store::DocsStore> store,
                                                         std::string chat_id, std::uint64_t cursor,
                                                         std::optional<rt::Handle> runtime) {
  auto p = std::make_shared<ChatPersistence>(Private{}, doc, std::move(store), std::move(chat_id));
  const bool verified = p->store_->snapshot_cursor_verified(p->chat_id_).value_or(false);

  std::optional<store::LoadedBase> base = p->store_->adopt_loaded_base(p->chat_id_);
  if (base && (base->epoch != 2 || doc->doc()->version_vector().compare(base->version) == crdt::VersionOrder::Older))
    base.reset();
  if (base) {
    p->base_version_ = base->version;
    p->base_saved_at_ = base->token;
    p->snapshot_len_ = base->base_bytes;
    p->delta_count_ = base->delta_count;
    p->delta_bytes_ = base->delta_bytes;
  } else {
    auto stats = p->store_->snapshot_delta_stats(p->chat_id_);
    p->has_stored_deltas_ = stats && stats->first > 0;
  }
  p->cursor_ = verified ? cursor : 0;
  p->cursor_verified_ = verified;

  if (runtime && *runtime) {
    auto [tx, rx] = rt::bounded<std::monostate>(1);
    p->wake_.emplace(std::move(tx));
    rt::spawn(*runtime, run(p, std::move(rx), *runtime));
  }
  return p;
}

void ChatPersistence::note_change(bool urgent) {
  change_seq_.fetch_add(1, std::memory_order_release);
  if (urgent) urgent_.store(true, std::memory_order_release);
  if (wake_) {
    (void)wake_->try_send(std::monostate{});
  } else {
    persist(false, false);
  }
}

void ChatPersistence::raise_cursor(std::uint64_t value) {
  std::uint64_t cur = cursor_.load(std::memory_order_acquire);
  while (cur < value && !cursor_.compare_exchange_weak(cur, value, std::memory_order_acq_rel)) {
  }
}

bool ChatPersistence::replace_cursor(std::uint64_t value) {
  return cursor_.exchange(value, std::memory_order_acq_rel) != value;
}

std::uint64_t ChatPersistence::delta_count() const {
  std::lock_guard l(base_mu_);
  return delta_count_;
}

ChatPersistence::SaveOutcome ChatPersistence::persist(bool full, bool wait) {
  std::unique_lock save(save_mu_, std::defer_lock);
  if (wait) {
    save.lock();
  } else if (!save.try_lock()) {
    return SaveOutcome::Busy;
  }
  std::lock_guard base(base_mu_);
  return save_locked(full, change_seq_.load(std::memory_order_acquire));
}

ChatPersistence::SaveOutcome ChatPersistence::save_locked(bool full, std::uint64_t seq) {
  const bool unchanged = seq == saved_seq_.load(std::memory_order_acquire);
  if (!full && unchanged) return SaveOutcome::Skipped;
  if (full && unchanged) {
    const bool pending = base_version_ ? delta_count_ > 0 : has_stored_deltas_.load(std::memory_order_acquire);
    if (!pending) return SaveOutcome::Skipped;
  }
  auto doc = doc_.lock();
  if (!doc) return SaveOutcome::Skipped;
  const crdt::VersionVector now = doc->doc()->version_vector();
  const std::uint64_t cursor = cursor_.load(std::memory_order_acquire);

  const std::uint64_t byte_limit = delta_byte_limit(snapshot_len_.load());
  const bool worker = wake_.has_value();
  const std::uint64_t full_bytes = worker ? byte_limit * 4 : byte_limit;
  const std::uint64_t full_count = worker ? kWorkerFullAfterDeltas : kCompactAfterDeltas;
  bool go_full = full || !base_version_ || delta_bytes_ >= full_bytes || delta_count_ >= full_count;

  if (!go_full) {
    std::expected<std::vector<std::uint8_t>, crdt::CrdtError> delta;
    {
      auto scope = doc->enter_change_scope();
      delta = doc->doc()->export_updates(*base_version_);
    }
    if (!delta) {
      chat_persistence_log()->warn(log::event("chat snapshot delta failed; retrying", {{"chat", chat_id_}, {"error", delta.error().message()}}));
      return SaveOutcome::Failed;
    }
    auto appended = store_->append_snapshot_delta(chat_id_, base_saved_at_, *delta, cursor);
    if (!appended) {
      chat_persistence_log()->warn(log::event("chat snapshot delta failed; retrying", {{"chat", chat_id_}, {"error", appended.error().message()}}));
      return SaveOutcome::Failed;
    }
    if (*appended) {
      base_version_ = now;
      delta_bytes_ += delta->size();
      delta_count_ += 1;
      if (delta_count_ >= kCompactAfterDeltas || delta_bytes_ >= byte_limit)
        compaction_wanted_.store(true, std::memory_order_release);
      cursor_verified_.store(true, std::memory_order_release);
      saved_seq_.store(seq, std::memory_order_release);
      return SaveOutcome::Saved;
    }
    go_full = true;  // the store kept no base for the chat
  }

  auto snapshot = doc->export_snapshot();
  if (!snapshot) {
    chat_persistence_log()->warn(log::event("chat snapshot failed; retrying", {{"chat", chat_id_}, {"error", snapshot.error().message()}}));
    return SaveOutcome::Failed;
  }
  snapshot_len_.store(snapshot->size());
  auto token = store_->save_base_snapshot(chat_id_, *snapshot, cursor, 2);
  if (!token) {
    chat_persistence_log()->warn(log::event("chat snapshot failed; retrying", {{"chat", chat_id_}, {"error", token.error().message()}}));
    return SaveOutcome::Failed;
  }
  has_stored_deltas_.store(false, std::memory_order_release);
  compaction_wanted_.store(false, std::memory_order_release);
  base_version_ = now;
  delta_bytes_ = 0;
  delta_count_ = 0;
  base_saved_at_ = *token;
  cursor_verified_.store(true, std::memory_order_release);
  saved_seq_.store(seq, std::memory_order_release);
  return SaveOutcome::Saved;
}

}  // namespace quarn::engine::dochost
