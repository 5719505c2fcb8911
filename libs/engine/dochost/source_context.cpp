#include "engine/dochost/source_context.h"

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/core/ids.h"
#include "rt/task.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::dochost {

namespace {

const std::shared_ptr<spdlog::logger>& source_context_log() {
  static const auto l = log::logger("quarn_engine::doc_host");
  return l;
}

using RootAnswer = std::expected<std::optional<RepoLookups::Root>, std::string>;
using TextAnswer = std::expected<std::optional<std::string>, std::string>;

// Jobs and task bodies are made in plain functions: g++ 12 miscompiles
// lambdas defined in a coroutine that capture its parameters.
std::function<RootAnswer()> root_job(std::shared_ptr<RepoLookups> repos, std::string dir) {
  return [repos = std::move(repos), dir = std::move(dir)] { return repos->repo_root(dir); };
}
std::function<TextAnswer()> branch_job(std::shared_ptr<RepoLookups> repos, std::string dir) {
  return [repos = std::move(repos), dir = std::move(dir)] { return repos->current_branch(dir); };
}
std::function<TextAnswer()> head_job(std::shared_ptr<RepoLookups> repos, std::string dir) {
  return [repos = std::move(repos), dir = std::move(dir)] { return repos->head_commit(dir); };
}

template <class T>
boost::asio::awaitable<T> blocking(std::function<T()> job) {
  auto pending = rt::spawn_blocking(std::move(job));
  co_return co_await std::move(pending);
}

template <class T>
std::optional<T> joined(std::expected<T, rt::JoinError> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Writes the context when the look-ups found a checkout with a branch.
void write_context(const SourceContextDeps& deps, const std::string& chat, const std::string& cwd,
                   const std::optional<RootAnswer>& root, const std::optional<TextAnswer>& branch,
                   const std::optional<TextAnswer>& head) {
  if (!root || !*root || !**root) return;
  // A detached head has no branch to record: the checkout is left unstamped.
  if (!branch || !*branch || !**branch) return;
  const std::int64_t now = deps.now_ms ? deps.now_ms() : core::now_ms();
  proto::ConversationSourceContext context;
  context.checkout_id = (***root).checkout_id;
  context.repo_root = (***root).root;
  context.branch = ***branch;
  if (head && *head && **head) context.head_sha = ***head;
  context.cwd = cwd;
  context.observed_at = base::UtcTime::from_unix_millis(now).value_or(base::UtcTime::min());
  if (auto written = deps.registry->set_chat_source_context(chat, context); !written) {
    source_context_log()->warn(log::event("conversation source stamp failed", {{"chat", chat}, {"error", written.error()}}));
  }
}

boost::asio::awaitable<DispatchResult> run_driver_dispatch(run::RunDriver runs, std::string chat,
                                                            proto::HarnessId harness, proto::RunRequest request,
                                                            std::optional<std::string> message_id, bool crash_retry,
                                                            std::uint8_t start_attempt,
                                                            std::optional<std::uint64_t> expected_stop_count) {
  auto pending = runs.dispatch_with(std::move(chat), harness, std::move(request), std::move(message_id), crash_retry,
                                    start_attempt, expected_stop_count);
  co_return co_await std::move(pending);
}

DispatchFn driver_fn(run::RunDriver runs, proto::HarnessId harness, std::optional<std::string> message_id,
                     bool crash_retry, std::uint8_t start_attempt, std::optional<std::uint64_t> expected_stop_count) {
  return [runs = std::move(runs), harness, message_id = std::move(message_id), crash_retry, start_attempt,
          expected_stop_count](std::string chat, proto::RunRequest request) {
    return run_driver_dispatch(runs, std::move(chat), harness, std::move(request), message_id, crash_retry,
                               start_attempt, expected_stop_count);
  };
}

}  // namespace

boost::asio::awaitable<void> stamp_source_context(SourceContextDeps deps, std::string chat, std::string cwd) {
  if (deps.registry && deps.repos) {
    const rt::Handle runtime = rt::Handle::current();
    auto root_task = rt::spawn(runtime, blocking(root_job(deps.repos, cwd)));
    auto branch_task = rt::spawn(runtime, blocking(branch_job(deps.repos, cwd)));
    auto head_task = rt::spawn(runtime, blocking(head_job(deps.repos, cwd)));
    auto root_joined = root_task.join();
    auto root = joined(co_await std::move(root_joined));
    auto branch_joined = branch_task.join();
    auto branch = joined(co_await std::move(branch_joined));
    auto head_joined = head_task.join();
    auto head = joined(co_await std::move(head_joined));
    write_context(deps, chat, cwd, root, branch, head);
  }
  source_context_log()->debug(log::event("source context: stamped", {{"chat", chat}}));
}

boost::asio::awaitable<DispatchResult> dispatch_with_source_context(SourceContextDeps deps, std::string chat,
                                                                     proto::RunRequest request, DispatchFn dispatch) {
  if (deps.registry) deps.host.spawn_task(stamp_source_context(deps, chat, request.cwd));
  auto pending = dispatch(std::move(chat), std::move(request));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DispatchResult> dispatch_with_source_context(
    SourceContextDeps deps, run::RunDriver runs, std::string chat, proto::HarnessId harness,
    proto::RunRequest request, std::optional<std::string> message_id, bool crash_retry, std::uint8_t start_attempt,
    std::optional<std::uint64_t> expected_stop_count) {
  DispatchFn fn = driver_fn(std::move(runs), harness, std::move(message_id), crash_retry, start_attempt,
                            expected_stop_count);
  auto pending = dispatch_with_source_context(std::move(deps), std::move(chat), std::move(request), std::move(fn));
  co_return co_await std::move(pending);
}

}  // namespace quarn::engine::dochost
