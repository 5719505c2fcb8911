// Two small helpers for the room sync loops.
//
// `obligations_to_retire`: which of a chat's rejected outbox batches a
// checkpoint discharges, so they can be deleted once it is posted.
//
//   auto retire = obligations_to_retire(store->rejected_chat_updates(id).value(), checkpoint_version);
//
// `changed_or_pending`: one branch of a room loop's multi-way wait that fires
// when an optional watch receiver reports a change (or its sender is gone)
// and never fires without a receiver.
//
//   auto branch = changed_or_pending_source(slot);
//   const std::size_t which = co_await rt::select_random(stop, events, branch);
//
// Both keep no state of their own; use them from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "crdt/version.h"
#include "rt/watch.h"

namespace quarn::engine::workspace_host {

// The ids of the rejected batches (id, exported update bytes) whose changes
// the checkpoint holds: its version equals or exceeds the batch's end
// version. A batch ahead of the checkpoint, concurrent with it, or whose
// bytes do not read (checksum included) stays owed. Input order is kept.
[[nodiscard]] std::vector<std::string> obligations_to_retire(
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rejected, const crdt::VersionVector& checkpoint);

namespace internal {
// A source that never completes and arranges no wake-up.
class NeverSource final : public rt::Source {
 public:
  rt::Poll poll(rt::internal::Waiter&) override { return rt::Poll::pending; }
  void unregister() noexcept override {}
};
}  // namespace internal

// A select source over an optional receiver: the receiver's change source
// (a closed channel counts as a change), or a source that never completes.
// The slot must stay in place while the source lives.
template <typename T>
class ChangedOrPending final : public rt::Source {
 public:
  explicit ChangedOrPending(std::optional<rt::WatchReceiver<T>>& slot) {
    if (slot) changed_.emplace(slot->changed_source(rt::OnClosed::counts));
  }
  rt::Poll poll(rt::internal::Waiter& waiter) override {
    return changed_ ? changed_->poll(waiter) : never_.poll(waiter);
  }
  void unregister() noexcept override {
    if (changed_) changed_->unregister();
  }

 private:
  std::optional<rt::ChangedSource<T>> changed_;
  internal::NeverSource never_;
};

template <typename T>
ChangedOrPending<T> changed_or_pending_source(std::optional<rt::WatchReceiver<T>>& slot) {
  return ChangedOrPending<T>(slot);
}

// Waits for the slot's receiver to report a change (marking it seen) or its
// sender's end; never completes without a receiver. Dropping the wait early
// leaves the receiver's seen version as it was.
template <typename T>
boost::asio::awaitable<void> changed_or_pending(std::optional<rt::WatchReceiver<T>>& slot) {
  ChangedOrPending<T> source(slot);
  co_await rt::internal::wait_ready(source);
}

}  // namespace quarn::engine::workspace_host
