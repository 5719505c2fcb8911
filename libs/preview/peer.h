// The preview peer set: the WebRTC peers that carry previews of local
// development servers to other devices, keyed by text, with the time of the
// latest connection attempt per key and the stop notification that peer
// operations in flight race against.
//
// The peer connections themselves sit behind the `Peer` interface; the
// signalling task calls `close_all` when it gives up its coordinator
// connection and when it finishes.
//
//   auto peers = std::make_shared<preview::Peers>();
//   co_await peers->insert("dev-2/3000", peer);
//   ...
//   co_await peers->close_all();   // every peer closed, tables empty, waiters woken
//
// Thread-safety: Peers is shared by the tasks that create, signal and close
// peers; every member is safe from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "rt/mutex.h"
#include "rt/notify.h"

namespace quarn::preview {

// One preview peer connection.
class Peer {
 public:
  virtual ~Peer() = default;
  // Cancels the peer's work and closes its connection; whatever the
  // connection's close reports is dropped, so this never fails.
  virtual boost::asio::awaitable<void> close() = 0;
};

class Peers {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A new attempt for a key waits this long after the previous one began.
  static constexpr auto kAttemptSpacing = std::chrono::seconds(10);

  Peers() = default;
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // Adds or replaces the peer of `key`.
  boost::asio::awaitable<void> insert(std::string key, std::shared_ptr<Peer> peer);
  boost::asio::awaitable<std::shared_ptr<Peer>> get(const std::string& key);
  boost::asio::awaitable<std::size_t> peer_count();
  boost::asio::awaitable<std::size_t> attempt_count();
  // Records that an attempt for `key` starts at `now`, unless the latest one
  // began less than kAttemptSpacing ago or lies in the future; true when
  // recorded (the attempt may go ahead).
  boost::asio::awaitable<bool> begin_attempt(const std::string& key, TimePoint now);
  // Completes when the set is stopped by close_all (waiters that started
  // before it fires).
  boost::asio::awaitable<void> stopped() { return stop_.notified(); }

  // Forgets the attempt times, closes every peer one after another, then
  // wakes every task waiting on the stop notification. Peers added while the
  // closes run stay in the set.
  boost::asio::awaitable<void> close_all();

 private:
  rt::AsyncMutex peers_mu_;
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers_;
  rt::AsyncMutex attempts_mu_;
  std::unordered_map<std::string, TimePoint> attempts_;
  rt::Notify stop_;
};

}  // namespace quarn::preview
