#include "preview/peer.h"

#include <utility>

namespace quarn::preview {

boost::asio::awaitable<void> Peers::insert(std::string key, std::shared_ptr<Peer> peer) {
  rt::MutexGuard guard = co_await peers_mu_.lock();
  peers_.insert_or_assign(std::move(key), std::move(peer));
}

boost::asio::awaitable<std::shared_ptr<Peer>> Peers::get(const std::string& key) {
  rt::MutexGuard guard = co_await peers_mu_.lock();
  auto it = peers_.find(key);
  co_return it == peers_.end() ? nullptr : it->second;
}

boost::asio::awaitable<std::size_t> Peers::peer_count() {
  rt::MutexGuard guard = co_await peers_mu_.lock();
  co_return peers_.size();
}

boost::asio::awaitable<std::size_t> Peers::attempt_count() {
  rt::MutexGuard guard = co_await attempts_mu_.lock();
  co_return attempts_.size();
}

boost::asio::awaitable<bool> Peers::begin_attempt(const std::string& key, TimePoint now) {
  rt::MutexGuard guard = co_await attempts_mu_.lock();
  if (auto it = attempts_.find(key); it != attempts_.end()) {
    if (it->second > now || now - it->second < kAttemptSpacing) co_return false;
  }
  attempts_.insert_or_assign(key, now);
  co_return true;
}

boost::asio::awaitable<void> Peers::close_all() {
  {
    rt::MutexGuard guard = co_await attempts_mu_.lock();
    attempts_.clear();
  }
  std::unordered_map<std::string, std::shared_ptr<Peer>> taken;
  {
    rt::MutexGuard guard = co_await peers_mu_.lock();
    taken.swap(peers_);
  }
  // One after another, never concurrently; each reference goes once closed.
  while (!taken.empty()) {
    auto node = taken.extract(taken.begin());
    co_await node.mapped()->close();
  }
  stop_.notify_waiters();
}

}  // namespace quarn::preview
