// The session driver end to end against the scripted fake `codex` (and, where
// the order of the app server's lines matters, against the test itself).
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <optional>

#include "adapters/codex/codex_harness.h"
#include "adapters/codex/session.h"
#include "base/json/codec.h"
#include "base/testing/captured_log.h"
#include "harness/background.h"
#include "harness/child_env.h"
#include "clock_util.h"
#include "fake_codex_util.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "runtime_util.h"
#include "test_util.h"

namespace quarn::codex {
namespace {

using boost::asio::awaitable;
using proto::AgentEvent;

// The controls a run driver hands over; the test keeps the other ends.
struct Controls {
  rt::Sender<harness::SteerMessage> steer;
  harness::RunContext context;

  Controls() {
    auto [tx, rx] = rt::bounded<harness::SteerMessage>(8);
    steer = std::move(tx);
    context.steer = std::make_shared<rt::Receiver<harness::SteerMessage>>(std::move(rx));
    context.stop_turn = std::make_shared<rt::Notify>();
    context.background = std::make_shared<harness::background::BackgroundWork>();
    context.background_running = std::make_shared<std::atomic<std::uint32_t>>(0);
  }
  void close_steer() { steer = rt::Sender<harness::SteerMessage>(); }
};

harness::SteerMessage steer_text(std::string text) {
  harness::SteerMessage m;
  m.text = std::move(text);
  return m;
}

std::string type_of(const harness::EventItem& item) {
  if (!item) return "HarnessError: " + item.error().message();
  return std::string(json::to_value(*item).at("type").as_string());
}

std::vector<std::string> types_of(const std::vector<harness::EventItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(type_of(i));
  return out;
}

template <typename T>
const T& as(const harness::EventItem& item) {
  return std::get<T>(item->event);
}

// The "done" events of a run.
std::vector<AgentEvent::Done> dones(const std::vector<harness::EventItem>& items) {
  std::vector<AgentEvent::Done> out;
  for (const auto& i : items)
    if (i && std::holds_alternative<AgentEvent::Done>(i->event)) out.push_back(std::get<AgentEvent::Done>(i->event));
  return out;
}

class CodexSessionTest : public test::RuntimeTest {
 protected:
  std::shared_ptr<CodexHarness> codex = std::make_shared<CodexHarness>();

  harness::EventStream start(proto::RunRequest r, harness::RunContext context, bool idle = false) {
    auto stream = run([&]() -> awaitable<std::expected<harness::EventStream, harness::HarnessError>> {
      auto starting = idle ? codex->start_idle(std::move(r), std::move(context)) : codex->run(std::move(r), std::move(context));
      auto s = co_await std::move(starting);
      co_return s;
    }());
    if (!stream) throw std::runtime_error(stream.error().message());
    return std::move(*stream);
  }
  // The next event, or none when the stream ended.
  std::optional<harness::EventItem> next(harness::EventStream& stream) {
    return run([&]() -> awaitable<std::optional<harness::EventItem>> {
      auto item = co_await stream.recv();
      co_return item;
    }());
  }
  std::vector<harness::EventItem> rest(harness::EventStream& stream) { return run(drain(std::move(stream))); }
};

constexpr std::string_view kPlainTurn = R"(reply thread/start {"thread":{"id":"th1"},"model":"gpt-x"}
reply turn/start {"turn":{"id":"u1"}}
after turn/start {"method":"turn/started","params":{"threadId":"th1","turn":{"id":"u1"}}}
after turn/start {"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u0","status":"completed"}}}
after turn/start {"method":"item/agentMessage/delta","params":{"threadId":"th1","itemId":"m1","delta":"Hel"}}
after turn/start {"method":"item/agentMessage/delta","params":{"threadId":"th1","itemId":"m1","delta":"lo"}}
after turn/start {"method":"item/completed","params":{"threadId":"th1","item":{"type":"agentMessage","id":"m1","text":"Hello"}}}
after turn/start {"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u1","status":"completed"}}}
)";

TEST_F(CodexSessionTest, PlainTurnStreamsItsReplyAndEndsWithOneDone) {
  FakeCodex fake("0.146.0", std::string(kPlainTurn));
  testing::CapturedLog log("quarn_harness::codex");
  auto r = request_in(fake.work());
  r.model = "gpt-x";
  auto stream = start(r, {});
  auto events = rest(stream);
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"sessionStarted", "textDelta", "textDelta", "textDelta",
                                                       "assistantMessageCompleted", "done"}));
  ASSERT_EQ(events.size(), 6u);
  const auto& started = as<AgentEvent::SessionStarted>(events[0]);
  EXPECT_EQ(started.session_id, "th1");
  EXPECT_EQ(started.model, "gpt-x");
  EXPECT_EQ(started.cwd, fake.work());
  EXPECT_EQ(as<AgentEvent::TextDelta>(events[1]).text, "Hel");
  EXPECT_EQ(as<AgentEvent::TextDelta>(events[3]).text, "\n\n");
  EXPECT_EQ(as<AgentEvent::AssistantMessageCompleted>(events[4]).assistant_message_id, started.assistant_message_id);
  const auto& done = as<AgentEvent::Done>(events[5]);
  EXPECT_EQ(done.status, proto::DoneStatus::kCompleted);
  EXPECT_EQ(done.session_id, "th1");
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(log.with("stale turn/completed ignored (not the turn in flight)").size(), 1u);
  // The thread was opened with the run's settings, then the turn started on it.
  const auto record = fake.record();
  EXPECT_NE(record.find(R"("method":"thread/start","params":{"cwd":")" + fake.work() + R"(","approvalPolicy":"untrusted")"),
            std::string::npos);
  EXPECT_NE(record.find(R"("method":"turn/start","params":{"threadId":"th1","input":[{"type":"text","text":"hi"}])"),
            std::string::npos);
}

TEST_F(CodexSessionTest, AcceptedSteersAreReportedInOrderWhenTheirMessageShows) {
  FakeCodex fake("0.146.0", R"(reply thread/start {"thread":{"id":"th1"}}
reply turn/start {"turn":{"id":"u1"}}
after turn/start {"method":"turn/started","params":{"threadId":"th1","turn":{"id":"u1"}}}
after turn/steer#2 {"method":"item/started","params":{"threadId":"th1","item":{"type":"userMessage","id":"x","clientId":"{{/params/clientUserMessageId}}"}}}
after turn/steer#2 {"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u1","status":"completed"}}}
)");
  Controls c;
  auto stream = start(request_in(fake.work()), c.context);
  auto first = next(stream);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(c.steer.try_send(steer_text("also this")));
  ASSERT_TRUE(c.steer.try_send(steer_text("and that")));
  auto second = next(stream);
  auto third = next(stream);
  auto fourth = next(stream);
  ASSERT_TRUE(second && third && fourth);
  EXPECT_EQ(type_of(*second), "steered");
  EXPECT_EQ(type_of(*third), "steered");
  EXPECT_EQ(type_of(*fourth), "done");
  const auto& a = as<AgentEvent::Steered>(*second);
  const auto& b = as<AgentEvent::Steered>(*third);
  EXPECT_EQ(a.assistant_message_id, as<AgentEvent::SessionStarted>(*first).assistant_message_id);
  EXPECT_EQ(a.next_assistant_message_id, b.assistant_message_id);
  EXPECT_NE(b.assistant_message_id, b.next_assistant_message_id);
  const auto record = fake.record();
  EXPECT_EQ(count_of(record, R"("method":"turn/steer","params":{"threadId":"th1","expectedTurnId":"u1")"), 2u);
  c.close_steer();
  EXPECT_TRUE(rest(stream).empty());  // the steer channel closed while idle: the session ends quietly
}

TEST_F(CodexSessionTest, RejectedSteerIsQueuedAsTheNextTurn) {
  FakeCodex fake("0.146.0", R"(reply thread/start {"thread":{"id":"th1"}}
reply turn/start#1 {"turn":{"id":"u1"}}
after turn/start#1 {"method":"turn/started","params":{"threadId":"th1","turn":{"id":"u1"}}}
error turn/steer -32600 no active turn to steer
after turn/steer {"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u1","status":"completed"}}}
reply turn/start#2 {"turn":{"id":"u2"}}
after turn/start#2 {"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u2","status":"completed"}}}
)");
  Controls c;
  auto stream = start(request_in(fake.work()), c.context);
  ASSERT_TRUE(next(stream));
  ASSERT_TRUE(c.steer.try_send(steer_text("one more thing")));
  std::vector<harness::EventItem> events;
  for (int i = 0; i < 3; ++i) {
    auto e = next(stream);
    ASSERT_TRUE(e);
    events.push_back(std::move(*e));
  }
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"done", "steered", "done"}));
  const auto record = fake.record();
  EXPECT_EQ(count_of(record, R"("method":"turn/steer")"), 1u);
  EXPECT_NE(record.find(R"("method":"turn/start","params":{"threadId":"th1","input":[{"type":"text","text":"one more thing"}])"),
            std::string::npos);
  c.close_steer();
  EXPECT_TRUE(rest(stream).empty());
}

TEST_F(CodexSessionTest, ResumeFallsBackOrUnarchives) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> types;
    std::string session;
    std::size_t resumes;
    bool unarchived;
  };
  const std::string turn = R"(reply turn/start {"turn":{"id":"u1"}}
after turn/start {"method":"turn/completed","params":{"threadId":"{{/params/threadId}}","turn":{"id":"u1"}}}
)";
  const Case cases[] = {
      {"not saved here",
       "error thread/resume -32600 thread not found: th-old\n" + std::string(R"(reply thread/start {"thread":{"id":"th2"}})") +
           "\n" + turn,
       {"sessionStarted", "error", "done"}, "th2", 1, false},
      {"archived",
       "error thread/resume#1 -32600 thread th-old is archived\n" +
           std::string(R"(reply thread/resume#2 {"thread":{"id":"th-old"}})") + "\n" + turn,
       {"sessionStarted", "done"}, "th-old", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCodex fake("0.146.0", c.script);
    auto r = request_in(fake.work());
    r.resume = "th-old";
    auto stream = start(r, {});
  auto events = rest(stream);
    EXPECT_EQ(types_of(events), c.types);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(as<AgentEvent::SessionStarted>(events[0]).session_id, c.session);
    if (c.types.size() == 3) {
      EXPECT_EQ(as<AgentEvent::Error>(events[1]).message,
                "Couldn't restore the earlier Codex conversation (it isn't saved on this device), so this reply "
                "starts a new one without its context.");
    }
    const auto record = fake.record();
    EXPECT_EQ(count_of(record, R"("method":"thread/resume")"), c.resumes);
    EXPECT_EQ(count_of(record, R"("method":"thread/unarchive","params":{"threadId":"th-old"})"), c.unarchived ? 1u : 0u);
    EXPECT_EQ(dones(events).back().session_id, c.session);
  }
}

TEST_F(CodexSessionTest, InterruptWhileIdleSendsOneDoneAndNothingToCodex) {
  FakeCodex fake("0.146.0", R"(reply thread/start {"thread":{"id":"th1"}})");
  Controls c;
  auto stream = start(request_in(fake.work()), c.context, /*idle=*/true);
  auto first = next(stream);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(type_of(*first), "sessionStarted");
  c.context.stop_turn->notify_one();
  auto second = next(stream);
  ASSERT_TRUE(second);
  ASSERT_EQ(type_of(*second), "done");
  EXPECT_EQ(as<AgentEvent::Done>(*second).status, proto::DoneStatus::kInterrupted);
  EXPECT_EQ(as<AgentEvent::Done>(*second).session_id, "th1");
  c.close_steer();
  EXPECT_TRUE(rest(stream).empty());
  const auto record = fake.record();
  EXPECT_EQ(count_of(record, R"("method":"turn/)"), 0u);
}

TEST_F(CodexSessionTest, FailedAndAbortedTurnsEndTheSession) {
  struct Case {
    std::string name;
    std::string end;
    proto::DoneStatus status;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"failed without a reason", R"({"method":"turn/failed","params":{"threadId":"th1","turn":{"id":"u1"}}})",
       proto::DoneStatus::kErrored, "Codex turn failed"},
      {"failed after a notice",
       R"({"method":"error","params":{"threadId":"th1","error":{"message":"disk full"}}})"
       "\nafter turn/start "
       R"({"method":"turn/failed","params":{"threadId":"th1","turn":{"id":"u1"}}})",
       proto::DoneStatus::kErrored, "disk full"},
      {"aborted by the app server", R"({"method":"turn/aborted","params":{"threadId":"th1","turn":{"id":"u1"}}})",
       proto::DoneStatus::kInterrupted, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCodex fake("0.146.0", R"(reply thread/start {"thread":{"id":"th1"}}
reply turn/start {"turn":{"id":"u1"}}
after turn/start )" + c.end + "\n");
    Controls controls;  // the steer channel stays open: the turn's end alone ends the session
    auto stream = start(request_in(fake.work()), controls.context);
    auto events = rest(stream);
    auto d = dones(events);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].status, c.status);
    EXPECT_EQ(d[0].error, c.error);
  }
}

TEST_F(CodexSessionTest, OutputEndingMidTurnReportsTheNoticeAndTheCrash) {
  FakeCodex fake("0.146.0", R"(stderr boom
reply thread/start {"thread":{"id":"th1"}}
reply turn/start {"turn":{"id":"u1"}}
after turn/start {"method":"error","params":{"threadId":"th1","error":{"message":"stream lost"}}}
exit-on turn/interrupt
after turn/start {"method":"turn/started","params":{"threadId":"th1","turn":{"id":"u1"}}}
)");
  Controls c;
  auto stream = start(request_in(fake.work()), c.context);
  ASSERT_TRUE(next(stream));
  // The interrupt reaches Codex, which dies of it.
  c.context.stop_turn->notify_one();
  auto events = rest(stream);
  auto d = dones(events);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].status, proto::DoneStatus::kErrored);
  ASSERT_TRUE(d[0].error);
  EXPECT_EQ(*d[0].error, "stream lost\n\ncodex app-server exited unexpectedly (exit code 3): boom\nfatal: exiting on turn/interrupt");
}

TEST_F(CodexSessionTest, InitializeRefusedTwiceEndsTheRunWithTheRefusal) {
  FakeCodex fake("0.146.0", "error initialize -32600 bad client\n");
  auto stream = start(request_in(fake.work()), {});
  auto events = rest(stream);
  ASSERT_EQ(events.size(), 1u);
  const auto& done = as<AgentEvent::Done>(events[0]);
  EXPECT_EQ(done.status, proto::DoneStatus::kErrored);
  ASSERT_TRUE(done.error);
  EXPECT_TRUE(done.error->starts_with("harness protocol error: initialize: bad client")) << *done.error;
  EXPECT_EQ(done.session_id, std::nullopt);
  const auto record = fake.record();
  EXPECT_EQ(count_of(record, R"("method":"initialize")"), 2u);
  EXPECT_EQ(count_of(record, "optOutNotificationMethods"), 1u);
  EXPECT_EQ(fake.starts(), 1u);
}

TEST_F(CodexSessionTest, TitleRunKeepsThePersonsOwnServersOut) {
  FakeCodex fake("0.146.0", R"(reply config/read {"config":{"mcp_servers":{"docs":{},"web":{}}}}
)" + kTurnCompletes);
  auto r = request_in(fake.work(), "Fix the login page");
  r.mcp = proto::McpServer{"mirravel", "mirravel-mcp", {}, {}, std::nullopt};
  auto stream = run([&]() -> awaitable<std::expected<harness::EventStream, harness::HarnessError>> {
    auto starting = codex->run_title(r, {});
    auto s = co_await std::move(starting);
    co_return s;
  }());
  ASSERT_TRUE(stream) << stream.error().message();
  auto events = rest(*stream);
  ASSERT_EQ(dones(events).size(), 1u);
  const auto record = fake.record();
  EXPECT_NE(record.find(R"("method":"config/read","params":{"includeLayers":false})"), std::string::npos);
  EXPECT_NE(record.find(R"("agents.enabled":false,"mcp_servers.docs.enabled":false,"mcp_servers.web.enabled":false},"cwd")"),
            std::string::npos);
  EXPECT_NE(record.find(R"("approvalPolicy":"never","sandbox":"read-only"})"), std::string::npos);
  EXPECT_EQ(record.find("mirravel-mcp"), std::string::npos);
}

// The test plays the app server: it reads what the session writes and
// answers when it chooses.
TEST_F(CodexSessionTest, InterruptBeforeTheTurnIsConfirmedGoesOutRightAfterIt) {
  auto peer = test::PipePeer::open(handle());
  Controls c;
  auto channel = rt::bounded<harness::EventItem>(16);
  auto& rx = channel.second;
  proto::RunRequest r = request_in("/w");
  SessionStart s{AppServer{nullptr, peer.client, std::move(peer.incoming), harness::StderrTail()},
                 std::move(channel.first),
                 r,
                 c.context,
                 "codex",
                 std::chrono::milliseconds(2000),
                 std::chrono::milliseconds(3000),
                 false,
                 true,
                 true};
  auto session = rt::spawn(handle(), run_session(std::move(s)));
  auto answer = [&](const json::Value& request, std::string result) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + test::W(request.at("id")) + R"(,"result":)" + result + "}\n";
    ASSERT_EQ(::write(peer.answer_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  auto write_line = [&](std::string line) {
    line += "\n";
    ASSERT_EQ(::write(peer.answer_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  auto read = [&] { return run(peer.next()); };
  auto event = [&] {
    return run([&]() -> awaitable<std::optional<harness::EventItem>> {
      auto item = co_await rx.recv();
      co_return item;
    }());
  };
  auto opened = read();
  ASSERT_EQ(opened.at("method"), "thread/start");
  answer(opened, R"({"thread":{"id":"th1"}})");
  ASSERT_EQ(type_of(*event()), "sessionStarted");
  // Idle: the steer starts a turn; its start is not answered yet, so the interrupt waits its turn.
  ASSERT_TRUE(c.steer.try_send(steer_text("go")));
  auto turn = read();
  ASSERT_EQ(turn.at("method"), "turn/start");
  c.context.stop_turn->notify_one();
  answer(turn, R"({"turn":{"id":"u1"}})");
  ASSERT_EQ(type_of(*event()), "steered");
  write_line(R"({"jsonrpc":"2.0","method":"turn/started","params":{"threadId":"th1","turn":{"id":"u1"}}})");
  auto interrupt = read();
  EXPECT_EQ(interrupt.at("method"), "turn/interrupt");
  EXPECT_EQ(test::W(interrupt.at("params")), R"({"threadId":"th1","turnId":"u1"})");
  write_line(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u1","status":"interrupted"}}})");
  auto done = event();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(as<AgentEvent::Done>(*done).status, proto::DoneStatus::kInterrupted);
  c.close_steer();
  EXPECT_FALSE(event());  // closed while idle: the session ends
  (void)session.wait();
}

// ----- timers on the replaceable clock ---------------------------------------

class CodexClockedTest : public test::ClockTest {
 protected:
  awaitable<std::vector<harness::EventItem>> run_all(proto::RunRequest r, harness::RunContext context) {
    auto starting = codex->run(std::move(r), std::move(context));
    auto stream = co_await std::move(starting);
    if (!stream) throw std::runtime_error(stream.error().message());
    auto draining = drain(std::move(*stream));
    auto events = co_await std::move(draining);
    co_return events;
  }
};

TEST_F(CodexClockedTest, ServerDyingBeforeInitializeIsRelaunchedThreeTimesWithBackoff) {
  FakeCodex fake("0.146.0", "stderr booting\nexit-on initialize\n");
  testing::CapturedLog log("quarn_harness::codex");
  std::vector<double> starts_at;
  auto gate = [&] {
    while (fake.starts() > starts_at.size()) starts_at.push_back(elapsed());
    // Time moves toward the back-off and the stops, never toward the 30 s of a
    // handshake whose app server may still be starting on real time, and
    // holds while an app server runs: its exit comes on real time, and a
    // stop's grace must not pass before it.
    if (fake.newest_running()) return false;
    const auto next = clock->next_deadline();
    return next && *next - clock->now() < std::chrono::seconds(10);
  };
  auto events = drive(run_all(request_in(fake.work()), {}), std::chrono::milliseconds(50), gate);
  gate();
  ASSERT_EQ(starts_at.size(), 4u);
  const double waits[] = {1, 3, 8};
  for (std::size_t i = 0; i < 3; ++i) {
    const double gap = starts_at[i + 1] - starts_at[i];
    EXPECT_GE(gap, waits[i] - 0.1) << i;  // starts are seen within a step of the clock
    EXPECT_LT(gap, waits[i] + 1.0) << i;
  }
  auto d = dones(events);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].status, proto::DoneStatus::kErrored);
  ASSERT_TRUE(d[0].error);
  EXPECT_TRUE(d[0].error->starts_with("initialize: codex app-server exited unexpectedly")) << *d[0].error;
  EXPECT_EQ(d[0].session_id, std::nullopt);
  EXPECT_EQ(log.with("app-server died before initialize; relaunching").size(), 3u);
}

TEST_F(CodexClockedTest, SilentServerTimesOutAfterTwoAttempts) {
  FakeCodex fake("0.146.0", "silent initialize\n");
  auto gate = [&] {
    return count_of(fake.record(), R"("method":"initialize")") == (elapsed() < 30 ? 1u : 2u);
  };
  auto events = drive(run_all(request_in(fake.work()), {}), std::chrono::milliseconds(1000), gate);
  ASSERT_EQ(events.size(), 1u);
  const auto& done = std::get<AgentEvent::Done>(events[0]->event);
  EXPECT_EQ(done.status, proto::DoneStatus::kErrored);
  EXPECT_EQ(done.error, "harness protocol error: codex app-server: initialize timed out");
  EXPECT_EQ(count_of(fake.record(), R"("method":"initialize")"), 2u);
  EXPECT_EQ(fake.starts(), 1u);
  EXPECT_GE(elapsed(), 60.0);
}

TEST_F(CodexClockedTest, CancelTheServerIgnoresIsEscalatedToSignals) {
  FakeCodex fake("0.146.0", R"(ignore-term
silent turn/interrupt
reply thread/start {"thread":{"id":"th1"}}
reply turn/start {"turn":{"id":"u1"}}
after turn/start {"method":"turn/started","params":{"threadId":"th1","turn":{"id":"u1"}}}
)");
  Controls c;
  std::optional<double> cancelled_at, term_at;
  auto gate = [&] {
    if (!cancelled_at && count_of(fake.record(), R"("method":"turn/start")") == 1) {
      c.context.cancel.cancel();
      cancelled_at = elapsed();
    }
    if (cancelled_at && !term_at && fake.signals().find("term") != std::string::npos) term_at = elapsed();
    // Time moves once the run is cancelled and the app server has read the
    // interrupt (it reads on real time), and stops when it has a signal to take.
    if (!cancelled_at || count_of(fake.record(), R"("method":"turn/interrupt")") == 0) return false;
    return term_at || elapsed() - *cancelled_at < 2.0;
  };
  auto events = drive(run_all(request_in(fake.work()), c.context), std::chrono::milliseconds(50), gate);
  ASSERT_TRUE(cancelled_at);
  ASSERT_TRUE(term_at);
  EXPECT_GE(*term_at - *cancelled_at, 2.0);
  EXPECT_LT(*term_at - *cancelled_at, 3.0);
  // SIGKILL 3 s after SIGTERM ended it; the run reported its end once.
  EXPECT_GE(elapsed() - *cancelled_at, 5.0);
  auto d = dones(events);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].status, proto::DoneStatus::kInterrupted);
  EXPECT_EQ(d[0].session_id, "th1");
  EXPECT_EQ(count_of(fake.record(), R"("method":"turn/interrupt","params":{"threadId":"th1","turnId":"u1"})"), 1u);
}

TEST_F(CodexClockedTest, StoppingACommandTerminatesItAndListsThreeSecondsLater) {
  FakeCodex fake("0.146.0", R"(reply thread/start {"thread":{"id":"th1"}}
reply turn/start {"turn":{"id":"u1"}}
after turn/start {"method":"turn/started","params":{"threadId":"th1","turn":{"id":"u1"}}}
after turn/start {"method":"item/started","params":{"threadId":"th1","item":{"type":"commandExecution","id":"cmd1","processId":"4242","command":"/bin/zsh -lc 'npm run dev'"}}}
after turn/start {"method":"item/commandExecution/outputDelta","params":{"threadId":"th1","itemId":"cmd1","delta":"ready\n"}}
after turn/start {"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u1","status":"completed"}}}
reply thread/backgroundTerminals/list {"data":[]}
)");
  Controls c;
  auto& work = *c.context.background;
  std::optional<double> stopped_at, listed_at;
  auto gate = [&] {
    if (!stopped_at && !work.tasks().empty()) {
      EXPECT_EQ(work.tasks()[0].command, "npm run dev");
      EXPECT_EQ(work.output("cmd1")->text, "ready");
      EXPECT_TRUE(work.request_stop("cmd1"));
      stopped_at = elapsed();
    }
    if (stopped_at && !listed_at && fake.record().find("thread/backgroundTerminals/list") != std::string::npos) {
      listed_at = elapsed();
      c.close_steer();  // the session may end now
    }
    // Time moves once the stop went out, and holds at the listing until Codex has read it.
    return stopped_at && fake.record().find("backgroundTerminals/terminate") != std::string::npos &&
           (listed_at || elapsed() - *stopped_at < 3.0);
  };
  auto events = drive(run_all(request_in(fake.work()), c.context), std::chrono::milliseconds(50), gate);
  ASSERT_TRUE(stopped_at);
  ASSERT_TRUE(listed_at);
  const auto record = fake.record();
  EXPECT_NE(record.find(R"("method":"thread/backgroundTerminals/terminate","params":{"threadId":"th1","processId":"4242"})"),
            std::string::npos);
  EXPECT_NE(record.find(R"("method":"thread/backgroundTerminals/list","params":{"threadId":"th1"})"), std::string::npos);
  EXPECT_GE(*listed_at - *stopped_at, 3.0);
  EXPECT_LT(*listed_at - *stopped_at, 4.0);
  EXPECT_EQ(dones(events).size(), 1u);
}

}  // namespace
}  // namespace quarn::codex
