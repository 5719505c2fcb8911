// Notify: wakes tasks without passing data. `notify_one` wakes the oldest
// waiter, or stores one permit when nobody waits, so a notification raised
// before the wait is not lost (several raises store a single permit).
// `notify_waiters` wakes every current waiter and every source made before
// the call, and stores nothing.
//
//   rt::Notify wake;
//   wake.notify_one();          // from anywhere
//   co_await wake.notified();   // returns at once: the permit was stored
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rt/source.h"

namespace quarn::rt {

namespace internal {
class NotifyCore;
struct WaitNode;
}

class NotifiedSource;

// Thread-safe; shared by reference among tasks (it must outlive their waits).
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  // Completes when notified (at once when a permit is stored, which it takes).
  boost::asio::awaitable<void> notified();
  // A source for select: ready when notified. A notify_one hand-off that the
  // select does not use is passed on to the next waiter (or stored).
  NotifiedSource source();

 private:
  friend class NotifiedSource;
  std::shared_ptr<internal::NotifyCore> core_;
};

// Select source of a Notify. One owner at a time.
class NotifiedSource final : public Source {
 public:
  explicit NotifiedSource(Notify& notify);
  NotifiedSource(NotifiedSource&&) noexcept;
  ~NotifiedSource() override;
  Poll poll(internal::Waiter& waiter) override;
  void unregister() noexcept override;

 private:
  std::shared_ptr<internal::NotifyCore> core_;
  std::unique_ptr<internal::WaitNode> node_;
  std::uint64_t made_at_;  // notify_waiters calls seen when made
};

}  // namespace quarn::rt
