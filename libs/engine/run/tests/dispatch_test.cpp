// Dispatch and ending runs on the real sessions engine, with a scripted harness.
#include <gtest/gtest.h>

#include "base/testing/captured_log.h"
#include "run_world.h"

namespace quarn::engine::run {
namespace {

using fakes::eventually;
using fakes::World;
using proto::AgentEvent;
using proto::DoneStatus;
using proto::HarnessId;
using proto::SessionStatus;

class Dispatch : public ::testing::Test, public World {};

TEST_F(Dispatch, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::optional<std::string> error;  // nullopt: the empty id
  };
  const Case cases[] = {
      {"message cancelled by a later Stop",
       [](World& t) { t.engine.cancel_sent_messages("c1", {"m1"}); }, std::nullopt},
      {"unregistered harness", [](World& t) { t.registered = false; },
       "harness: harness binary not found: ClaudeCode"},
      {"working directory unresolvable",
       [](World& t) {
         t.neighbours.resolve_chat_cwd = [](std::string_view, const std::filesystem::path&)
             -> std::expected<std::string, std::string> { return std::unexpected(std::string("no folder")); };
       },
       "no folder"},
      {"chat deleted", [](World& t) { t.host->ws->deleted.insert("c1"); }, std::nullopt},
      {"no document host", [](World& t) { t.engine.clear_doc_host(); }, "doc host not wired into sessions engine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World t;
    quarn::testing::CapturedLog log("quarn::engine::run");
    c.setup(t);
    auto result = t.dispatch("m1");
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, "");
    }
    EXPECT_FALSE(t.live());
    EXPECT_FALSE(t.harness->launched());
    if (std::string(c.name) != "no document host" && std::string(c.name) != "chat deleted") {
      EXPECT_TRUE(t.entries().empty());
    }
  }
  // The cancelled id is consumed: the next dispatch of it runs.
  {
    World t;
    quarn::testing::CapturedLog log("quarn::engine::run");
    t.engine.cancel_sent_messages("c1", {"m1"});
    EXPECT_EQ(t.dispatch("m1").value(), "");
    EXPECT_EQ(log.with("message cancelled by a later Stop: not dispatched").size(), 1u);
    EXPECT_NE(t.dispatch("m1").value(), "");
    EXPECT_TRUE(t.end().value());
  }
}

TEST_F(Dispatch, AFreshRunAnswersThePersonAndEndsIdleCompleted) {
  harness->steering = false;
  auto reads = std::make_shared<std::atomic<int>>(0);
  neighbours.run_credential = [reads](std::string_view, const HarnessId&) -> std::optional<std::string> {
    return "cred-" + std::to_string(++*reads);
  };
  const auto run_id = dispatch("m1");
  ASSERT_TRUE(run_id.has_value());
  EXPECT_FALSE(run_id->empty());
  EXPECT_TRUE(engine.is_live("c1", *run_id));
  EXPECT_EQ(row()->status, SessionStatus::kWorking);
  ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  EXPECT_EQ(harness->request().prompt, "hello there");
  // The credential read at launch replaces the one read at dispatch.
  engine.inner().runs.with([&](auto& m) { EXPECT_EQ(m.at("c1").start_credential, "cred-2"); });

  AgentEvent::SessionStarted started;
  started.session_id = "prov-1";
  harness->send(AgentEvent{started});
  for (const char* t : {"Hel", "lo", "!"}) harness->send(AgentEvent{AgentEvent::TextDelta{t}});
  harness->send(AgentEvent{AgentEvent::ToolCall{"t1", proto::ToolCall{proto::ToolCall::Exec{"ls"}}}});
  AgentEvent::ToolResult result;
  result.id = "t1";
  harness->send(AgentEvent{result});
  harness->send(AgentEvent{AgentEvent::Done{}});
  // The run leaves the table, then its row gets the final status.
  ASSERT_TRUE(eventually([&] { return !live() && row()->status == SessionStatus::kIdle; }));

  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "m1");
  EXPECT_EQ(all[0].role, doc::MessageRole::User);
  EXPECT_EQ(all[1].role, doc::MessageRole::Assistant);
  EXPECT_EQ(all[1].status, doc::MessageStatus::Complete);
  const auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, SessionStatus::kIdle);
  ASSERT_TRUE(r->last_turn_outcome);
  EXPECT_EQ(r->last_turn_outcome->status, DoneStatus::kCompleted);
  EXPECT_EQ(r->last_completed_turn, all[1].id);

  // Every event journaled, seq consecutive from 1.
  journal->flush("c1");
  auto rev = journal->events_rev("c1").value();
  std::vector<std::uint64_t> seqs;
  while (auto line = rev.next()) seqs.insert(seqs.begin(), line->value().seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(Dispatch, AVoiceDispatchStartsIdleWithoutAMessage) {
  quarn::testing::CapturedLog titles("quarn::engine::run");
  const auto run_id = dispatch(std::nullopt, HarnessId::Kind::Codex, true);
  ASSERT_TRUE(run_id.has_value());
  ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  EXPECT_TRUE(harness->idle_started);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(row()->status, SessionStatus::kIdle);
  EXPECT_TRUE(host->ws->notes.empty()) << "no preview for a voice start";
  EXPECT_TRUE(engine.take_voice_bridge("c1").has_value()) << "a Codex run has its voice channel";
  EXPECT_TRUE(end().value());
}

TEST_F(Dispatch, ARunWithAMessageArmsTitlingForItsFirstOutputAndAVoiceStartArmsNone) {
  struct Case {
    const char* name;
    bool idle_start;
    int reads;  // titling tasks started
  };
  const Case cases[] = {{"person's message", false, 1}, {"voice start", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World t;
    auto rows = std::make_shared<fakes::TitledRows>();
    auto titles = std::make_shared<sessions::TitleGenerator>(rows, std::make_shared<harnesses::HarnessRegistry>(),
                                                             std::make_shared<sessions::GitRepos>(),
                                                             t.runtime.handle());
    t.engine.set_titles(titles);
    t.harness->steering = false;  // the turn's end ends the run
    std::optional<std::string> message;
    if (!c.idle_start) message = "m1";
    ASSERT_TRUE(t.dispatch(message, HarnessId::Kind::Codex, c.idle_start).has_value());
    ASSERT_TRUE(eventually([&] { return t.harness->launched(); }));
    t.harness->send(AgentEvent{AgentEvent::TextDelta{"hi"}});
    t.harness->send(AgentEvent{AgentEvent::TextDelta{" there"}});
    AgentEvent::Done cut;
    cut.status = DoneStatus::kInterrupted;  // no title after the turn
    t.harness->send(AgentEvent{cut});
    ASSERT_TRUE(eventually([&] { return !t.live(); }));
    EXPECT_TRUE(eventually([&] { return rows->reads == c.reads && !titles->in_flight("c1"); })) << rows->reads;
  }
}

TEST_F(Dispatch, EndRunDeclinesOpenQuestionsAndReportsWhetherTheRunLeft) {
  ASSERT_TRUE(dispatch("m1").has_value());
  ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  auto answer = harness->context().ask({proto::UserInputQuestion{}});
  ASSERT_TRUE(eventually([&] { return engine.turn_in_flight("c1") && row()->status == SessionStatus::kAwaitingInput; }));

  const auto ended = end();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(live());
  auto got = rt::block_on(runtime.handle(), answer.recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());

  // No live run: false at once; a Stop is still recorded.
  EXPECT_FALSE(end().value());
  RunDriver runs = driver();
  EXPECT_FALSE(pumped(runs.user_stop("c1")).value());
  EXPECT_EQ(engine.inner().user_stop_count("c1"), 1u);
}

TEST_F(Dispatch, ARunThatNeverLeavesIsReportedAndKeepsTheChat) {
  // A run record without a driver: nothing will remove it.
  auto made = sessions::make_run_handle(sessions::RuntimeConfig{HarnessId::Kind::ClaudeCode, {}, harness}, "stuck", false);
  engine.inner().runs.with([&](auto& m) { m.insert_or_assign("c1", std::move(made.first)); });

  RunDriver runs = driver();
  auto ended = pumped(runs.end_run("c1"));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "the chat's run did not end within 5 s");
  EXPECT_TRUE(made.second.stop_rx.get()) << "the turn was told to stop";

  // A fresh dispatch never starts a second agent beside it.
  auto refused = pumped(runs.dispatch_inner("c1", HarnessId::Kind::ClaudeCode, {}, "m2", false, false, 0, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(harness->launched());
  EXPECT_TRUE(engine.is_live("c1", "stuck"));
}

TEST_F(Dispatch, ConcurrentDispatchesOfAChatNeverLeaveTwoRuns) {
  // Without steering the live run cannot take the second message: it is ended.
  harness->steering = false;
  RunDriver runs = driver();
  proto::RunRequest request;
  request.prompt = "p";
  request.cwd = dir.path().string();
  auto both = [](RunDriver runs, proto::RunRequest request) -> boost::asio::awaitable<std::pair<RunDriver::Result, RunDriver::Result>> {
    auto a = rt::spawn(runs.dispatch_inner("c1", HarnessId::Kind::ClaudeCode, request, "m1", false, false, 0, {}));
    auto b = rt::spawn(runs.dispatch_inner("c1", HarnessId::Kind::ClaudeCode, request, "m2", false, false, 0, {}));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair{std::move(ra.value()), std::move(rb.value())};
  };
  auto [first, second] = pumped(both(runs, request));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  // The later one ended the earlier before it started: exactly one is live.
  EXPECT_NE(engine.is_live("c1", *first), engine.is_live("c1", *second));
  EXPECT_TRUE(end().value());
}

}  // namespace
}  // namespace quarn::engine::run
