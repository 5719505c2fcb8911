// Provider sessions, switches between harnesses, resume, refused resumes,
// retries, revivals and the shutdown cut.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/captured_log.h"
#include "sessions_fakes.h"

namespace quarn::engine::sessions::testing {
namespace {

using proto::AgentEvent;
using proto::DoneStatus;

const HarnessId kClaude = HarnessId::Kind::ClaudeCode;
const HarnessId kCodex = HarnessId::Kind::Codex;

AgentEvent started(HarnessId harness, std::string cwd, std::string session) {
  return AgentEvent{AgentEvent::SessionStarted{harness, "m", {}, std::move(cwd), std::move(session), "a1"}};
}
AgentEvent done(std::optional<std::string> session) {
  return AgentEvent{AgentEvent::Done{DoneStatus::kCompleted, std::nullopt, std::nullopt, std::move(session)}};
}

class ProviderSessions : public EngineFixture {
 protected:
  void append(std::string_view chat, const AgentEvent& e) { ASSERT_TRUE(journal->append(chat, e)); }
  std::string cwd() const { return dir.path().string(); }
};

TEST_F(ProviderSessions, JournalScanFindsTheNewestSession) {
  append("c", started(kCodex, "/w", "old"));
  append("c", done(std::string("old")));
  append("c", started(kClaude, "/w2", ""));
  append("c", AgentEvent{AgentEvent::TextDelta{"hi"}});
  append("c", done(std::string("X")));
  EXPECT_EQ(journal_harness_session(*journal, "c"), (HarnessSessionRef{kClaude, "X", "/w2"}));

  append("only-done", done(std::string("D")));
  append("only-done", done(std::nullopt));
  EXPECT_EQ(journal_harness_session(*journal, "only-done"), (HarnessSessionRef{std::nullopt, "D", ""}));

  append("started", started(kCodex, "/w", "S"));
  EXPECT_EQ(journal_harness_session(*journal, "started"), (HarnessSessionRef{kCodex, "S", "/w"}));
  EXPECT_FALSE(journal_harness_session(*journal, "nothing"));
}

TEST_F(ProviderSessions, ResumeComesFromTheCacheThenTheRegistryThenTheJournal) {
  auto& inner = engine.inner();
  engine.set_doc_host(host);

  // Journal only: the scanned harness is remembered (and written to the registry).
  append("j", started(kClaude, cwd(), "sj"));
  EXPECT_EQ(inner.resume_for("j", cwd(), kClaude), "sj");
  EXPECT_EQ(host->ws->harness_rows.at("j"), (ChatHarnessSession{kClaude, "sj", cwd()}));
  EXPECT_FALSE(inner.resume_for("j", cwd(), kCodex));

  // A registry row without a harness takes the journal's harness.
  host->ws->harness_rows["r"] = ChatHarnessSession{std::nullopt, "sr", cwd()};
  append("r", started(kCodex, cwd(), "older"));
  EXPECT_EQ(inner.resume_for("r", cwd(), kCodex), "sr");
  EXPECT_FALSE(inner.resume_for("r", "/elsewhere/not/there", kCodex));

  // A cached reference for one harness answers none for another without the registry.
  inner.remember_harness_session("k", "sk", cwd(), kClaude);
  host->ws->harness_rows["k"] = ChatHarnessSession{kCodex, "other", cwd()};
  EXPECT_FALSE(inner.resume_for("k", cwd(), kCodex));
  EXPECT_EQ(inner.resume_for("k", cwd(), kClaude), "sk");
  inner.remember_harness_session("k", "", "/x", kCodex);
  EXPECT_EQ(inner.resume_for("k", cwd(), kClaude), "sk") << "an empty id changes nothing";

  // A refused resume: none, though the registry row still holds the session.
  host->ws->harness_rows["z"] = ChatHarnessSession{kClaude, "sz", cwd()};
  EXPECT_EQ(inner.resume_for("z", cwd(), kClaude), "sz");
  inner.reject_resume("z", std::string_view("sz"), kClaude, cwd());
  EXPECT_FALSE(inner.resume_for("z", cwd(), kClaude));
  EXPECT_EQ(host->ws->harness_rows.at("z").session_id, "sz");
  EXPECT_TRUE(inner.resume_was_rejected("z", "sz"));
  EXPECT_FALSE(inner.resume_was_rejected("z", "other"));
  EXPECT_TRUE(inner.retry_pending("z"));
  EXPECT_TRUE(inner.take_retry("z"));
  EXPECT_FALSE(inner.take_retry("z")) << "taking the mark removes it";
}

TEST_F(ProviderSessions, RejectionPhrasesAndTheShutdownText) {
  EXPECT_TRUE(resume_rejected("Error: Conversation NOT found for id 7"));
  EXPECT_TRUE(resume_rejected("no conversation found"));
  EXPECT_TRUE(resume_rejected("THREAD NOT FOUND"));
  EXPECT_TRUE(resume_rejected("session not found: abc"));
  EXPECT_FALSE(resume_rejected("session expired, sign in again"));
  EXPECT_EQ(shutdown_interruption(true), "Run interrupted by engine shutdown");
  EXPECT_FALSE(shutdown_interruption(false));
}

TEST_F(ProviderSessions, SamePathResolvesLinks) {
  const auto real = dir.path() / "real";
  std::filesystem::create_directories(real / "sub");
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  EXPECT_TRUE(same_path("", "/anything"));
  EXPECT_TRUE(same_path((dir.path() / "link").string(), real.string()));
  EXPECT_TRUE(same_path((real / "sub" / "..").string(), real.string()));
  EXPECT_FALSE(same_path((real / "sub").string(), real.string()));
  EXPECT_FALSE(same_path((dir.path() / "missing").string(), (dir.path() / "missing2").string()));
}

TEST_F(ProviderSessions, AProgramChangedWithinAMinuteCountsAsReplaced) {
  FakeHarness harness;
  EXPECT_FALSE(cli_replaced_recently(harness)) << "no program";
  const auto program = dir.path() / "agent";
  std::ofstream(program) << "#!/bin/sh\n";
  std::filesystem::create_symlink(program, dir.path() / "agent-link");
  harness.program = dir.path() / "agent-link";

  const auto now = std::chrono::system_clock::now();
  const auto set_mtime = [&](std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  };
  set_mtime(now - std::chrono::seconds(59));
  EXPECT_TRUE(cli_replaced_recently(harness, now));
  set_mtime(now - std::chrono::seconds(60));
  EXPECT_FALSE(cli_replaced_recently(harness, now));
  set_mtime(now + std::chrono::seconds(5));
  EXPECT_FALSE(cli_replaced_recently(harness, now)) << "modified in the future";
  harness.program = dir.path() / "gone";
  EXPECT_FALSE(cli_replaced_recently(harness, now));
}

TEST_F(ProviderSessions, SwitchingAwayAndBackResumesTheFirstSession) {
  auto& inner = engine.inner();
  engine.set_doc_host(host);
  registry->list = {HarnessDescriptor{kClaude, "Claude Code", true, {}}, HarnessDescriptor{kCodex, "Codex", true, {}}};
  auto handle = host->handle("c");
  const doc::SessionDoc& d = handle->doc();
  doc::SessionMessageEntry user;
  user.id = "u1";
  user.parts.push_back(doc::MessagePart::text("t0", "hi"));
  doc::SessionMessageEntry reply = user;
  reply.id = "a1";
  reply.role = doc::MessageRole::Assistant;
  ASSERT_TRUE(d.push_message(user));
  ASSERT_TRUE(d.push_message(reply));
  doc::SessionMessageEntry next = user;
  next.id = "u2";
  ASSERT_TRUE(d.push_message(next));

  inner.remember_harness_session("c", "sA", cwd(), kClaude);
  EXPECT_FALSE(inner.own_provider_session(d, kClaude, cwd())) << "before any switch";
  inner.note_provider_switch("c", kClaude, *handle);
  EXPECT_FALSE(d.provider_switched()) << "same harness: nothing";

  quarn::testing::CapturedLog log("quarn_engine::sessions");
  inner.note_provider_switch("c", kCodex, *handle);
  EXPECT_TRUE(d.provider_switched());
  EXPECT_EQ(d.provider_sessions().at("claude-code"), (doc::ProviderSessionMark{"sA", cwd(), "a1"}));
  ASSERT_EQ(log.with("chat switched provider").size(), 1u);
  EXPECT_THAT(log.with("chat switched provider")[0], ::testing::HasSubstr("from=claude-code to=codex"));

  // The Codex run reports its session; then the chat switches back.
  inner.remember_harness_session("c", "sB", cwd(), kCodex);
  inner.note_provider_session(d, kCodex, "sB", cwd(), std::nullopt);
  inner.note_provider_switch("c", kClaude, *handle);
  const auto entries = d.read_entries().value();
  ASSERT_EQ(entries.size(), 5u);
  const auto* back = entries[3].parts.at(0).as<doc::SwitchPart>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->from, "Codex");
  EXPECT_EQ(back->to_harness, "claude-code");

  // The dispatch asks the cache first (now Codex's), then the document.
  EXPECT_FALSE(inner.resume_for("c", cwd(), kClaude));
  EXPECT_EQ(inner.own_provider_session(d, kClaude, cwd()), "sA");
  EXPECT_EQ(inner.own_provider_session(d, kCodex, cwd()), "sB");
  EXPECT_FALSE(inner.own_provider_session(d, kClaude, "/some/other/dir"));
}

TEST_F(ProviderSessions, AnchorsOnlyMoveForward) {
  auto handle = host->handle("c");
  const doc::SessionDoc& d = handle->doc();
  for (std::string id : {"e1", "e2", "e3"}) {
    doc::SessionMessageEntry e;
    e.id = id;
    ASSERT_TRUE(d.push_message(e));
  }
  auto& inner = engine.inner();
  inner.note_provider_session(d, kCodex, "s1", "/w", std::string_view("e3"));
  EXPECT_TRUE(d.provider_sessions().empty()) << "written only after a switch";
  ASSERT_TRUE(d.mark_provider_switched());
  inner.note_provider_session(d, kCodex, "s1", "/w", std::string_view("e3"));
  inner.note_provider_session(d, kCodex, "s1", "/w", std::string_view("e1"));
  EXPECT_EQ(d.provider_sessions().at("codex").seen, "e3");
  inner.note_provider_session(d, kCodex, "s1", "/w", std::string_view("missing"));
  EXPECT_EQ(d.provider_sessions().at("codex").seen, "e3");
  inner.note_provider_session(d, kCodex, "s2", "/w", std::string_view("e1"));
  EXPECT_EQ(d.provider_sessions().at("codex"), (doc::ProviderSessionMark{"s2", "/w", "e1"}));
}

TEST_F(ProviderSessions, ShutdownCutsRetriesAndRevivals) {
  auto& inner = engine.inner();
  (void)add_run("c", "run-1");
  with_run("c", [](RunHandle& h) { h.resume_allowed->store(true); });
  EXPECT_FALSE(inner.mark_shutdown_cut("c", "run-1")) << "not shutting down";
  inner.shutting_down = true;
  EXPECT_FALSE(inner.mark_shutdown_cut("c", "run-0"));
  engine.note_user_stop("c");
  EXPECT_FALSE(inner.mark_shutdown_cut("c", "run-1")) << "the person stopped it";
  EXPECT_TRUE(journal->shutdown_interrupts().value().empty());
  with_run("c", [](RunHandle& h) { h.resume_allowed->store(true); });
  EXPECT_TRUE(inner.mark_shutdown_cut("c", "run-1"));
  EXPECT_EQ(journal->shutdown_interrupts().value().size(), 1u);

  // Abandoning a retry without the cut: a plain interrupted done, no marker.
  inner.reject_resume("r", std::nullopt, kClaude, "/w");
  inner.abandon_retry("r", false);
  EXPECT_FALSE(inner.retry_pending("r"));
  auto events = journal->events_rev("r").value();
  auto last = events.next();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((**last).event, (AgentEvent{AgentEvent::Done{DoneStatus::kInterrupted, std::nullopt, std::nullopt,
                                                         std::nullopt}}));
  const auto row = engine.session_status("r").value();
  EXPECT_EQ(row.status, proto::SessionStatus::kIdle);
  EXPECT_EQ(row.last_turn_outcome->status, DoneStatus::kInterrupted);

  inner.abandon_retry("s", true);
  auto cut = journal->events_rev("s").value().next();
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ(std::get<AgentEvent::Done>((**cut).event.event).error, "Run interrupted by engine shutdown");
  EXPECT_EQ(journal->shutdown_interrupts().value().size(), 2u);

  inner.revivals.with([](ChatMap<Revival>& m) { m.emplace("c", Revival{"m1", std::nullopt}); });
  inner.drop_revival("c", "m2");
  EXPECT_TRUE(engine.reviving("c"));
  EXPECT_TRUE(inner.reviving("c", "m1"));
  inner.drop_revival("c", "m1");
  EXPECT_FALSE(engine.reviving("c"));
}

}  // namespace
}  // namespace quarn::engine::sessions::testing
