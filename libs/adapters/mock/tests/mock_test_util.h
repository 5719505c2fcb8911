// Shared helpers of the mock agent's tests: a runtime on a manual clock, a
// fake environment, and a turn whose events a runtime task collects.
#pragma once

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/mock/mock_harness.h"
#include "adapters/mock/switches.h"
#include "base/time.h"
#include "harness/background.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::mock::testing {

using namespace std::chrono_literals;
using proto::AgentEvent;

inline constexpr std::chrono::seconds kLimit{10};

// Polls `pred` until it holds or kLimit passes; waits for an event, never a duration.
inline bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Switches the test sets; read by the harness at each use.
class FakeEnv {
 public:
  void set(const std::string& name, std::string value) {
    std::lock_guard lock(state_->mu);
    state_->vars[name] = std::move(value);
  }
  void set(std::string_view name, std::string value) { set(std::string(name), std::move(value)); }
  void unset(std::string_view name) {
    std::lock_guard lock(state_->mu);
    state_->vars.erase(std::string(name));
  }
  EnvLookup lookup() const {
    return [state = state_](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock(state->mu);
      auto it = state->vars.find(name);
      if (it == state->vars.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::string> vars;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What a turn's stream delivered so far.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AgentEvent> events;
  bool ended = false;
  bool errors = false;
};

inline boost::asio::awaitable<void> collect(const MockHarness& harness, proto::RunRequest request,
                                            harness::RunContext context, std::shared_ptr<Collected> into,
                                            std::size_t keep, bool title) {
  std::expected<harness::EventStream, harness::HarnessError> started;
  if (title) {
    started = co_await harness.run_title(std::move(request), std::move(context));
  } else {
    started = co_await harness.run(std::move(request), std::move(context));
  }
  if (!started) {
    std::lock_guard lock(into->mu);
    into->errors = into->ended = true;
    into->cv.notify_all();
    co_return;
  }
  // The stream is gone once `ended` is set.
  harness::EventStream stream = std::move(*started);
  for (std::size_t n = 0; n < keep; ++n) {
    auto item = co_await stream.recv();
    if (!item) break;
    std::lock_guard lock(into->mu);
    if (*item) {
      into->events.push_back(std::move(**item));
    } else {
      into->errors = true;
    }
    into->cv.notify_all();
  }
  { auto dropped = std::move(stream); }
  std::lock_guard lock(into->mu);
  into->ended = true;
  into->cv.notify_all();
}

// A running turn seen from the test thread.
class Turn {
 public:
  explicit Turn(std::shared_ptr<Collected> c) : c_(std::move(c)) {}

  // True once at least `n` events arrived.
  bool wait_count(std::size_t n) {
    std::unique_lock lock(c_->mu);
    return c_->cv.wait_for(lock, kLimit, [&] { return c_->events.size() >= n || c_->ended; }) &&
           c_->events.size() >= n;
  }
  bool wait_end() {
    std::unique_lock lock(c_->mu);
    return c_->cv.wait_for(lock, kLimit, [&] { return c_->ended; });
  }
  std::size_t count() const {
    std::lock_guard lock(c_->mu);
    return c_->events.size();
  }
  bool ended() const {
    std::lock_guard lock(c_->mu);
    return c_->ended;
  }
  bool errors() const {
    std::lock_guard lock(c_->mu);
    return c_->errors;
  }
  std::vector<AgentEvent> events() const {
    std::lock_guard lock(c_->mu);
    return c_->events;
  }
  AgentEvent at(std::size_t i) const {
    std::lock_guard lock(c_->mu);
    return c_->events.at(i);
  }

 private:
  std::shared_ptr<Collected> c_;
};

// A run context whose controls the test holds.
struct Controls {
  rt::CancellationToken cancel;
  std::shared_ptr<rt::Notify> stop_turn = std::make_shared<rt::Notify>();
  std::optional<rt::UnboundedSender<harness::SteerMessage>> steer_tx;
  std::shared_ptr<rt::Receiver<harness::SteerMessage>> steer_rx;
  std::shared_ptr<harness::background::BackgroundWork> work = std::make_shared<harness::background::BackgroundWork>();
  std::shared_ptr<std::atomic<std::uint32_t>> running = std::make_shared<std::atomic<std::uint32_t>>(0);

  struct Asked {
    std::vector<proto::UserInputQuestion> questions;
    rt::OneshotSender<harness::Answers> reply;
  };
  std::mutex mu;
  std::vector<std::shared_ptr<Asked>> asked;

  harness::RunContext context() {
    harness::RunContext c;
    c.cancel = cancel;
    c.stop_turn = stop_turn;
    auto [tx, rx] = rt::unbounded<harness::SteerMessage>();
    steer_tx.emplace(std::move(tx));
    steer_rx = std::make_shared<rt::Receiver<harness::SteerMessage>>(std::move(rx));
    c.steer = steer_rx;
    c.background = work;
    c.background_running = running;
    c.ask = [this](std::vector<proto::UserInputQuestion> questions) {
      auto [tx, rx] = rt::oneshot<harness::Answers>();
      auto a = std::make_shared<Asked>(Asked{std::move(questions), std::move(tx)});
      std::lock_guard lock(mu);
      asked.push_back(std::move(a));
      return std::move(rx);
    };
    return c;
  }
  std::size_t asked_count() {
    std::lock_guard lock(mu);
    return asked.size();
  }
  std::shared_ptr<Asked> question(std::size_t i) {
    std::lock_guard lock(mu);
    return asked.at(i);
  }
  void steer(std::string text, std::vector<std::string> attachments = {}) {
    harness::SteerMessage m;
    m.text = std::move(text);
    m.attachments = std::move(attachments);
    (void)steer_tx->send(std::move(m));
  }
  // True once the scenario took every steering message sent.
  bool steer_taken() { return steer_rx->is_empty(); }
};

class MockTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
  FakeEnv env;
  base::FakeClock utc{1'760'000'000'000};
  MockHarness mock{builtin_script(), MockOptions{env.lookup(), &utc, "sleep"}};
  Controls ctl;

  ~MockTest() override { runtime.shutdown(); }

  static proto::RunRequest request(std::string prompt) {
    proto::RunRequest r;
    r.prompt = std::move(prompt);
    return r;
  }

  // Starts a turn; the collector keeps at most `keep` events, then drops the stream.
  Turn start(proto::RunRequest r, harness::RunContext context = {}, std::size_t keep = SIZE_MAX,
             bool title = false) {
    auto c = std::make_shared<Collected>();
    rt::spawn(runtime.handle(), collect(mock, std::move(r), std::move(context), c, keep, title));
    return Turn(c);
  }

  // Moves the clock from timer to timer until `pred` holds.
  bool drive(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (clock->armed() > 0) {
        clock->advance_to_next();
      } else {
        std::this_thread::yield();
      }
    }
    return true;
  }
  bool drive_to_end(Turn& t) { return drive([&] { return t.ended(); }); }

  // The waits before each of the next `n` events: the gap to the next armed
  // timer, which fires, and the event that follows.
  std::vector<std::chrono::milliseconds> paced(Turn& t, std::size_t n) {
    std::vector<std::chrono::milliseconds> waits;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t before = t.count();
      if (!clock->wait_armed(1)) break;
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*clock->next_deadline() - clock->now()));
      clock->advance_to_next();
      if (!t.wait_count(before + 1)) break;
    }
    return waits;
  }
};

template <typename T>
const T* as(const AgentEvent& e) {
  return std::get_if<T>(&e.event);
}
inline std::string text_of(const AgentEvent& e) {
  if (auto* t = as<AgentEvent::TextDelta>(e)) return t->text;
  if (auto* r = as<AgentEvent::ReasoningDelta>(e)) return r->text;
  return "<" + std::string(e.type()) + ">";
}
inline std::vector<std::string> types(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}
inline std::optional<proto::DoneStatus> done_status(const AgentEvent& e) {
  if (auto* d = as<AgentEvent::Done>(e)) return d->status;
  return std::nullopt;
}

}  // namespace quarn::mock::testing
