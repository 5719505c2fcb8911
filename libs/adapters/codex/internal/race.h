// Racing one step of a session against the run's cancellation.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "rt/cancel.h"
#include "rt/select.h"
#include "rt/task.h"

namespace quarn::codex::internal {

// Runs `body` as a task of its own and waits for it or for `cancel`, polled
// in random order. Cancelled first: the task is aborted (and waited for) and
// the answer is none. `body` must own everything it uses.
template <typename T>
boost::asio::awaitable<std::optional<T>> race_cancel(const rt::CancellationToken& cancel,
                                                     boost::asio::awaitable<T> body) {
  auto task = rt::spawn(std::move(body));
  rt::AbortOnDrop guard(task.abort_handle());  // the caller itself may be aborted while it waits
  auto stop = cancel.source();
  auto done = task.done_source();
  std::array<rt::Source*, 2> sources{&stop, done.get()};
  std::uint64_t disabled = 0;
  const std::size_t which = co_await rt::select_random(std::span<rt::Source* const>(sources), disabled);
  if (which == 0) {
    task.abort();
    auto joining = task.join();
    (void)co_await std::move(joining);
    co_return std::nullopt;
  }
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  if (!joined) {
    if (joined.error().exception) std::rethrow_exception(joined.error().exception);
    co_return std::nullopt;
  }
  co_return std::move(*joined);
}

}  // namespace quarn::codex::internal
