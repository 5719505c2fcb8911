// ChatPersistence: saves one chat document of the chat2 lineage into the
// documents store as a base snapshot followed by appended deltas, and folds
// the deltas into a new base when they grow.
//
//   auto p = ChatPersistence::create(doc, store, "c1", cursor, runtime);
//   p->note_change(false);   // the worker saves within a second
//   p->note_change(true);    // ... or at once
//
// Changes are noted, not saved one by one: a worker task per chat (when a
// runtime is given) saves at most one second after the first noted change,
// at once for an urgent note, and compacts after two quiet seconds once the
// deltas passed a threshold. Without a runtime every note saves on the
// caller's thread, best effort. Timers run on the runtime's clock.
//
// Thread safety: every member is safe from any thread. Lock order: the save
// lock, then the base mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "crdt/version.h"
#include "doc/session_doc.h"
#include <boost/asio/awaitable.hpp>

#include "rt/channel.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "store/docs_store.h"

namespace quarn::engine::dochost {

// The byte limit of deltas before a full save: a quarter of the last full
// snapshot's size when that exceeds 1 MiB, else 1 MiB.
std::uint64_t delta_byte_limit(std::uint64_t snapshot_len);

class ChatPersistence : public std::enable_shared_from_this<ChatPersistence> {
 public:
  enum class SaveOutcome { Saved, Skipped, Busy, Failed };

  // Deltas since the base that ask for a compaction.
  static constexpr std::uint64_t kCompactAfterDeltas = 512;
  // Deltas since the base that make a worker's save full.
  static constexpr std::uint64_t kWorkerFullAfterDeltas = 2048;

  // `runtime`: where the worker runs; none gives no worker.
  static std::shared_ptr<ChatPersistence> create(const std::shared_ptr<doc::SessionDoc>& doc,
                                                 std::shared_ptr<store::DocsStore> store, std::string chat_id,
                                                 std::uint64_t cursor, std::optional<rt::Handle> runtime);
  ~ChatPersistence();
  ChatPersistence(const ChatPersistence&) = delete;
  ChatPersistence& operator=(const ChatPersistence&) = delete;

  void note_change(bool urgent);
  void raise_cursor(std::uint64_t value);
  // True when the cursor changed.
  bool replace_cursor(std::uint64_t value);
  bool cursor_is_verified() const { return cursor_verified_.load(std::memory_order_acquire); }
  std::uint64_t cursor() const { return cursor_.load(std::memory_order_acquire); }

  // One save; with `wait` false it answers Busy when another save holds the lock.
  SaveOutcome persist(bool full, bool wait);

  const std::string& chat_id() const { return chat_id_; }
  std::uint64_t change_seq() const { return change_seq_.load(std::memory_order_acquire); }
  std::uint64_t saved_seq() const { return saved_seq_.load(std::memory_order_acquire); }
  bool compaction_wanted() const { return compaction_wanted_.load(std::memory_order_acquire); }
  bool has_worker() const { return wake_.has_value(); }
  // Deltas appended since the base (a diagnostic).
  std::uint64_t delta_count() const;

  // The store's lock held across every background save (one at a time).
  rt::AsyncMutex& store_work_lock() const;

  struct Private;
  ChatPersistence(Private, const std::shared_ptr<doc::SessionDoc>& doc, std::shared_ptr<store::DocsStore> store,
                  std::string chat_id);

 private:
  SaveOutcome save_locked(bool full, std::uint64_t seq);
  static boost::asio::awaitable<void> run(std::weak_ptr<ChatPersistence> weak, rt::Receiver<std::monostate> rx,
                                          rt::Handle h);

  const std::string chat_id_;
  const std::weak_ptr<doc::SessionDoc> doc_;
  const std::shared_ptr<store::DocsStore> store_;
  std::atomic<std::uint64_t> cursor_{0};
  std::atomic<std::uint64_t> change_seq_{0};
  std::atomic<std::uint64_t> saved_seq_{0};
  std::atomic<std::uint64_t> snapshot_len_{0};

  mutable std::mutex base_mu_;
  std::optional<crdt::VersionVector> base_version_;
  std::uint64_t base_saved_at_ = 0;
  std::uint64_t delta_bytes_ = 0;
  std::uint64_t delta_count_ = 0;

  std::mutex save_mu_;
  std::optional<rt::Sender<std::monostate>> wake_;
  std::atomic<bool> urgent_{false};
  std::atomic<bool> compaction_wanted_{false};
  std::atomic<bool> has_stored_deltas_{false};
  std::atomic<bool> cursor_verified_{false};
};

}  // namespace quarn::engine::dochost
