// The assembled engine's background wiring, on the real services with the
// mock agent: automatic chat titles and the end of a deleted chat's run.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/captured_log.h"
#include "base/testing/eventually.h"
#include "base/time.h"
#include "doc/registry/registry_doc.h"
#include "engine/rpc/list_arms.h"
#include "engine/rpc/mutate_arms.h"
#include "engine/rpc/tests/arms_fixture.h"
#include "rt/clock.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::assembly {
namespace {

using ::quarn::testing::eventually;

using proto::HarnessId;
using rpc::testing::ArmsTest;
using rpc::testing::Installer;

// Holds the manual clock, so it exists before the fixture's runtime.
struct ManualTime {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
};

// The runtime's timers (title retries, a run's stop grace) run on a manual
// clock that every poll of a wait moves on.
class EngineWiring : private ManualTime, public ArmsTest {
 protected:
  EngineWiring() : ArmsTest(clock) {}

  // Polls `done`, moving the clock 100 ms before each look.
  bool eventually_on_clock(const std::function<bool()>& done) {
    return eventually([&] {
      clock->advance(std::chrono::milliseconds(100));
      return done();
    });
  }

  std::vector<Installer> installers() const override { return {rpc::install_list_arms, rpc::install_mutate_arms}; }

  // An untitled chat of this device that runs the mock agent.
  void put_chat(const std::string& id) {
    proto::Chat c;
    c.id = id;
    c.device_id = std::string(rpc::testing::kThisDevice);
    c.created_at = base::system_clock().now();
    c.cwd = dir.path().string();
    c.config.harness = HarnessId::Kind::Mock;
    services->workspace->change([&](doc::registry::RegistryDoc& d) { ASSERT_TRUE(d.upsert_chat(c)); });
  }
  void dispatch(const std::string& chat, std::string prompt) {
    proto::RunRequest request;
    request.prompt = std::move(prompt);
    request.cwd = dir.path().string();
    auto dispatched = run(services->runs->dispatch_with(chat, HarnessId::Kind::Mock, std::move(request),
                                                        std::string("m-") + chat, false, 0, std::nullopt));
    ASSERT_TRUE(dispatched.has_value()) << dispatched.error().message();
  }
  std::optional<std::string> title_of(const std::string& chat) {
    auto row = services->workspace->chat(chat);
    if (!row || !*row) return std::nullopt;
    return (*row)->title;
  }
};

// The mock agent answers a title request with its built-in turn, whose tool
// calls spoil all three attempts: the request's first seven words stand in.
TEST_F(EngineWiring, AMockTurnGivesItsChatATitle) {
  quarn::testing::CapturedLog log{"quarn_engine::sessions"};
  put_chat("c1");
  dispatch("c1", "please tidy the build scripts and the test runner today");

  // The title lands in the registry just before the line that reports it.
  ASSERT_TRUE(eventually_on_clock([&] { return !log.with("chat auto-titled").empty(); })) << "no title";
  EXPECT_EQ(title_of("c1"), "please tidy the build scripts and the");
  EXPECT_EQ(log.with("chat auto-titled").size(), 1u);
  EXPECT_EQ(log.with("automatic chat title generation attempt failed").size(), 3u);
}

TEST_F(EngineWiring, DeletingAChatEndsItsRun) {
  quarn::testing::CapturedLog log{"quarn_engine::sessions"};
  put_chat("c1");
  dispatch("c1", "/stream 600");  // a paced turn of ten minutes
  ASSERT_TRUE(services->sessions->has_run("c1"));

  ASSERT_EQ(call("Mutate", R"({"op":"deleteChat","chatId":"c1"})").value_or(""), R"({"ok":true})");

  // The mock's prepared turn ignores the cancel: the run ends after its stop grace.
  ASSERT_TRUE(eventually_on_clock([&] { return !services->sessions->has_run("c1"); })) << "the run outlived its chat";
  const auto logged = log.with("chat deleted; ending its run");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("chat=c1"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace quarn::engine::assembly
