// CancellationToken: a shareable stop signal with child tokens.
//
// Cancelling a token cancels all of its children (and theirs); cancelling a
// child leaves the parent alone. Long-lived loops take a token from their
// owner and end when it fires:
//
//   auto stop = handle.stop_token().child();
//   for (;;) {
//     auto stopped = stop.source();
//     auto item = rx.recv_source();
//     const std::size_t which = co_await rt::select_biased(stopped, item);
//     if (which == 0) break;
//     ...
//   }
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/source.h"

namespace quarn::rt {

namespace internal {
class CancelCore;
struct WaitNode;
}

class CancelledSource;

// Cheap to copy; copies share one state. Thread-safe.
class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // Cancels this token and every descendant. Idempotent.
  void cancel() const;
  bool is_cancelled() const;
  // A new token cancelled together with this one (at once if this one already is).
  CancellationToken child() const;
  // Completes once the token is cancelled.
  boost::asio::awaitable<void> cancelled() const;
  // Select source: ready once the token is cancelled.
  CancelledSource source() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.core_ == b.core_;
  }

 private:
  friend class CancelledSource;
  explicit CancellationToken(std::shared_ptr<internal::CancelCore> core) : core_(std::move(core)) {}
  std::shared_ptr<internal::CancelCore> core_;
};

// Cancels its token when destroyed (unless disarmed). Move-only.
class CancelOnDrop {
 public:
  explicit CancelOnDrop(CancellationToken token) : token_(std::move(token)) {}
  CancelOnDrop(CancelOnDrop&& o) noexcept : token_(o.token_), armed_(std::exchange(o.armed_, false)) {}
  CancelOnDrop& operator=(CancelOnDrop&&) = delete;
  ~CancelOnDrop() {
    if (armed_) token_.cancel();
  }
  const CancellationToken& token() const noexcept { return token_; }
  void disarm() noexcept { armed_ = false; }

 private:
  CancellationToken token_;
  bool armed_ = true;
};

// Select source of a CancellationToken. One owner at a time.
class CancelledSource final : public Source {
 public:
  explicit CancelledSource(const CancellationToken& token);
  CancelledSource(CancelledSource&&) noexcept;
  ~CancelledSource() override;
  Poll poll(internal::Waiter& waiter) override;
  void unregister() noexcept override;

 private:
  std::shared_ptr<internal::CancelCore> core_;
  std::unique_ptr<internal::WaitNode> node_;
};

}  // namespace quarn::rt
