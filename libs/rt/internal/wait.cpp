#include "rt/internal/wait.h"

#include <random>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn::rt::internal {

namespace {

using ErrorCode = boost::system::error_code;

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace

Waiter::Waiter() = default;
Waiter::~Waiter() = default;

void Waiter::wake() noexcept {
  std::move_only_function<void(ErrorCode)> resume;
  {
    std::lock_guard lock(state_.mu);
    state_.woken = true;
    resume = std::exchange(state_.resume, nullptr);
  }
  if (resume) resume(ErrorCode{});
}

void Waiter::reset() noexcept {
  std::lock_guard lock(state_.mu);
  state_.woken = false;
}

asio::awaitable<void> Waiter::wait() {
  {
    std::lock_guard lock(state_.mu);
    if (state_.woken) co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
      [st = &state_](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        // The task resumes on its own executor, never inside the waker's call,
        // and clears its cancellation slot first so the slot never outlives us.
        auto resume = [h = std::move(handler), slot, ex](ErrorCode ec) mutable {
          asio::post(ex, [h = std::move(h), slot, ec]() mutable {
            slot.clear();
            std::move(h)(ec);
          });
        };
        std::unique_lock lock(st->mu);
        if (st->woken) {
          lock.unlock();
          resume(ErrorCode{});
          return;
        }
        st->resume = std::move(resume);
        lock.unlock();
        if (slot.is_connected()) {
          slot.assign([st](asio::cancellation_type) {
            std::move_only_function<void(ErrorCode)> r;
            {
              std::lock_guard l(st->mu);
              r = std::exchange(st->resume, nullptr);
            }
            if (r) r(asio::error::operation_aborted);
          });
        }
      },
      asio::use_awaitable);
}

void WaitList::push_back(WaitNode& n) noexcept {
  n.prev = tail_;
  n.next = nullptr;
  if (tail_) {
    tail_->next = &n;
  } else {
    head_ = &n;
  }
  tail_ = &n;
  n.linked = true;
  ++size_;
}

void WaitList::remove(WaitNode& n) noexcept {
  if (!n.linked) return;
  if (n.prev) {
    n.prev->next = n.next;
  } else {
    head_ = n.next;
  }
  if (n.next) {
    n.next->prev = n.prev;
  } else {
    tail_ = n.prev;
  }
  n.prev = n.next = nullptr;
  n.linked = false;
  --size_;
}

WaitNode* WaitList::pop_front() noexcept {
  WaitNode* n = head_;
  if (n) remove(*n);
  return n;
}

void WaitList::wake_all() noexcept {
  while (WaitNode* n = pop_front()) {
    if (n->waiter) n->waiter->wake();
  }
}

asio::awaitable<Poll> wait_ready(Source& source) {
  Waiter waiter;
  struct Unregister {
    Source& s;
    ~Unregister() { s.unregister(); }
  } unregister{source};
  for (;;) {
    waiter.reset();
    Poll p = source.poll(waiter);
    if (p != Poll::pending) co_return p;
    co_await waiter.wait();
  }
}

asio::awaitable<std::size_t> select_from(std::span<Source* const> sources,
                                         std::uint64_t& disabled, bool random_start) {
  const std::size_t n = sources.size();
  Waiter waiter;
  struct Unregister {
    std::span<Source* const> s;
    ~Unregister() {
      for (Source* src : s) src->unregister();
    }
  } unregister{sources};
  for (;;) {
    waiter.reset();
    bool pending = false;
    const std::size_t start = (random_start && n > 1) ? random_below(n) : 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (disabled & bit) continue;
      switch (sources[i]->poll(waiter)) {
        case Poll::pending:
          pending = true;
          break;
        case Poll::ready:
          disabled |= bit;
          co_return i;
        case Poll::skip:
          disabled |= bit;
          break;
      }
    }
    if (!pending) co_return n;
    co_await waiter.wait();
  }
}

}  // namespace quarn::rt::internal
