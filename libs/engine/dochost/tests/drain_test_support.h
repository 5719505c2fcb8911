// Fixtures of the host drain's tests: a real documents store (the processed
// ledger) in a temporary folder, the real sessions engine, a runtime on a
// manual clock with a wall clock that moves with it, and recording doubles of
// the drain's ports. `use_real_runs` swaps the dispatch and stop ports for
// the real run driver with the mock agent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/mock/mock_harness.h"
#include "base/testing/captured_log.h"
#include "base/testing/temp_dir.h"
#include "engine/dochost/drain.h"
#include "engine/dochost/leases.h"
#include "engine/run/dispatch.h"
#include "engine/sessions/neighbours.h"
#include "engine/sessions/tests/sessions_fakes.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::engine::dochost::drain_testing {

using namespace std::chrono_literals;
namespace sf = sessions::testing;

inline constexpr std::string_view kDevice = "dev-1";
inline constexpr std::int64_t kStartMs = 1'800'000'000'000;

// Polls `pred` until it holds or 10 s of real time pass.
inline bool eventually_true(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

inline proto::RunRequest req(std::string prompt) {
  proto::RunRequest r;
  r.prompt = std::move(prompt);
  return r;
}

inline doc::QueuedMessage queued(std::string id, std::string text, std::string by, std::int64_t at) {
  doc::QueuedMessage m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.issued_by = std::move(by);
  m.issued_at = at;
  return m;
}

inline FinishEdit only(FinishAction action) {
  FinishEdit f;
  f.action = action;
  return f;
}

// The sessions engine's view of the host's chat handles.
class SessionsHandle final : public sessions::ChatDocHandle {
 public:
  explicit SessionsHandle(std::shared_ptr<dochost::ChatDocHandle> h) : h_(std::move(h)) {}
  const doc::SessionDoc& doc() const override { return *h_->doc(); }
  bool queue_paused() const override { return h_->queue_paused.load(std::memory_order_acquire); }
  bool holds_send(std::string_view) const override { return false; }
  bool delivering(std::string_view) const override { return false; }
  std::expected<bool, doc::DocError> write_provider_switch(const proto::HarnessId&, std::string_view,
                                                           const proto::HarnessId&, std::string_view,
                                                           std::int64_t) override {
    return false;
  }

 private:
  std::shared_ptr<dochost::ChatDocHandle> h_;
};

class SessionsDocs final : public sessions::DocHost {
 public:
  explicit SessionsDocs(dochost::DocHost host) : host_(std::move(host)) {}
  std::expected<std::shared_ptr<sessions::ChatDocHandle>, sessions::DocHostError> open(std::string_view chat) override {
    auto h = host_.open_local(chat);
    if (!h) return std::unexpected(sessions::DocHostError::message(h.error().message()));
    return std::make_shared<SessionsHandle>(*h);
  }
  std::shared_ptr<sessions::WorkspaceHost> workspace() const override { return ws; }
  std::shared_ptr<sf::FakeWorkspace> ws = std::make_shared<sf::FakeWorkspace>();

 private:
  dochost::DocHost host_;
};

// What the doubles of the ports saw.
struct Calls {
  struct Dispatch {
    std::string chat;
    std::string prompt;
    std::optional<std::string> message_id;
    std::vector<std::string> attachments;
  };
  std::mutex mu;
  std::vector<Dispatch> dispatched;
  std::vector<std::string> stops;
  std::vector<std::string> held;  // message ids held until the turn ends
  std::vector<std::string> relayed;
  std::optional<std::string> dispatch_error;
  bool had_live_session = true;
  std::vector<std::string> stop_cancelled;  // ids the Stop takes out

  std::vector<Dispatch> dispatches() {
    std::lock_guard l(mu);
    return dispatched;
  }
};

struct DrainWorld {
  DrainWorld() {
    DocHostConfig config;
    config.device_id = std::string(kDevice);
    config.default_harness = proto::HarnessId::Kind::Mock;
    config.runtime = runtime.handle();
    host = DocHost::create(store, std::move(config));
    docs = std::make_shared<SessionsDocs>(host);
    engine.set_doc_host(docs);
    fill_ports();
  }
  ~DrainWorld() { rt::block_on(runtime.handle(), host.shutdown_workers()); }

  void fill_ports() {
    ports.wall = &wall;
    ports.new_id = [this] { return "id-" + std::to_string(++ids); };
    ports.dispatch = [this](std::string chat, proto::HarnessId, proto::RunRequest request,
                            std::optional<std::string> mid)
        -> boost::asio::awaitable<std::expected<std::string, core::EngineError>> {
      std::lock_guard l(calls.mu);
      if (calls.dispatch_error) co_return std::unexpected(core::EngineError::other(*calls.dispatch_error));
      calls.dispatched.push_back({chat, request.prompt, mid, request.attachments});
      co_return "run-" + std::to_string(calls.dispatched.size());
    };
    ports.stop_and_settle = [this](std::string chat) -> boost::asio::awaitable<std::expected<bool, core::EngineError>> {
      std::lock_guard l(calls.mu);
      calls.stops.push_back(chat);
      engine.inner().runs.with([&](auto& m) { m.erase(chat); });
      co_return calls.had_live_session;
    };
    ports.hold_until_turn_end = [this](ChatDocHandle& chat, std::string_view id, std::string_view text,
                                       std::int64_t at, bool, const std::optional<proto::RunRequest>&) -> EngineResult {
      {
        std::lock_guard l(calls.mu);
        calls.held.emplace_back(id);
      }
      const auto row = queued(std::string(id), std::string(text), std::string(kDevice), at);
      if (auto r = chat.doc()->push_queued(row); !r) return std::unexpected(core::EngineError(r.error()));
      return {};
    };
    ports.take_stop_cancelled = [this](ChatDocHandle&) {
      std::lock_guard l(calls.mu);
      return std::exchange(calls.stop_cancelled, {});
    };
    ports.relay_command = [this](std::string_view, const doc::SessionCommandEntry& e) {
      std::lock_guard l(calls.mu);
      calls.relayed.push_back(e.id);
    };
  }

  // The real run driver with the mock agent behind the dispatch and stop
  // ports. The mock paces its events a second apart, so a turn lasts while
  // the clock stands.
  void use_real_runs() {
    mock::MockOptions paced;
    paced.env = [](const std::string& name) -> std::optional<std::string> {
      if (name == mock::kDelayMs) return "1000";
      return std::nullopt;
    };
    mock = std::make_shared<mock::MockHarness>(mock::builtin_script(), paced);
    neighbours.resolve_harness =
        [this](const proto::HarnessId&) -> std::expected<std::shared_ptr<harness::Harness>, harness::HarnessError> {
      return mock;
    };
    neighbours.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    driver.emplace(engine, neighbours, runtime.handle());
    ports.dispatch = [this](std::string chat, proto::HarnessId harness, proto::RunRequest request,
                            std::optional<std::string> mid)
        -> boost::asio::awaitable<std::expected<std::string, core::EngineError>> {
      {
        std::lock_guard l(calls.mu);
        calls.dispatched.push_back({chat, request.prompt, mid, request.attachments});
      }
      request.cwd = dir.path().string();
      auto op = driver->dispatch_with(std::move(chat), harness, std::move(request), std::move(mid), false, 0, {});
      co_return co_await std::move(op);
    };
    ports.stop_and_settle = [this](std::string chat) -> boost::asio::awaitable<std::expected<bool, core::EngineError>> {
      auto op = driver->end_run(std::move(chat));
      co_return co_await std::move(op);
    };
  }

  // One drain object (one set of chat locks and one in-flight set), as the
  // engine has; rewire() after changing a port.
  HostDrain drains() {
    if (!drains_) drains_.emplace(host, store, engine, ports);
    return *drains_;
  }
  void rewire() { drains_.reset(); }
  std::shared_ptr<ChatDocHandle> chat(std::string_view id = "c1") { return host.open_local(id).value(); }

  // Moves the wall clock, then the runtime's clock (whose timers fire then).
  void advance(std::chrono::milliseconds d) {
    wall.advance_ms(d.count());
    clock->advance(d);
  }

  // Runs `body`, moving the clocks on by `step` whenever it waits on a timer.
  template <typename T>
  T pumped(boost::asio::awaitable<T> body, std::chrono::milliseconds step = 20ms) {
    auto task = rt::spawn(runtime.handle(), std::move(body));
    while (!task.is_finished()) {
      if (clock->wait_armed(1, 5ms)) advance(step);
    }
    if constexpr (std::is_void_v<T>) {
      (void)task.wait();
    } else {
      return std::move(task.wait().value());
    }
  }
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return rt::block_on(runtime.handle(), std::move(body));
  }

  void set_turn(std::string_view chat, bool working) {
    engine.inner().set_status_with_completion(chat, working ? proto::SessionStatus::kWorking
                                                            : proto::SessionStatus::kIdle,
                                              working, std::nullopt, std::nullopt);
  }

  std::int64_t now() const { return wall.now_ms(); }

  doc::SessionCommandEntry command(std::string id, doc::SessionCommandPayload payload,
                                   std::optional<std::int64_t> issued_at = std::nullopt) {
    doc::SessionCommandEntry e;
    e.id = std::move(id);
    e.payload = std::move(payload);
    e.issued_by = "dev-2";
    e.issued_at = issued_at.value_or(now());
    e.status = doc::SessionCommandStatus::Pending;
    return e;
  }
  doc::SessionCommandEntry run_command(std::string id, std::string message_id, std::string prompt,
                                       std::optional<std::int64_t> issued_at = std::nullopt) {
    doc::CommandRun run;
    run.message_id = std::move(message_id);
    run.request.prompt = std::move(prompt);
    return command(std::move(id), run, issued_at);
  }
  doc::SessionCommandEntry stop_command(std::string id) { return command(std::move(id), doc::CommandInterrupt{}); }

  void queue(const std::shared_ptr<ChatDocHandle>& c, const doc::SessionCommandEntry& e) {
    ASSERT_TRUE(c->doc()->queue_command(e).has_value());
  }
  void queue_row(const std::shared_ptr<ChatDocHandle>& c, std::string id, std::string text) {
    const auto row = queued(std::move(id), std::move(text), "dev-2", now());
    ASSERT_TRUE(c->doc()->push_queued(row).has_value());
  }
  std::optional<doc::SessionCommandEntry> find(const std::shared_ptr<ChatDocHandle>& c, std::string_view id) {
    for (auto& e : c->doc()->read_commands()) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  }
  std::vector<std::string> row_ids(const std::shared_ptr<ChatDocHandle>& c) {
    std::vector<std::string> out;
    for (const auto& r : c->doc()->read_queue()) out.push_back(r.id);
    return out;
  }
  std::vector<std::string> entry_ids(const std::shared_ptr<ChatDocHandle>& c) {
    std::vector<std::string> out;
    for (const auto& e : c->doc()->read_entries_shared()) out.push_back(e->id);
    return out;
  }

  quarn::testing::TempDir dir;
  std::shared_ptr<store::DocsStore> store = store::DocsStore::open(dir.path() / "docs.sqlite3").value();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock}};
  base::FakeClock wall{kStartMs};
  DocHost host = DocHost::create(store, {});
  std::shared_ptr<SessionsDocs> docs;
  std::shared_ptr<sessions::RunJournal> journal = sessions::RunJournal::open(dir.path() / "journals").value();
  std::shared_ptr<sf::FakeRegistry> registry = std::make_shared<sf::FakeRegistry>();
  sessions::SessionsEngine engine =
      sessions::SessionsEngine::create(std::string(kDevice), journal, registry, {.clock = &wall});
  std::shared_ptr<mock::MockHarness> mock = std::make_shared<mock::MockHarness>();
  run::RunNeighbours neighbours;
  std::optional<run::RunDriver> driver;
  DrainPorts ports;
  Calls calls;
  int ids = 0;
  std::optional<HostDrain> drains_;
};

}  // namespace quarn::engine::dochost::drain_testing
