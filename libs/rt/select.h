// Waiting on several sources at once.
//
// select_biased looks at the sources in the order given, every time: when
// several are ready, the first one wins. select_random starts each look at a
// random source, so no ready source starves the others. Both answer the index
// of the source that completed; its value stays in the source object:
//
//   auto stop = token.source();
//   auto ev = events.recv_source(rt::OnClosed::skip);   // a closed channel does not count
//   rt::Sleep commit(clock, commit_deadline);
//   const std::size_t which = co_await rt::select_biased(stop, ev, commit);
//   switch (which) {
//     case 0: co_return;
//     case 1: handle(*ev.take()); break;
//     case 2: commit_segment(); break;
//     case 3: /* every source completed without counting */ break;
//   }
//
// A source that completes in a way that does not count (Poll::skip) is
// disabled for the rest of that wait and the wait goes on with the others.
// Sources that did not win are left as they were: a pending receive takes no
// item, and a notify_one hand-off that was not used is passed on.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "rt/internal/wait.h"
#include "rt/source.h"

namespace quarn::rt {

// Most sources one select can watch (one bit each in `disabled`).
inline constexpr std::size_t kMaxSelectSources = 64;

// Fixed-order select with caller-owned disable bits: bit i set skips source i;
// the wait sets the bit of every source that completes. Returns the index of
// the source that completed and counts, or sources.size() when every source
// is disabled. Sources and bits keep their state across calls.
inline boost::asio::awaitable<std::size_t> select_biased(std::span<Source* const> sources,
                                                         std::uint64_t& disabled) {
  return internal::select_from(sources, disabled, false);
}

// As select_biased, but each look starts at a random source.
inline boost::asio::awaitable<std::size_t> select_random(std::span<Source* const> sources,
                                                         std::uint64_t& disabled) {
  return internal::select_from(sources, disabled, true);
}

// Fixed-order select over the given sources (all enabled).
template <std::derived_from<Source>... S>
boost::asio::awaitable<std::size_t> select_biased(S&... sources) {
  static_assert(sizeof...(S) <= kMaxSelectSources);
  std::array<Source*, sizeof...(S)> all{static_cast<Source*>(&sources)...};
  std::uint64_t disabled = 0;
  co_return co_await internal::select_from(all, disabled, false);
}

// Random-start select over the given sources (all enabled).
template <std::derived_from<Source>... S>
boost::asio::awaitable<std::size_t> select_random(S&... sources) {
  static_assert(sizeof...(S) <= kMaxSelectSources);
  std::array<Source*, sizeof...(S)> all{static_cast<Source*>(&sources)...};
  std::uint64_t disabled = 0;
  co_return co_await internal::select_from(all, disabled, true);
}

}  // namespace quarn::rt
