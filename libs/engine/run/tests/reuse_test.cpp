// The next message going into the chat's parked session, or replacing it.
#include <gtest/gtest.h>

#include "run_world.h"

namespace quarn::engine::run {
namespace {

using fakes::eventually;
using fakes::World;
using proto::HarnessId;
using proto::SessionStatus;

struct Reuse : ::testing::Test, World {
  void TearDown() override {
    if (live()) (void)end();
  }
};

TEST_F(Reuse, TheNextMessageGoesIntoTheParkedRuntime) {
  const std::string parked = parked_run();
  const auto id = dispatch_request(request("and now this"), "m2");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, parked);
  EXPECT_EQ(harness->launches(), 1);
  const auto sent = harness->steers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message_id, "m2");
  EXPECT_EQ(sent[0].text, "and now this");
  EXPECT_FALSE(sent[0].request) << "the same runtime needs no new settings";
  EXPECT_EQ(user_entries("m2"), 1u);
  EXPECT_EQ(row()->status, SessionStatus::kWorking);
}

TEST_F(Reuse, WhatReplacesTheParkedSession) {
  struct Case {
    const char* name;
    std::function<void(World&)> at_dispatch;  // before the first message
    std::function<void(World&)> at_park;      // before the second
    bool replaced;
    const char* why;  // logged reason, when any
    bool restart_logged;
  };
  const auto credential = [](std::optional<std::string> value) {
    return [value](World& w) {
      w.neighbours.run_credential = [value](std::string_view, const HarnessId&) { return value; };
    };
  };
  const Case cases[] = {
      {"a credential now, none at park", credential(std::nullopt), credential("tok-1"), true,
       "credential changed; replacing the parked session", true},
      {"a different credential", credential("tok-1"), credential("tok-2"), true,
       "credential changed; replacing the parked session", true},
      {"no credential now", credential("tok-1"), credential(std::nullopt), false, nullptr, false},
      {"the same credential", credential("tok-1"), credential("tok-1"), false, nullptr, false},
      {"another harness", [](World&) {}, [](World&) {}, true, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    quarn::testing::CapturedLog log("quarn::engine::run");
    c.at_dispatch(w);
    const std::string parked = w.parked_run();
    c.at_park(w);
    const HarnessId next = std::string(c.name) == "another harness" ? HarnessId(HarnessId::Kind::Codex)
                                                                      : HarnessId(HarnessId::Kind::ClaudeCode);
    const auto id = w.dispatch_request(w.request("second"), "m2", next);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id != parked, c.replaced);
    if (c.replaced) {
      ASSERT_TRUE(eventually([&] { return w.harness->launches() == 2; }));
      EXPECT_EQ(w.harness->request().prompt, "second");
    } else {
      EXPECT_EQ(w.harness->launches(), 1);
    }
    if (c.why) {
      EXPECT_EQ(log.with(c.why).size(), 1u);
    }
    EXPECT_EQ(log.with("restarting live harness to apply changed run configuration").size(),
              c.restart_logged ? 1u : 0u);
    EXPECT_EQ(w.user_entries("m2"), 1u);
    if (w.live()) (void)w.end();
  }
}

TEST_F(Reuse, ANonSteerableRuntimeIsReplacedWithoutTheRestartNote) {
  harness->steering = false;
  ASSERT_TRUE(dispatch("m1").has_value());
  ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  quarn::testing::CapturedLog log("quarn::engine::run");
  const auto id = dispatch_request(request("second"), "m2");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(eventually([&] { return harness->launches() == 2; }));
  EXPECT_TRUE(log.with("restarting live harness").empty());
}

TEST_F(Reuse, AReconfiguringRuntimeGetsTheNewRequestAndKeepsIt) {
  harness->reconfigures = true;
  const std::string parked = parked_run();
  proto::RunRequest next = request("with the bigger model");
  next.model = "big-1";
  ASSERT_EQ(dispatch_request(next, "m2").value(), parked);
  const auto sent = harness->steers();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].request);
  EXPECT_EQ(sent[0].request->model, "big-1");
  EXPECT_EQ(engine.last_request("c1")->model, "big-1");
  engine.inner().runs.with([](auto& m) { EXPECT_EQ(m.at("c1").config.request.model, "big-1"); });
}

TEST_F(Reuse, AVoiceConversationJoinsOnlyALiveCodexRuntimeAsItIs) {
  const std::string parked = [&] {
    World& w = *this;
    const std::string id = w.dispatch("m1", HarnessId::Kind::Codex).value();
    EXPECT_TRUE(eventually([&] { return harness->launched(); }));
    harness->send(proto::AgentEvent{proto::AgentEvent::Done{}});
    EXPECT_TRUE(eventually([&] { return row()->status == SessionStatus::kIdle; }));
    return id;
  }();
  const auto before = entries().size();
  EXPECT_EQ(dispatch(std::nullopt, HarnessId::Kind::Codex, true).value(), parked);
  EXPECT_EQ(entries().size(), before) << "nothing is written";
  EXPECT_TRUE(harness->steers().empty());

  const auto refused = dispatch(std::nullopt, HarnessId::Kind::ClaudeCode, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "incompatible live runtime");
  EXPECT_TRUE(engine.is_live("c1", parked));
}

// The person's message is written before the agent gets it: a failed write
// refuses a message the agent never saw, and sending it again delivers it once.
TEST_F(Reuse, AFailedWriteRefusesTheMessageBeforeTheAgentHasIt) {
  parked_run();
  auto failing = std::make_shared<std::atomic<bool>>(true);
  neighbours.write_user_message = [failing](sessions::ChatDocHandle& h, std::string_view id, std::string_view prompt,
                                            std::int64_t at) -> std::expected<void, doc::DocError> {
    if (*failing) return std::unexpected(doc::DocError::document("disk full"));
    return write_user_entry(h, id, prompt, at);
  };
  ASSERT_FALSE(dispatch_request(request("second"), "m2").has_value());
  EXPECT_TRUE(harness->steers().empty());
  *failing = false;
  ASSERT_TRUE(dispatch_request(request("second"), "m2").has_value());
  EXPECT_EQ(harness->steers().size(), 1u);
  EXPECT_EQ(user_entries("m2"), 1u);
}

TEST_F(Reuse, APendingUpdateOfTheHarnessStartsAFreshRunUnderTheMessagesId) {
  parked_run();
  registry->updating.insert("claude-code");
  const auto deferred = dispatch_request(request("second"), "m2");
  ASSERT_TRUE(deferred.has_value());
  ASSERT_TRUE(eventually([&] { return harness->launches() == 2; }));
  EXPECT_TRUE(harness->steers().empty());
  EXPECT_EQ(user_entries("m2"), 1u);
}

}  // namespace
}  // namespace quarn::engine::run
