// The harness gate as work outside runs takes it, discovery questions in
// tasks of their own, and what the run environments give a run.
#include <chrono>

#include "engine/harnesses/harness_registry.h"
#include "rt/task.h"
#include "rt/time.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::harnesses {

using namespace std::chrono_literals;
using harness::HarnessError;
using proto::HarnessId;

namespace {

constexpr auto kLoginsWait = 60s;
constexpr std::string_view kLoginsNotReady = "This machine's agent logins aren't ready yet. Send again in a moment.";

// The task's answer, or the protocol error naming what failed.
template <class T>
std::expected<T, HarnessError> joined(std::expected<std::expected<T, HarnessError>, rt::JoinError> r,
                                      std::string_view what) {
  if (!r) return std::unexpected(HarnessError::protocol(std::string(what) + " discovery task failed: " + r.error().message()));
  return std::move(*r);
}

}  // namespace

boost::asio::awaitable<SharedGate> HarnessRegistry::acquire_gate(HarnessId id) {
  auto changes = updates();
  for (;;) {
    while (update_pending(id)) {
      (void)co_await changes.changed();  // a gone sender counts as a change
    }
    std::shared_ptr<rt::RwLock> lock = gate(id);
    GateHold share = co_await lock->read();
    if (!update_pending(id)) co_return std::make_shared<GateHold>(std::move(share));
    // An update began meanwhile: give the share back before waiting for it.
  }
}

boost::asio::awaitable<std::expected<std::vector<proto::Model>, HarnessError>> HarnessRegistry::list_models(
    HarnessId id, SharedGate held) {
  auto resolved = resolve(id);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto task = rt::spawn([](HarnessPtr h, SharedGate g) -> boost::asio::awaitable<std::expected<std::vector<proto::Model>, HarnessError>> {
    auto answer = co_await h->models();
    g.reset();
    co_return answer;
  }(std::move(*resolved), std::move(held)));
  co_return joined(co_await task.join(), "model");
}

boost::asio::awaitable<std::expected<std::vector<proto::SlashCommand>, HarnessError>> HarnessRegistry::list_commands(
    HarnessId id, std::string folder) {
  SharedGate held = co_await acquire_gate(id);
  auto resolved = resolve(id);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto task = rt::spawn([](HarnessPtr h, SharedGate g, std::string dir)
                            -> boost::asio::awaitable<std::expected<std::vector<proto::SlashCommand>, HarnessError>> {
    auto answer = co_await h->commands_for(dir);
    g.reset();
    co_return answer;
  }(std::move(*resolved), std::move(held), std::move(folder)));
  co_return joined(co_await task.join(), "command");
}

boost::asio::awaitable<std::expected<std::optional<std::vector<harness::Skill>>, HarnessError>>
HarnessRegistry::list_skills(HarnessId id, std::string folder) {
  SharedGate held = co_await acquire_gate(id);
  auto resolved = resolve(id);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto task = rt::spawn([](HarnessPtr h, SharedGate g, std::string dir)
                            -> boost::asio::awaitable<std::expected<std::optional<std::vector<harness::Skill>>, HarnessError>> {
    auto answer = co_await h->skills(dir);
    g.reset();
    co_return answer;
  }(std::move(*resolved), std::move(held), std::move(folder)));
  co_return joined(co_await task.join(), "skill");
}

std::vector<std::shared_ptr<RunEnvironment>> HarnessRegistry::environments() const {
  std::vector<std::shared_ptr<RunEnvironment>> out;
  std::lock_guard lock(environment_mu_);
  if (run_environment_) out.push_back(run_environment_);
  if (account_environment_) out.push_back(account_environment_);
  return out;
}

boost::asio::awaitable<std::expected<void, std::string>> HarnessRegistry::prepare_run(HarnessId id, std::string chat,
                                                                                     LaunchSettings& launch) {
  auto ready = run_environment_ready();
  auto waited = co_await rt::timeout(kLoginsWait, ready.wait_for([](const bool& v) { return v; }));
  if (!waited) co_return std::unexpected(std::string(kLoginsNotReady));
  // A gone sender ends the wait too, and the run goes on.
  for (const auto& environment : environments()) {
    auto prepared = co_await environment->prepare(id, chat, launch);
    if (!prepared) co_return prepared;
  }
  std::shared_ptr<CommitCredit> credit;
  {
    std::lock_guard lock(environment_mu_);
    credit = commit_credit_;
  }
  if (credit) credit->apply(launch.env);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::optional<std::string>> HarnessRegistry::run_credential(HarnessId id, std::string chat) {
  for (const auto& environment : environments()) {
    auto credential = co_await environment->credential(id, chat);
    if (credential) co_return credential;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> HarnessRegistry::record_usage(HarnessId id, std::string chat, UsageRecord usage) {
  for (const auto& environment : environments()) co_await environment->record_usage(id, chat, usage);
}

void HarnessRegistry::set_commit_credit(std::shared_ptr<CommitCredit> credit) {
  std::lock_guard lock(environment_mu_);
  if (!commit_credit_) commit_credit_ = std::move(credit);
}

}  // namespace quarn::engine::harnesses
