#include "engine/run/warm_start.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/run/run_log.h"
#include "base/text.h"
#include "engine/core/ids.h"
#include "engine/run/driver_state.h"
#include "engine/sessions/segments.h"
#include "proto/projectless.h"
#include "rt/cancel.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::engine::run {

namespace {

using core::EngineError;
using Clock = rt::Clock;

constexpr auto kGateWait = std::chrono::seconds(2);
constexpr auto kTakeWait = std::chrono::seconds(20);
constexpr auto kTypedLease = std::chrono::seconds(120);
constexpr auto kOpenLease = std::chrono::seconds(60);

std::atomic<std::uint64_t> g_next_generation{1};


// "+" and decimal digits only, within 64 bits; anything else is unset.
std::optional<std::chrono::milliseconds> parse_lease(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Kept within what the clock's arithmetic can hold.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 52;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(value, kCap)));
}

Clock::Duration lease_for(const EnvReader& env, bool typed) {
  const auto value = env(typed ? kWarmTypedEnv : kWarmOpenEnv);
  if (value) {
    if (auto ms = parse_lease(*value)) return *ms;
  }
  return typed ? Clock::Duration(kTypedLease) : Clock::Duration(kOpenLease);
}

// The ask kept for renewals: what the agent is launched with, nothing of
// the message itself.
proto::RunRequest strip(proto::RunRequest request, std::string_view chat) {
  request.prompt.clear();
  request.attachments.clear();
  request.mcp.reset();
  request.extra_mcp.clear();
  request.env.clear();
  request.resume.reset();
  if (proto::projectless::is_home_cwd(request.cwd)) {
    const auto now = base::UtcTime::from_unix_millis(core::now_ms()).value_or(base::UtcTime{});
    request.cwd = proto::projectless::scratch_cwd(chat, now);
  }
  return request;
}

std::shared_ptr<harness::Harness> resolve(RunDriver::State& st, const proto::HarnessId& id) {
  if (!st.n.resolve_harness) return nullptr;
  auto found = st.n.resolve_harness(id);
  return found ? *found : nullptr;
}

// Ends an entry already out of the table: its agent is discarded, its new
// scratch folder removed when empty.
boost::asio::awaitable<void> end_entry(std::shared_ptr<RunDriver::State> st, std::string chat, WarmStart entry) {
  if (entry.prepared) {
    if (auto h = resolve(*st, entry.harness)) {
      auto discarding = h->discard_warm(entry.key);
      co_await std::move(discarding);
    }
    if (entry.prepared->made_dir) remove_if_empty(*entry.prepared->made_dir);
  }
  run_log()->info(log::event("warm start stopped", {{"chat", chat}}));
}

// What is left of the lease of the chat's entry of `generation`; none when
// the entry is gone.
std::optional<Clock::Duration> lease_left(WarmTable& table, std::string_view chat, std::uint64_t generation,
                                          Clock::TimePoint now) {
  std::optional<Clock::Duration> remaining;
  table.with_entry(chat, [&](WarmStart* e) {
    if (e == nullptr || e->generation != generation) return;
    const Clock::Duration used = now - e->touched;
    remaining = used >= e->lease ? Clock::Duration::zero() : e->lease - used;
  });
  return remaining;
}

boost::asio::awaitable<void> lease_watcher(std::weak_ptr<RunDriver::State> weak, std::string chat,
                                           std::uint64_t generation, Clock* clock) {
  // The watch ends with the engine: a lease may run for minutes, and the
  // shutdown must not wait that out.
  auto stopped = rt::Handle::current().stop_token().source();
  Clock::Duration wait{};
  for (;;) {
    rt::Sleep pause(*clock, clock->now() + wait);
    if (co_await rt::select_biased(stopped, pause) == 0) co_return;
    std::shared_ptr<RunDriver::State> st = weak.lock();
    if (!st) co_return;
    const std::optional<Clock::Duration> remaining = lease_left(*st->warm, chat, generation, clock->now());
    if (!remaining) co_return;
    if (*remaining == Clock::Duration::zero()) {
      if (std::optional<WarmStart> entry = st->warm->take_generation(chat, generation)) {
        run_log()->info(log::event("warm start stopped: its lease ran out", {{"chat", chat}}));
        auto ending = end_entry(st, chat, std::move(*entry));
        co_await std::move(ending);
      }
      co_return;
    }
    wait = *remaining;
  }
}

// Waits at most two seconds for the harness gate.
boost::asio::awaitable<std::optional<std::shared_ptr<void>>> gate_within(std::shared_ptr<RunDriver::State> st,
                                                                         proto::HarnessId harness) {
  if (!st->n.acquire_gate) co_return std::shared_ptr<void>();
  auto acquiring = rt::spawn(st->n.acquire_gate(harness));
  auto acquired = acquiring.done_source();
  auto timer = rt::spawn(rt::sleep_for(kGateWait));
  auto timed_out = timer.done_source();
  const std::size_t which = co_await rt::select_biased(*acquired, *timed_out);
  timer.abort();
  if (which != 0) {
    acquiring.abort();
    co_return std::nullopt;
  }
  auto joined = co_await acquiring.join();
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

struct LaunchArgs {
  std::string chat;
  proto::HarnessId harness;
  proto::RunRequest ask;
  std::string key;
  std::uint64_t generation = 0;
  std::shared_ptr<rt::WatchSender<WarmLaunch>> tx;
};

// Prepares the agent and parks it under the key; the launch's result.
boost::asio::awaitable<WarmLaunch> warm_launch(std::shared_ptr<RunDriver::State> st, LaunchArgs a) {
  std::optional<std::string> failure;
  std::optional<std::filesystem::path> made_dir;
  PreparedWarm prepared;
  std::shared_ptr<harness::Harness> h;
  if (st->n.resolve_harness) {
    auto found = st->n.resolve_harness(a.harness);
    if (found) h = *found;
    else failure = found.error().message();
  } else {
    failure = harness::HarnessError::binary_not_found(std::string(proto::HarnessId::variant_name(a.harness.kind())))
                  .message();
  }
  if (!failure) {
    auto gating = gate_within(st, a.harness);
    std::optional<std::shared_ptr<void>> gate = co_await std::move(gating);
    if (!gate) failure = "its CLI is being updated";
    else prepared.gate = std::move(*gate);
  }
  if (!failure) {
    const std::filesystem::path scratch = st->engine.scratch_root();
    if (proto::projectless::is_scratch_cwd(a.ask.cwd)) {
      std::string_view trimmed = base::trim(std::string_view(a.ask.cwd));
      while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
      const auto slash = trimmed.rfind('/');
      const std::filesystem::path folder = scratch / std::string(trimmed.substr(slash == std::string_view::npos ? 0 : slash + 1));
      std::error_code ec;
      if (!std::filesystem::exists(folder, ec)) made_dir = folder;
    }
    if (st->n.resolve_chat_cwd) {
      auto cwd = st->n.resolve_chat_cwd(a.ask.cwd, scratch);
      if (cwd) a.ask.cwd = std::move(*cwd);
      else failure = cwd.error();
    }
  }
  if (!failure) {
    prepared.side_chats_only = st->engine.inner().side_chats_only(a.chat, a.harness);
    if (st->n.mcp_wiring) {
      prepared.mcp = st->n.mcp_wiring->quarn_mcp(a.chat, prepared.side_chats_only, h->waits_on_background());
      if (prepared.mcp) a.ask.mcp = prepared.mcp->server;
    }
    if (st->n.plugin_mcp_servers) a.ask.extra_mcp = st->n.plugin_mcp_servers();
    a.ask.env["MIRRAVEL_LIGHT_ORIGIN"] = "chat:" + a.chat;
    if (st->n.wait_for_agent_logins) {
      auto waiting = st->n.wait_for_agent_logins();
      std::optional<std::string> logins = co_await std::move(waiting);
      if (logins) failure = "not prepared: " + *logins;
    }
  }
  if (!failure) {
    if (st->n.run_credential) prepared.credential = st->n.run_credential(a.chat, a.harness);
    try {
      auto reading = rt::spawn_blocking(st->runtime, ReadIdentity{h});
      prepared.cli_identity = co_await std::move(reading);
    } catch (const std::exception&) {
      prepared.cli_identity.reset();
    }
    if (!st->warm->is_current(a.chat, a.generation)) {
      // Replaced, taken or ended meanwhile: nothing was launched.
      if (made_dir) remove_if_empty(*made_dir);
      co_return WarmLaunch::kEnded;
    }
    auto prewarming = h->prewarm(a.key, a.ask);
    auto prewarmed = co_await std::move(prewarming);
    if (!prewarmed) failure = prewarmed.error().message();
  }
  if (failure) {
    if (made_dir) remove_if_empty(*made_dir);
    run_log()->info(log::event("warm start failed", {{"chat", a.chat}, {"message", *failure}}));
    if (std::optional<WarmStart> entry = st->warm->take_generation(a.chat, a.generation)) {
      auto ending = end_entry(st, a.chat, std::move(*entry));
      co_await std::move(ending);
    }
    co_return WarmLaunch::kEnded;
  }
  prepared.made_dir = made_dir;
  bool parked = false;
  st->warm->with_entry(a.chat, [&](WarmStart* e) {
    if (e == nullptr || e->generation != a.generation) return;
    e->prepared = std::move(prepared);
    parked = true;
  });
  if (!parked) {
    // Prepared for nothing: the entry went while the agent started.
    auto discarding = h->discard_warm(a.key);
    co_await std::move(discarding);
    if (made_dir) remove_if_empty(*made_dir);
    co_return WarmLaunch::kEnded;
  }
  co_return WarmLaunch::kReady;
}

boost::asio::awaitable<WarmLaunch> launch_and_report(std::shared_ptr<RunDriver::State> st, LaunchArgs a) {
  const std::shared_ptr<rt::WatchSender<WarmLaunch>> tx = a.tx;
  auto launching = warm_launch(st, std::move(a));
  const WarmLaunch result = co_await std::move(launching);
  if (tx->receiver_count() > 0) tx->send(result);
  co_return result;
}

std::optional<std::pair<std::uint64_t, rt::WatchReceiver<WarmLaunch>>> launch_of(WarmTable& table,
                                                                                 const std::string& chat) {
  std::optional<std::pair<std::uint64_t, rt::WatchReceiver<WarmLaunch>>> found;
  table.with_entry(chat, [&](WarmStart* e) {
    if (e != nullptr) found.emplace(e->generation, e->launch);
  });
  return found;
}

enum class Renewal : std::uint8_t { kRenewed, kNone };

Renewal renew(WarmTable& table, const std::string& chat, const proto::HarnessId& harness,
              const proto::RunRequest& ask, Clock::TimePoint now, Clock::Duration lease) {
  Renewal out = Renewal::kNone;
  table.with_entry(chat, [&](WarmStart* e) {
    if (e == nullptr || e->harness != harness || !same_ask(e->ask, ask) || e->launch.get() == WarmLaunch::kEnded) {
      return;
    }
    e->touched = now;
    e->lease = std::max(e->lease, lease);
    out = Renewal::kRenewed;
  });
  return out;
}

}  // namespace

std::string_view warm_outcome_text(WarmStartOutcome outcome) {
  switch (outcome) {
    case WarmStartOutcome::kStarted:
      return "started";
    case WarmStartOutcome::kRenewed:
      return "renewed";
    case WarmStartOutcome::kUnsupported:
      return "unsupported";
  }
  return "unsupported";
}

namespace {

using WarmMap = sessions::ChatMap<sessions::WarmStart>;

WarmStart* entry_of(sessions::WarmStart& slot) { return static_cast<WarmStart*>(slot.runtime.get()); }

// Removes the chat's entry when `keep` says so.
std::optional<WarmStart> take_if(WarmMap& m, std::string_view chat, const std::function<bool(const WarmStart&)>& keep) {
  auto it = m.find(chat);
  if (it == m.end() || !keep(*entry_of(it->second))) return std::nullopt;
  WarmStart out = std::move(*entry_of(it->second));
  m.erase(it);
  return out;
}

}  // namespace

WarmTable::WarmTable(sessions::Inner& inner) : map_(&inner.warm_starts) {}

std::optional<WarmStart> WarmTable::take_generation(std::string_view chat, std::uint64_t generation) {
  return map_->with([&](WarmMap& m) {
    return take_if(m, chat, [&](const WarmStart& e) { return e.generation == generation; });
  });
}

std::optional<WarmStart> WarmTable::take(std::string_view chat) {
  return map_->with([&](WarmMap& m) { return take_if(m, chat, [](const WarmStart&) { return true; }); });
}

std::vector<std::pair<std::string, WarmStart>> WarmTable::take_all() {
  return map_->with([](WarmMap& m) {
    std::vector<std::pair<std::string, WarmStart>> out;
    for (auto& [chat, slot] : m) out.emplace_back(chat, std::move(*entry_of(slot)));
    m.clear();
    return out;
  });
}

bool WarmTable::is_current(std::string_view chat, std::uint64_t generation) const {
  return map_->with([&](const WarmMap& m) {
    auto it = m.find(chat);
    return it != m.end() && it->second.generation == generation;
  });
}

bool WarmTable::insert(const std::string& chat, WarmStart entry) {
  return map_->with([&](WarmMap& m) {
    if (m.size() >= kWarmTableLimit) return false;
    const std::uint64_t generation = entry.generation;
    m.insert_or_assign(chat, sessions::WarmStart{generation, std::make_shared<WarmStart>(std::move(entry))});
    return true;
  });
}

void WarmTable::with_entry(std::string_view chat, const std::function<void(WarmStart*)>& f) {
  map_->with([&](WarmMap& m) {
    auto it = m.find(chat);
    f(it == m.end() ? nullptr : entry_of(it->second));
  });
}

bool same_ask(const proto::RunRequest& a, const proto::RunRequest& b) {
  return a.harness == b.harness && a.model == b.model && a.reasoning == b.reasoning &&
         a.model_options == b.model_options && a.cwd == b.cwd && a.sandbox == b.sandbox && a.access == b.access &&
         a.plan == b.plan && a.auto_approve == b.auto_approve;
}

void remove_if_empty(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec) && std::filesystem::is_empty(dir, ec) && !ec) {
    std::filesystem::remove(dir, ec);
  }
}

boost::asio::awaitable<std::expected<WarmStartOutcome, core::EngineError>> RunDriver::warm_start(
    std::string chat, proto::HarnessId harness, proto::RunRequest request, bool typed) {
  const std::shared_ptr<State> st = state_;
  if (base::trim(std::string_view(chat)).empty()) co_return std::unexpected(EngineError::other(std::string(kWarmNeedsChat)));
  if (auto flag = st->n.env(kWarmStartEnv); flag && *flag == "0") co_return WarmStartOutcome::kUnsupported;
  sessions::Inner& inner = st->engine.inner();
  if (inner.shutting_down.load(std::memory_order_acquire)) co_return WarmStartOutcome::kUnsupported;
  if (inner.chat_known(chat) || request.worktree) {
    auto ending = end_warm(chat);
    co_await std::move(ending);
    co_return WarmStartOutcome::kUnsupported;
  }
  std::shared_ptr<harness::Harness> h;
  if (!st->n.resolve_harness) {
    const auto missing = harness::HarnessError::binary_not_found(std::string(proto::HarnessId::variant_name(harness.kind())));
    co_return std::unexpected(EngineError::harness(missing.message()));
  }
  auto resolved = st->n.resolve_harness(harness);
  if (!resolved) co_return std::unexpected(EngineError::harness(resolved.error().message()));
  h = std::move(*resolved);
  if (!h->supports_warm_start() || (inner.registry && inner.registry->update_pending(harness))) {
    auto ending = end_warm(chat);
    co_await std::move(ending);
    co_return WarmStartOutcome::kUnsupported;
  }

  Clock& clock = st->runtime.clock();
  const proto::RunRequest ask = strip(std::move(request), chat);
  const Clock::Duration lease = lease_for(st->n.env, typed);
  if (renew(*st->warm, chat, harness, ask, clock.now(), lease) == Renewal::kRenewed) {
    co_return WarmStartOutcome::kRenewed;
  }
  if (std::optional<WarmStart> replaced = st->warm->take(chat)) {
    rt::spawn(st->runtime, end_entry(st, chat, std::move(*replaced)));
  }

  const std::uint64_t generation = g_next_generation.fetch_add(1);
  auto [launch_tx, launch_rx] = rt::watch(WarmLaunch::kLaunching);
  auto tx = std::make_shared<rt::WatchSender<WarmLaunch>>(std::move(launch_tx));
  WarmStart entry;
  entry.harness = harness;
  entry.ask = ask;
  entry.key = chat + "#" + std::to_string(generation);
  entry.touched = clock.now();
  entry.lease = lease;
  entry.launch = std::move(launch_rx);
  entry.generation = generation;
  const std::string key = entry.key;
  if (!st->warm->insert(chat, std::move(entry))) co_return WarmStartOutcome::kUnsupported;
  if (st->engine.has_run(chat)) {
    (void)st->warm->take_generation(chat, generation);  // a run started meanwhile
    tx->send(WarmLaunch::kEnded);
    co_return WarmStartOutcome::kUnsupported;
  }
  rt::spawn(st->runtime, lease_watcher(st, chat, generation, &clock));

  auto launching = rt::spawn(st->runtime, launch_and_report(st, LaunchArgs{chat, harness, ask, key, generation, tx}));
  auto launched = co_await launching.join();
  if (launched && *launched == WarmLaunch::kReady) {
    run_log()->info(log::event("warm start", {{"chat", chat}, {"harness", harness.slug()}}));
    co_return WarmStartOutcome::kStarted;
  }
  co_return WarmStartOutcome::kUnsupported;
}

boost::asio::awaitable<void> RunDriver::end_warm(std::string chat) {
  const std::shared_ptr<State> st = state_;
  std::optional<WarmStart> entry = st->warm->take(chat);
  if (!entry) co_return;
  auto ending = end_entry(st, chat, std::move(*entry));
  co_await std::move(ending);
}

boost::asio::awaitable<void> RunDriver::end_all_warm() {
  const std::shared_ptr<State> st = state_;
  std::vector<std::pair<std::string, WarmStart>> all = st->warm->take_all();
  std::vector<rt::JoinHandle<void>> endings;
  for (auto& [chat, entry] : all) endings.push_back(rt::spawn(st->runtime, end_entry(st, chat, std::move(entry))));
  for (auto& ending : endings) {
    auto joined = co_await ending.join();
    (void)joined;
  }
}

boost::asio::awaitable<std::optional<WarmStart>> RunDriver::take_warm(std::string chat, proto::HarnessId harness) {
  const std::shared_ptr<State> st = state_;
  std::optional<std::pair<std::uint64_t, rt::WatchReceiver<WarmLaunch>>> found = launch_of(*st->warm, chat);
  if (!found) co_return std::nullopt;
  rt::WatchReceiver<WarmLaunch>& launch = found->second;
  Clock& clock = st->runtime.clock();
  const auto deadline = clock.now() + kTakeWait;
  while (launch.get() == WarmLaunch::kLaunching && clock.now() < deadline) {
    auto changed = launch.changed_source();
    auto timer = rt::spawn(rt::sleep_until(clock, deadline));
    auto timed_out = timer.done_source();
    const std::size_t which = co_await rt::select_biased(changed, *timed_out);
    timer.abort();
    if (which != 0 || !changed.changed()) break;  // the wait is over, or the launch went away
  }
  std::optional<WarmStart> entry = st->warm->take_generation(chat, found->first);
  if (!entry) co_return std::nullopt;
  if (entry->harness != harness || !entry->prepared) {
    run_log()->info(log::event("warm start not used: not parked, or another agent", {{"chat", chat}}));
    auto ending = end_entry(st, chat, std::move(*entry));
    co_await std::move(ending);
    co_return std::nullopt;
  }
  co_return entry;
}

boost::asio::awaitable<void> RunDriver::discard_taken(std::shared_ptr<harness::Harness> harness, WarmStart taken,
                                                      std::string chat, std::string why) {
  run_log()->info(log::event("warm start not used", {{"chat", chat}, {"why", why}}));
  auto discarding = harness->discard_warm(taken.key);
  co_await std::move(discarding);
}

namespace {

class DriverWarmStarts final : public WarmStarts {
 public:
  explicit DriverWarmStarts(RunDriver driver) : driver_(std::move(driver)) {}
  boost::asio::awaitable<std::optional<WarmStart>> take(std::string chat, proto::HarnessId harness) override {
    RunDriver driver = driver_;
    auto taking = driver.take_warm(std::move(chat), harness);
    co_return co_await std::move(taking);
  }
  boost::asio::awaitable<void> end(std::string chat) override {
    RunDriver driver = driver_;
    auto ending = driver.end_warm(std::move(chat));
    co_await std::move(ending);
  }
  boost::asio::awaitable<void> discard(std::shared_ptr<harness::Harness> harness, WarmStart taken, std::string chat,
                                       std::string why) override {
    RunDriver driver = driver_;
    auto discarding = driver.discard_taken(std::move(harness), std::move(taken), std::move(chat), std::move(why));
    co_await std::move(discarding);
  }

 private:
  RunDriver driver_;
};

}  // namespace

std::shared_ptr<WarmStarts> warm_starts_of(RunDriver driver) {
  return std::make_shared<DriverWarmStarts>(std::move(driver));
}

}  // namespace quarn::engine::run
