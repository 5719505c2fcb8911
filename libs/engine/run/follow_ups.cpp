// What a run hands back to dispatch: its start retries, its one-time crash
// retry and the steers it never took up. Each runs as a detached task.

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/run/follow_ups.h"

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/run/run_log.h"
#include "engine/run/driver_state.h"
#include "rt/task.h"

namespace quarn::engine::run {

namespace {


struct Redispatch {
  std::string chat;
  proto::HarnessId harness;
  proto::RunRequest request;
  std::string message_id;
  bool crash_retry = false;
  std::uint8_t start_attempt = 0;
  std::uint64_t stop_count = 0;
};

boost::asio::awaitable<void> run_redispatch(RunDriver driver, Redispatch r) {
  auto dispatching = driver.dispatch_with(r.chat, r.harness, std::move(r.request), r.message_id, r.crash_retry,
                                          r.start_attempt, r.stop_count);
  RunDriver::Result result = co_await std::move(dispatching);
  if (result) co_return;
  run_log()->error(log::event(r.crash_retry ? "startup-crash retry dispatch failed" : "start retry dispatch failed",
                         {{"chat", r.chat}, {"error", result.error().message()}}));
  driver.engine().inner().set_status_with_completion(r.chat, proto::SessionStatus::kErrored, false, std::nullopt,
                                                     std::nullopt);
}

// The request that starts one orphaned steer, or none.
std::optional<proto::RunRequest> orphan_request(const sessions::SessionsEngine& engine, const std::string& chat,
                                                const sessions::RoutedSteer& steer) {
  std::optional<proto::RunRequest> request = steer.request;
  if (!request) request = engine.last_request(chat);
  if (!request) return std::nullopt;
  request->prompt = steer.message.text;
  request->resume.reset();
  return request;
}

boost::asio::awaitable<void> run_orphans(RunDriver driver, std::shared_ptr<RunDriver::State> st, std::string chat,
                                         proto::HarnessId harness, std::vector<sessions::RoutedSteer> steers) {
  for (const sessions::RoutedSteer& steer : steers) {
    std::optional<proto::RunRequest> request = orphan_request(st->engine, chat, steer);
    if (!request) {
      run_log()->warn(log::event("orphaned steer lost: no run config to re-dispatch", {{"chat", chat}}));
      co_return;
    }
    run_log()->info(log::event("re-dispatching steer orphaned by a dying run", {{"chat", chat}}));
    if (!st->engine.inner().doc_host()) {
      run_log()->warn(log::event("orphaned steer lost: doc host unavailable", {{"chat", chat}}));
      co_return;
    }
    RunDriver::Result result;
    if (st->n.dispatch_with_source_context) {
      auto dispatching = st->n.dispatch_with_source_context(chat, harness, std::move(*request), steer.message.message_id);
      result = co_await std::move(dispatching);
    } else {
      auto dispatching =
          driver.dispatch_with(chat, harness, std::move(*request), steer.message.message_id, false, 0, std::nullopt);
      result = co_await std::move(dispatching);
    }
    if (!result) {
      run_log()->warn(log::event("orphaned steer re-dispatch failed", {{"chat", chat}, {"error", result.error().message()}}));
      st->engine.inner().set_status_with_completion(chat, proto::SessionStatus::kErrored, false, std::nullopt,
                                                    std::nullopt);
      co_return;
    }
  }
}

class DispatchFollowUps final : public RunFollowUps {
 public:
  DispatchFollowUps(RunDriver driver, std::shared_ptr<RunDriver::State> state)
      : driver_(std::move(driver)), state_(std::move(state)) {}

  void redispatch(std::string chat, proto::HarnessId harness, proto::RunRequest request, std::string message_id,
                  bool crash_retry, std::uint8_t start_attempt, std::uint64_t stop_count) override {
    Redispatch r{std::move(chat), harness, std::move(request), std::move(message_id), crash_retry, start_attempt,
                 stop_count};
    rt::spawn(state_->runtime, run_redispatch(driver_, std::move(r)));
  }

  void orphaned_steers(std::string chat, proto::HarnessId harness,
                       std::vector<sessions::RoutedSteer> steers) override {
    rt::spawn(state_->runtime, run_orphans(driver_, state_, std::move(chat), harness, std::move(steers)));
  }

 private:
  RunDriver driver_;
  std::shared_ptr<RunDriver::State> state_;
};

}  // namespace

std::shared_ptr<RunFollowUps> dispatch_follow_ups(RunDriver driver, std::shared_ptr<RunDriver::State> state) {
  return std::make_shared<DispatchFollowUps>(std::move(driver), std::move(state));
}

}  // namespace quarn::engine::run
