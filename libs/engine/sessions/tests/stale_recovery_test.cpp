// Start-up recovery over real journals, markers and session documents, with
// the auto-resume tasks on a runtime whose clock only moves when told.
#include "engine/sessions/stale_recovery.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/captured_log.h"
#include "driver_fakes.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace quarn::engine::sessions::testing {
namespace {

using proto::AgentEvent;

AgentEvent text(std::string t) { return AgentEvent{AgentEvent::TextDelta{std::move(t)}}; }
AgentEvent done(proto::DoneStatus status, std::optional<std::string> error) {
  AgentEvent::Done d;
  d.status = status;
  d.error = std::move(error);
  return AgentEvent{d};
}
AgentEvent asked(std::string id) { return AgentEvent{AgentEvent::InputRequested{std::move(id), {}}}; }
AgentEvent answered(std::string id) { return AgentEvent{AgentEvent::InputResolved{std::move(id), std::nullopt}}; }
AgentEvent image() { return AgentEvent{AgentEvent::GeneratedImage{"img", "/tmp/i.png", "i.png", "image/png"}}; }

doc::SessionMessageEntry entry(std::string id, doc::MessageRole role, std::vector<doc::MessagePart::Body> bodies,
                               std::int64_t at, std::optional<doc::MessageStatus> status = doc::MessageStatus::Complete) {
  doc::SessionMessageEntry e;
  e.id = id;
  e.role = role;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    e.parts.push_back(doc::MessagePart{id + "-p" + std::to_string(i), std::move(bodies[i])});
  e.created_at = at;
  e.device_id = "dev-a";
  e.status = status;
  return e;
}

class StaleRecovery : public EngineFixture {
 protected:
  StaleRecovery() {
    proto::RunRequest row;
    row.harness = HarnessId::Kind::ClaudeCode;
    row.cwd = "/work/p";
    docs->row_request = row;
    engine.set_doc_host(docs);
    engine.set_plugins(plugins);
  }
  ~StaleRecovery() override { runtime.shutdown(); }

  std::int64_t now() const { return clock.now_ms(); }
  void journal_events(std::string_view chat, std::initializer_list<AgentEvent> events) {
    for (const auto& e : events) ASSERT_TRUE(journal->append(chat, e).has_value());
    journal->flush(chat);
  }
  void transcript(std::string_view chat, std::initializer_list<doc::SessionMessageEntry> entries) {
    for (const auto& e : entries) ASSERT_TRUE(host->handle(chat)->doc().push_message(e).has_value());
  }
  // A user message "u1" and a streaming assistant entry "a1" of this device.
  void cut_turn(std::string_view chat, std::string prompt, std::vector<doc::MessagePart::Body> reply,
                std::int64_t age = 60'000) {
    transcript(chat, {entry("u1", doc::MessageRole::User, {doc::TextPart{std::move(prompt)}}, now() - age),
                      entry("a1", doc::MessageRole::Assistant, std::move(reply), now() - age + 10,
                            doc::MessageStatus::Streaming)});
  }
  std::vector<AgentEvent> events_of(std::string_view chat) {
    std::vector<AgentEvent> out;
    auto rev = journal->events_rev(chat).value();
    while (auto item = rev.next()) out.insert(out.begin(), (*item)->event);
    return out;
  }
  std::vector<proto::AgentEvent::Done> dones(std::string_view chat) {
    std::vector<proto::AgentEvent::Done> out;
    for (const auto& e : events_of(chat))
      if (const auto* d = std::get_if<AgentEvent::Done>(&e.event)) out.push_back(*d);
    return out;
  }
  std::vector<doc::SessionMessageEntry> entries(std::string_view chat) {
    return host->handle(chat)->doc().read_entries().value();
  }
  std::uint64_t recover() { return recover_stale(engine, {docs, driver, runtime.handle()}).value(); }
  void boot() {
    engine.inner().booted.store(true);
    engine.inner().start_notify.notify_waiters();
  }

  std::shared_ptr<rt::ManualClock> rt_clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2, .clock = rt_clock}};
  std::shared_ptr<RecoveryDocs> docs = std::make_shared<RecoveryDocs>(host);
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
};

TEST_F(StaleRecovery, CrashStaleRecentChatIsClosedOnceAndResumedAfterTheStartFlags) {
  journal_events("c1", {text("Looking at it")});
  cut_turn("c1", "fix the login", {doc::TextPart{"Looking at it"}});

  EXPECT_EQ(recover(), 1u);

  const std::string note = "Run interrupted by engine restart — resuming";
  auto closing = dones("c1");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].status, proto::DoneStatus::kInterrupted);
  EXPECT_EQ(closing[0].error, note);
  EXPECT_EQ(closing[0].session_id, std::nullopt);
  auto after = entries("c1");
  EXPECT_EQ(after[1].status, doc::MessageStatus::Aborted);
  EXPECT_EQ(std::get<doc::ErrorPart>(after[1].parts.back().body).message, note);
  EXPECT_EQ(journal->resume_attempts("c1", now() - kRecencyWindowMs), 1u);
  auto row = engine.session_status("c1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, proto::SessionStatus::kIdle);
  EXPECT_EQ(row->last_turn_outcome->status, proto::DoneStatus::kInterrupted);
  EXPECT_TRUE(engine.inner().auto_resuming.with([](const ChatSet& s) { return s.contains("c1"); }));
  const auto revival = engine.inner().revivals.with([](const ChatMap<Revival>& m) { return m.at("c1"); });
  EXPECT_EQ(revival, (Revival{"u1", resume_wrapper("fix the login")}));

  // The task waits for the start flags, at most 10 s.
  ASSERT_TRUE(rt_clock->wait_armed(1));
  EXPECT_TRUE(driver->dispatches().empty());
  rt_clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] { return docs->kicks.load() == 1; }));
  auto sent = driver->dispatches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chat, "c1");
  EXPECT_EQ(sent[0].message_id, "u1");
  EXPECT_EQ(sent[0].request.prompt, "fix the login");
  EXPECT_EQ(sent[0].request.resume, std::nullopt);
  EXPECT_FALSE(engine.inner().auto_resuming.with([](const ChatSet& s) { return s.contains("c1"); }));
}

TEST_F(StaleRecovery, ShutdownCutChatGetsNoSecondDoneAndStrayMarksAreIgnored) {
  quarn::testing::CapturedLog log("quarn_engine::sessions");
  boot();
  // c1: cut by the shutdown; c2: a marker over a turn that ended otherwise;
  // c3: the shutdown's closing event without its marker.
  journal_events("c1", {text("working"), done(proto::DoneStatus::kInterrupted, std::string(kShutdownInterruption))});
  journal->note_shutdown_interrupt("c1", now() - 1000);
  cut_turn("c1", "build it", {doc::TextPart{"working"}});
  journal_events("c2", {text("ok"), done(proto::DoneStatus::kErrored, std::string("model overloaded"))});
  journal->note_shutdown_interrupt("c2", now() - 1000);
  journal_events("c3", {done(proto::DoneStatus::kInterrupted, std::string(kShutdownInterruption))});

  EXPECT_EQ(recover(), 1u);

  EXPECT_EQ(dones("c1").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(journal->shutdown_path("c1")));
  EXPECT_FALSE(std::filesystem::exists(journal->shutdown_path("c2")));
  EXPECT_EQ(dones("c2").size(), 1u);
  EXPECT_EQ(log.with("shutdown mark over a turn that ended otherwise: ignored").size(), 1u);
  EXPECT_FALSE(engine.session_status("c3"));
  ASSERT_TRUE(eventually([&] { return driver->dispatches().size() == 1; }));
  EXPECT_EQ(driver->dispatches()[0].chat, "c1");
}

TEST_F(StaleRecovery, PickupTable) {
  boot();
  const std::int64_t window = kRecencyWindowMs;
  struct Case {
    std::string name;
    std::vector<AgentEvent> events;
    std::string prompt;
    std::vector<doc::MessagePart::Body> reply;  // empty: no assistant entry
    std::int64_t age;
    std::uint32_t earlier_attempts;
    std::string note;
    std::optional<std::string> dispatched_prompt;  // none: not resumed
    std::optional<std::string> revival_prompt;
  };
  const std::vector<Case> cases = {
      {"question", {text("Which one?"), asked("q1")}, "pick a db", {doc::TextPart{"Which one?"}}, 1000, 0,
       "Run interrupted by engine restart while it waited for your answer — send a message to continue",
       std::nullopt, std::nullopt},
      {"answered question", {asked("q1"), answered("q1"), text("Using sqlite")}, "pick a db",
       {doc::TextPart{"Using sqlite"}}, 1000, 0, "Run interrupted by engine restart — resuming", "pick a db",
       resume_wrapper("pick a db")},
      {"exhausted", {text("again")}, "retry", {doc::TextPart{"again"}}, 1000, 3,
       "Run interrupted by engine restart — not resumed automatically after 3 tries in a row; send a message to "
       "continue",
       std::nullopt, std::nullopt},
      {"too old", {text("hm")}, "old request", {}, window + 1, 0, "Run interrupted by engine restart", std::nullopt,
       std::nullopt},
      {"just recent", {text("hm")}, "new request", {}, window - 1, 0,
       "Run interrupted by engine restart — resuming", "new request", std::nullopt},
      {"only images and errors", {image()}, "draw it",
       {doc::ImagePart{"/tmp/i.png", "i.png", "image/png"}, doc::ErrorPart{"oops"}}, 1000, 0,
       "Run interrupted by engine restart — resuming", "draw it", std::nullopt},
      {"command invocation", {text("Reviewing")}, "/review the diff", {doc::TextPart{"Reviewing"}}, 1000, 0,
       "Run interrupted by engine restart", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "t" + std::to_string(n++);
    for (const auto& e : c.events) ASSERT_TRUE(journal->append(chat, e).has_value());
    journal->flush(chat);
    transcript(chat, {entry("u1", doc::MessageRole::User, {doc::TextPart{c.prompt}}, now() - c.age)});
    if (!c.reply.empty())
      transcript(chat, {entry("a1", doc::MessageRole::Assistant, c.reply, now() - c.age + 1,
                              doc::MessageStatus::Streaming)});
    for (std::uint32_t i = 0; i < c.earlier_attempts; ++i)
      journal->note_resume_attempt(chat, now() - 5000, now() - kRecencyWindowMs);
    const std::size_t before = driver->dispatches().size();

    EXPECT_EQ(recover(), 1u);

    EXPECT_EQ(dones(chat).back().error, c.note);
    auto after = entries(chat);
    if (!c.reply.empty()) {
      EXPECT_EQ(std::get<doc::ErrorPart>(after[1].parts.back().body).message, c.note);
    } else if (!c.dispatched_prompt) {
      ASSERT_EQ(after.size(), 2u);  // the note follows the user's message
      EXPECT_EQ(std::get<doc::ErrorPart>(after[1].parts[0].body).message, c.note);
    }
    if (c.dispatched_prompt) {
      ASSERT_TRUE(eventually([&] { return driver->dispatches().size() == before + 1; }));
      EXPECT_EQ(driver->dispatches().back().request.prompt, *c.dispatched_prompt);
      const auto revival = engine.inner().revivals.with([&](const ChatMap<Revival>& m) { return m.at(chat); });
      EXPECT_EQ(revival.prompt, c.revival_prompt);
    } else {
      EXPECT_FALSE(engine.inner().revivals.with([&](const ChatMap<Revival>& m) { return m.contains(chat); }));
    }
  }
  EXPECT_TRUE(eventually([&] { return docs->kicks.load() == 3; }));
  EXPECT_EQ(driver->dispatches().size(), 3u);
}

TEST_F(StaleRecovery, AChatWhoseDocumentFailsKeepsItsMarkersAndTheOthersAreRecovered) {
  quarn::testing::CapturedLog log("quarn_engine::sessions");
  boot();
  for (std::string chat : {"c1", "c2", "c3", "c4"}) {
    journal_events(chat, {text("working")});
    cut_turn(chat, "go", {doc::TextPart{"working"}});
  }
  journal->note_user_stop("c2");
  journal->note_shutdown_interrupt("c2", now() - 1000);
  docs->failing.insert("c2");         // cannot be opened
  docs->failing_writes.insert("c4");  // cannot be written

  EXPECT_EQ(recover(), 2u);

  EXPECT_EQ(dones("c1").size(), 1u);
  EXPECT_EQ(dones("c3").size(), 1u);
  EXPECT_TRUE(dones("c2").empty());
  EXPECT_TRUE(journal->user_stopped("c2"));
  EXPECT_TRUE(std::filesystem::exists(journal->shutdown_path("c2")));
  EXPECT_EQ(log.with("stale chat recovery failed").size(), 2u);
  // Both stay stale, so the next start meets them again.
  EXPECT_EQ(journal->stale_sessions().value(), (std::vector<std::string>{"c2", "c4"}));
  EXPECT_EQ(journal->resume_attempts("c4", now() - kRecencyWindowMs), 0u);
  EXPECT_TRUE(eventually([&] { return driver->dispatches().size() == 2; }));
}

TEST_F(StaleRecovery, StoppedChatsLiveRunsAndEmptyTurnsAreNotResumed) {
  boot();
  // s: the person stopped it; live: a run record exists; empty: only a subagent event.
  journal_events("s", {text("x")});
  cut_turn("s", "go", {doc::TextPart{"x"}});
  journal->note_user_stop("s");
  journal_events("live", {text("x")});
  journal->note_shutdown_interrupt("live", now());
  (void)add_run("live");
  journal_events("empty", {done(proto::DoneStatus::kCompleted, std::nullopt),
                           AgentEvent{AgentEvent::Subagent("t1", text("sub"))}});
  transcript("empty", {entry("u1", doc::MessageRole::User, {doc::TextPart{"go"}}, now() - 10)});

  EXPECT_EQ(recover(), 2u);

  EXPECT_EQ(dones("s").back().error, "Run interrupted by engine restart");
  EXPECT_FALSE(journal->user_stopped("s"));
  EXPECT_EQ(entries("s").size(), 2u);  // the aborted reply carries the note; nothing after it
  EXPECT_TRUE(dones("live").empty());
  EXPECT_FALSE(std::filesystem::exists(journal->shutdown_path("live")));
  EXPECT_EQ(dones("empty").back().error, "Run interrupted by engine restart");
  EXPECT_EQ(entries("empty").size(), 1u);  // an empty crash turn gets no note after the message
  EXPECT_TRUE(driver->dispatches().empty());
}

TEST_F(StaleRecovery, AutoResumeStepsAsideForARunAndNotesAFailedDispatch) {
  quarn::testing::CapturedLog log("quarn_engine::sessions");
  for (std::string chat : {"moved", "fails"}) {
    journal_events(chat, {text("x")});
    cut_turn(chat, "go", {doc::TextPart{"x"}});
  }
  driver->dispatch_error = "harness binary not found: Codex";
  EXPECT_EQ(recover(), 2u);
  ASSERT_TRUE(rt_clock->wait_armed(2));
  (void)add_run("moved");
  boot();

  ASSERT_TRUE(eventually([&] { return docs->kicks.load() == 2; }));
  EXPECT_EQ(log.with("auto-resume skipped: the chat moved on").size(), 1u);
  EXPECT_EQ(log.with("auto-resume dispatch failed").size(), 1u);
  ASSERT_EQ(driver->dispatches().size(), 1u);
  EXPECT_EQ(driver->dispatches()[0].chat, "fails");
  EXPECT_TRUE(engine.inner().revivals.with([](const ChatMap<Revival>& m) { return m.empty(); }));
  auto noted = entries("fails");
  ASSERT_EQ(noted.size(), 3u);
  EXPECT_EQ(std::get<doc::ErrorPart>(noted[1].parts[0].body).message,
            "Run interrupted by engine restart, and couldn't be resumed (harness binary not found: Codex). Send a "
            "message to continue.");
}

TEST_F(StaleRecovery, WithoutTheDocumentHostTheTaskOnlyLeaves) {
  boot();
  journal_events("c1", {text("x")});
  cut_turn("c1", "go", {doc::TextPart{"x"}});
  docs->on_mark = [&] { engine.clear_doc_host(); };  // gone once the request is built

  EXPECT_EQ(recover(), 1u);

  ASSERT_TRUE(eventually([&] { return engine.inner().auto_resuming.with([](const ChatSet& s) { return s.empty(); }); }));
  EXPECT_TRUE(driver->dispatches().empty());
  EXPECT_EQ(docs->kicks.load(), 0);
}

}  // namespace
}  // namespace quarn::engine::sessions::testing
