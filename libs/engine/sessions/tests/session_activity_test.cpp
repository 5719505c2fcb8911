// The session-activity projection on a manual runtime clock moved in step
// with the wall clock of the rows.
#include "engine/sessions/session_activity.h"

#include <gtest/gtest.h>

#include "driver_fakes.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::engine::sessions::testing {
namespace {

using proto::ProgramState;
using proto::Session;
using proto::SessionStatus;

base::UtcTime at(std::int64_t ms) { return *base::UtcTime::from_unix_millis(ms); }

proto::TerminalActivity activity(std::string terminal, ProgramState state, std::int64_t updated) {
  proto::TerminalActivity a;
  a.terminal_id = std::move(terminal);
  a.report.id = "prog";
  a.report.state = state;
  a.updated_at = at(updated);
  return a;
}

class FakeTerminals final : public Terminals {
 public:
  struct Link {
    std::optional<std::string> chat;
    std::optional<base::UtcTime> last_seen;
  };
  rt::WatchReceiver<TerminalActivityList> watch_activity() const override { return tx.subscribe(); }
  void visit_links(const std::function<void(const std::optional<std::string>&, std::optional<base::UtcTime>&)>&
                       visit) override {
    std::lock_guard lock(mu);
    for (auto& link : links) visit(link.chat, link.last_seen);
  }
  void publish_activity() override {
    ++republished;
    tx.send(tx.get());
  }
  void set(std::vector<std::pair<std::string, proto::TerminalActivity>> list) {
    tx.send(std::make_shared<const std::vector<std::pair<std::string, proto::TerminalActivity>>>(std::move(list)));
  }

  rt::WatchSender<TerminalActivityList> tx = rt::watch<TerminalActivityList>(nullptr).first;
  std::mutex mu;
  std::vector<Link> links;
  std::atomic<int> republished{0};
};

class SessionActivity : public EngineFixture {
 protected:
  SessionActivity() {
    wire();
    host->ws->chats["t1"] = chat_row("t1");
  }
  ~SessionActivity() override { runtime.shutdown(std::chrono::milliseconds(0)); }

  static proto::Chat chat_row(std::string id) {
    proto::Chat c;
    c.id = std::move(id);
    return c;
  }
  void start() {
    project_once(engine, {terminals, host->ws, chats_rx, runtime.handle()});
  }
  // Moves wall and runtime clocks on together, one second at a time; while
  // the beat runs, each step waits until the task has armed its next beat.
  void pass_seconds(int seconds, bool beating = true) {
    for (int i = 0; i < seconds; ++i) {
      clock.advance_ms(1000);
      rt_clock->advance(std::chrono::seconds(1));
      if (beating) {
        ASSERT_TRUE(rt_clock->wait_armed(1));
      }
    }
  }
  std::vector<Session> written(std::string_view chat) {
    std::lock_guard lock(host->ws->mu);
    std::vector<Session> out;
    for (const auto& s : host->ws->recorded)
      if (s.chat_id == chat) out.push_back(s);
    return out;
  }

  std::shared_ptr<rt::ManualClock> rt_clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2, .clock = rt_clock}};
  std::shared_ptr<FakeTerminals> terminals = std::make_shared<FakeTerminals>();
  rt::WatchSender<ChatList> chats_tx = rt::watch<ChatList>(nullptr).first;
  rt::WatchReceiver<ChatList> chats_rx = chats_tx.subscribe();
};

TEST(Projection, JoinsRowsAndTerminalsSortedByChat) {
  Session live;
  live.chat_id = "b";
  live.device_id = "dev-a";
  live.status = SessionStatus::kWorking;
  live.updated_at = at(1000);
  Session other = live;
  other.chat_id = "a";
  const auto rows = project("dev-a", {live, other},
                            {{"c", activity("t-c", ProgramState::kDone, 500)},
                             {"b", activity("t-b", ProgramState::kWorking, 700)},
                             {"a", activity("t-a", ProgramState::kDone, 2000)}},
                            at(5000));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].chat_id, "a");
  EXPECT_EQ(rows[0].updated_at, at(2000));  // a finished program: its own time
  EXPECT_EQ(rows[1].chat_id, "b");
  EXPECT_EQ(rows[1].status, SessionStatus::kWorking);
  EXPECT_EQ(rows[1].updated_at, at(5000));  // a working program: now
  EXPECT_EQ(rows[2].chat_id, "c");
  EXPECT_EQ(rows[2].status, SessionStatus::kIdle);
  EXPECT_EQ(rows[2].device_id, "dev-a");
  EXPECT_EQ(rows[2].terminal_activity->terminal_id, "t-c");
  EXPECT_EQ(rows[2].updated_at, at(500));
}

TEST_F(SessionActivity, BusyTerminalRowIsRewrittenEvery25SecondsAndClosedOnce) {
  const std::int64_t t0 = clock.now_ms();
  terminals->set({{"t1", activity("term", ProgramState::kWorking, t0 - 1000)}});
  start();
  ASSERT_TRUE(eventually([&] { return written("t1").size() == 1; }));
  auto first = written("t1")[0];
  EXPECT_EQ(first.status, SessionStatus::kIdle);
  EXPECT_EQ(first.device_id, "dev-a");
  ASSERT_TRUE(first.terminal_activity);
  EXPECT_EQ(first.updated_at, at(t0));
  ASSERT_TRUE(rt_clock->wait_armed(1));  // the beat runs while the program works

  pass_seconds(60);
  auto rows = written("t1");
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto gap = rows[i].updated_at.unix_millis() - rows[i - 1].updated_at.unix_millis();
    EXPECT_GE(gap, 25'000);
    EXPECT_LE(gap, 30'000);
  }

  // The last terminal closes: one idle row without activity, then silence.
  terminals->set({});
  ASSERT_TRUE(eventually([&] { return written("t1").size() == 4; }));
  EXPECT_EQ(written("t1").back().status, SessionStatus::kIdle);
  EXPECT_FALSE(written("t1").back().terminal_activity);
  EXPECT_TRUE(eventually([&] { return rt_clock->armed() == 0; }));  // no beat without a busy program
  pass_seconds(30, false);
  EXPECT_EQ(written("t1").size(), 4u);
}

TEST_F(SessionActivity, ShutdownWritesClosingRowsAndTheWatchShowsThem) {
  host->ws->chats["t3"] = chat_row("t3");
  engine.inner().set_status_with_completion("t3", SessionStatus::kWorking, true, std::nullopt, std::nullopt);
  host->ws->recorded.clear();  // the engine wrote its row itself before the projection
  terminals->set({{"t1", activity("a", ProgramState::kWorking, clock.now_ms())},
                  {"t3", activity("b", ProgramState::kWorking, clock.now_ms())},
                  {"no-row", activity("c", ProgramState::kWorking, clock.now_ms())}});
  start();
  start();  // a second call starts nothing
  ASSERT_TRUE(eventually([&] { return written("t1").size() == 1 && written("t3").size() == 1; }));
  EXPECT_TRUE(written("no-row").empty());
  const auto sender = engine.inner().activity_sessions();
  auto watcher = sender->subscribe();
  EXPECT_EQ(watcher.get()->size(), 3u);  // published even without a registry row

  pass_seconds(3);
  clock.advance_ms(700);
  const auto shutdown_at = clock.now();
  rt::block_on(runtime.handle(), stop_activity_projection(engine));

  const auto t1 = written("t1");
  EXPECT_EQ(t1.back().status, SessionStatus::kIdle);
  EXPECT_FALSE(t1.back().terminal_activity);
  EXPECT_EQ(t1.back().updated_at, shutdown_at);
  const auto t3 = written("t3");
  EXPECT_EQ(t3.back(), *engine.session_status("t3"));  // the engine's own row, no terminal carried in
  EXPECT_FALSE(t3.back().terminal_activity);
  const auto last = watcher.get();
  ASSERT_EQ(last->size(), 3u);
  EXPECT_EQ((*last)[0].chat_id, "no-row");
  EXPECT_EQ((*last)[1].chat_id, "t1");
  EXPECT_EQ((*last)[2].chat_id, "t3");
  const std::size_t count = host->ws->recorded.size();
  pass_seconds(10, false);
  EXPECT_EQ(host->ws->recorded.size(), count);  // the task is gone
}

TEST_F(SessionActivity, LateRegistryRowsAndSeenTimesFollowTheChatList) {
  terminals->links = {{"late", std::nullopt}, {"gone", at(5)}, {std::nullopt, std::nullopt}};
  terminals->set({{"late", activity("a", ProgramState::kDone, 100)}});
  auto late = chat_row("late");
  late.last_seen_at = at(42);
  start();
  ASSERT_TRUE(eventually([&] { return terminals->republished.load() == 1; }));
  EXPECT_EQ(terminals->links[1].last_seen, std::nullopt);  // its chat is not in the list
  EXPECT_EQ(terminals->republished.load(), 1);
  EXPECT_TRUE(written("late").empty());

  host->ws->chats["late"] = late;
  chats_tx.send(std::make_shared<const std::vector<proto::Chat>>(std::vector<proto::Chat>{late}));
  ASSERT_TRUE(eventually([&] { return written("late").size() == 1; }));
  EXPECT_EQ(terminals->links[0].last_seen, at(42));
  EXPECT_EQ(terminals->republished.load(), 2);
  EXPECT_EQ(written("late")[0].updated_at, at(100));
}

}  // namespace
}  // namespace quarn::engine::sessions::testing
