// Calling the documents store from coroutine tasks.
//
// Store operations block on SQLite (and may wait up to five seconds on a busy
// file). A task must never run them on a runtime worker, where they would
// stall every other task of that worker: it awaits `store::call`, which runs
// the operation on the runtime's blocking pool and resumes the task with its
// result. Threads outside the runtime call the store directly.
//
//   auto job = [id](DocsStore& s) { return s.mark_processed(id); };
//   auto pending = store::call(store, std::move(job));
//   const auto added = co_await std::move(pending);
//
// Make the operation and the awaitable outside the co_await expression, as
// above: g++ 12 may destroy temporaries of a co_await expression twice.
//
// The job holds its own reference to the store: a task aborted while waiting
// leaves the operation to finish on the pool (its result is dropped).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/task.h"
#include "store/docs_store.h"

namespace quarn::store {

namespace detail {

// A store operation behind a plain virtual call. The job is type-erased
// before it enters a coroutine frame (closures made inside callers'
// coroutines have no linkage of their own), and held by a shared pointer so
// moving it between the task and the pool moves a pointer only.
template <class R>
struct StoreJobBase {
  virtual ~StoreJobBase() = default;
  virtual R run() = 0;
};

template <class R, class F>
struct StoreJobImpl final : StoreJobBase<R> {
  StoreJobImpl(std::shared_ptr<DocsStore> s, F fn) : store(std::move(s)), f(std::move(fn)) {}
  R run() override { return f(*store); }
  std::shared_ptr<DocsStore> store;
  F f;
};

template <class R>
struct StoreJob {
  std::shared_ptr<StoreJobBase<R>> job;
  R operator()() const { return job->run(); }
};

template <class R>
boost::asio::awaitable<R> run_on_pool(rt::Handle rt, StoreJob<R> job) {
  auto pending = rt::spawn_blocking(rt, std::move(job));
  co_return co_await std::move(pending);
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, DocsStore&>> call(rt::Handle rt, std::shared_ptr<DocsStore> store,
                                                                 F f) {
  using R = std::invoke_result_t<F&, DocsStore&>;
  auto job = std::make_shared<detail::StoreJobImpl<R, F>>(std::move(store), std::move(f));
  return detail::run_on_pool<R>(std::move(rt), detail::StoreJob<R>{std::move(job)});
}

// The same on the runtime the calling task runs on.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, DocsStore&>> call(std::shared_ptr<DocsStore> store, F f) {
  return call(rt::Handle::current(), std::move(store), std::move(f));
}

}  // namespace quarn::store
