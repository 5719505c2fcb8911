// A Claude harness driven against the scripted fake `claude` on a runtime
// whose clock only moves when a test moves it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/claude/claude_harness.h"
#include "base/json/codec.h"
#include "base/testing/temp_dir.h"
#include "harness/background.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/rwlock.h"
#include "rt/task.h"

namespace quarn::claude::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

inline std::size_t count_of(const std::vector<std::string>& items, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& i : items) n += i.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// Waits in real time (bounded) until `pred` holds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    ::setenv("MIRRAVEL_LIGHT_NO_LOGIN_SHELL", "1", 1);
    std::filesystem::create_directories(dir_.path() / "config");
    harness_->executable = QUARN_FAKE_CLAUDE;
    harness_->managed_mcp_file = dir_.path() / "no-managed-mcp.json";
  }
  ~SessionTest() override {
    steer_tx_.reset();
    // Shutdowns of retired children may still wait on the stopped clock: end them.
    runtime_->shutdown(std::chrono::milliseconds(100));
    runtime_.reset();
  }

  std::filesystem::path path(const char* name) const { return dir_.path() / name; }

  proto::RunRequest request(const std::string& scenario) {
    std::ofstream(path("scenario"), std::ios::binary) << scenario;
    proto::RunRequest r;
    r.prompt = "hello";
    r.access = proto::AccessMode::kSupervised;
    r.cwd = dir_.path().string();
    r.env = {{"FAKE_CLAUDE_SCENARIO", path("scenario").string()},
             {"FAKE_CLAUDE_STDIN_LOG", path("stdin.log").string()},
             {"FAKE_CLAUDE_ARGS_LOG", path("args.log").string()},
             {"FAKE_CLAUDE_SIGNAL_LOG", path("signals.log").string()},
             {"FAKE_CLAUDE_NOTES", path("notes.log").string()},
             {"CLAUDE_CONFIG_DIR", path("config").string()}};
    return r;
  }

  harness::RunContext context() {
    harness::RunContext c;
    auto [tx, rx] = rt::bounded<harness::SteerMessage>(16);
    steer_tx_.emplace(std::move(tx));
    c.steer = std::make_shared<rt::Receiver<harness::SteerMessage>>(std::move(rx));
    c.stop_turn = stop_turn_;
    c.cancel = cancel_;
    c.background = background_;
    c.background_running = std::make_shared<std::atomic<std::uint32_t>>(0);
    c.agent_pid = agent_pid_;
    c.ask = [this](std::vector<proto::UserInputQuestion> qs) {
      std::lock_guard lock(mu_);
      asked_.push_back(qs);
      return ask_(std::move(qs));
    };
    return c;
  }

  // Starts the run and collects its events (as JSON) until the stream ends.
  void start(std::function<boost::asio::awaitable<std::expected<harness::EventStream, harness::HarnessError>>()> run) {
    rt::spawn(runtime_->handle(), [](SessionTest* self, auto run) -> boost::asio::awaitable<void> {
      auto stream = co_await run();
      if (!stream) {
        std::lock_guard lock(self->mu_);
        self->start_error_ = stream.error().message();
        self->ended_ = true;
        co_return;
      }
      for (;;) {
        auto item = co_await stream->recv();
        std::lock_guard lock(self->mu_);
        if (!item) {
          self->ended_ = true;
          break;
        }
        self->events_.push_back(*item ? json::to_string(**item) : "harness error: " + item->error().message());
        if (self->drop_on_ && self->events_.back().find(*self->drop_on_) != std::string::npos) {
          self->ended_ = true;  // the stream is dropped here
          break;
        }
      }
    }(this, std::move(run)));
  }
  void run(proto::RunRequest r) {
    start([this, r, c = context()]() { return harness_->run(r, c); });
  }

  // Waits until `pred` holds, moving the clock 10 ms at a time meanwhile (for
  // shutdowns that poll a stopping child on the clock).
  bool pump_until(const std::function<bool()>& pred) {
    for (int i = 0; i < 4000; ++i) {
      if (pred()) return true;
      clock_->advance(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool wait_events(std::string_view needle, std::size_t n = 1) {
    return eventually([&] { return count_of(events(), needle) >= n; });
  }
  // Closes the steer channel: the child's input closes and the session ends.
  // The session's shutdown polls a child that is slow to go on the clock.
  bool finish() {
    steer_tx_.reset();
    return pump_until([&] { return ended(); });
  }
  std::vector<std::string> stdin_lines() { return lines_of(read_file(path("stdin.log"))); }
  std::vector<std::string> args() {
    auto all = lines_of(read_file(path("args.log")));
    if (!all.empty()) all.erase(all.begin());
    return all;
  }
  void steer(harness::SteerMessage m) {
    auto tx = *steer_tx_;
    rt::block_on(runtime_->handle(), [](rt::Sender<harness::SteerMessage> tx, harness::SteerMessage m)
                                         -> boost::asio::awaitable<void> { (void)co_await tx.send(std::move(m)); }(
                                         std::move(tx), std::move(m)));
  }

  quarn::testing::TempDir dir_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::optional<rt::Runtime> runtime_{std::in_place,
                                      rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock_}};
  std::shared_ptr<ClaudeHarness> harness_ = std::make_shared<ClaudeHarness>();
  std::shared_ptr<harness::background::BackgroundWork> background_ =
      std::make_shared<harness::background::BackgroundWork>();
  rt::CancellationToken cancel_;
  std::shared_ptr<std::atomic<std::uint32_t>> agent_pid_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<rt::Notify> stop_turn_ = std::make_shared<rt::Notify>();
  std::optional<rt::Sender<harness::SteerMessage>> steer_tx_;
  std::function<rt::OneshotReceiver<harness::Answers>(std::vector<proto::UserInputQuestion>)> ask_ =
      [](std::vector<proto::UserInputQuestion>) { return rt::oneshot<harness::Answers>().second; };

  std::mutex mu_;
  std::vector<std::vector<proto::UserInputQuestion>> asked_;
  std::vector<std::string> events_;
  std::optional<std::string> start_error_;
  std::optional<std::string> drop_on_;  // the collector drops the stream after an event with this text
  bool ended_ = false;
};

}  // namespace quarn::claude::testing
