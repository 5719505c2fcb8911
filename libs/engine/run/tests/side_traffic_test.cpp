// What a turn meets besides its reply: subagents, images, plan usage and
// the idle reaper's look at the agent's processes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agentproc/proc_table.h"
#include "base/base64.h"
#include "engine/sessions/segments.h"
#include "harness/background.h"
#include "turn_fixture.h"

namespace quarn::engine::run {
namespace {

using fakes::eventually;
using fakes::TurnDriver;
using proto::AgentEvent;
using proto::DoneStatus;
using namespace std::chrono_literals;

using fakes::done;
AgentEvent call(std::string id, proto::ToolCall tool) { return AgentEvent{AgentEvent::ToolCall{std::move(id), std::move(tool)}}; }
proto::ToolCall agent_tool() { return proto::ToolCall{proto::ToolCall::Unknown{"Agent", std::nullopt}}; }
proto::ToolCall shell_tool() { return proto::ToolCall{proto::ToolCall::Exec{"ls"}}; }
AgentEvent in_subagent(std::string parent, AgentEvent inner) {
  return AgentEvent{AgentEvent::Subagent(std::move(parent), std::move(inner))};
}

const doc::ToolPart* tool_in(const std::vector<doc::SessionMessageEntry>& entries, std::string_view id) {
  for (const auto& e : entries)
    for (const auto& p : e.parts)
      if (p.id == id) return p.as<doc::ToolPart>();
  return nullptr;
}

// An uploads store that keeps everything under "/uploads/" except what the
// test refuses.
class FakeStore final : public ImageStore {
 public:
  std::expected<std::string, std::string> store_shown_image(std::string_view id, std::string_view mime,
                                                            std::span<const std::uint8_t>) override {
    if (mime == "text/plain") return std::unexpected(std::string("not an image type"));
    return "/uploads/" + std::string(id);
  }
  std::expected<proto::AgentEvent::GeneratedImage, std::string> import_generated_image(
      std::string_view path, std::string_view) override {
    if (!std::filesystem::exists(path)) return std::unexpected(std::string("Invalid generated image path"));
    return proto::AgentEvent::GeneratedImage{"", "/uploads/gen.png", "gen.png", "image/png"};
  }
};

TEST_F(TurnDriver, SubagentsOpenTheirOwnTranscriptOnlyUnderTheAgentTool) {
  start();
  harness->send(call("toolu_a", agent_tool()));
  harness->send(call("toolu_x", shell_tool()));
  // Two envelopes for each: the agent's subagent opens once, the other never.
  for (int i = 0; i < 2; ++i) {
    harness->send(in_subagent("toolu_a", AgentEvent{AgentEvent::TextDelta{"sub says"}}));
    harness->send(in_subagent("toolu_x", AgentEvent{AgentEvent::TextDelta{"chip only"}}));
  }
  AgentEvent::Done failed;
  failed.status = DoneStatus::kErrored;
  harness->send(in_subagent("toolu_a", AgentEvent{failed}));
  harness->send(done());
  ASSERT_TRUE(eventually([&] { return !sessions->status_log().empty(); }));
  {
    std::lock_guard lock(sessions->mu);
    EXPECT_EQ(sessions->opened_docs, (std::vector<std::string>{"c1--sub--toolu_a"}));
  }
  const auto all = entries();
  const doc::ToolPart* spawn = tool_in(all, "toolu_a");
  ASSERT_TRUE(spawn);
  EXPECT_EQ(spawn->subagent_ref, "c1--sub--toolu_a");
  EXPECT_EQ(spawn->subagent_status, doc::SubagentStatus::Failed);
  const doc::ToolPart* other = tool_in(all, "toolu_x");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->subagent_ref);
  // The subagent's own transcript got its words.
  std::lock_guard lock(sessions->mu);
  const auto sub = sessions->subagent_docs.at("c1--sub--toolu_a")->read_entries().value();
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ(sessions->running_subagents.load(), 0u);
}

TEST_F(TurnDriver, ToolImagesAreStoredFirstFourAndGeneratedOnesImportedOrFailed) {
  TurnRun run = make_run();
  run.images = std::make_shared<FakeStore>();
  // An image already in the transcript: its replay is dropped.
  doc::SessionMessageEntry earlier;
  earlier.id = "a0";
  earlier.role = doc::MessageRole::Assistant;
  earlier.parts.push_back(doc::MessagePart{"gen-old", doc::ImagePart{"/uploads/old.png", "old.png", "image/png"}});
  earlier.status = doc::MessageStatus::Complete;
  ASSERT_TRUE(doc->push_message(earlier).has_value());
  start(std::move(run));

  AgentEvent::ToolResult shown;
  shown.id = "toolu_1";
  for (int i = 0; i < 6; ++i) {
    const std::string bytes = "image-" + std::to_string(i);
    shown.images.push_back(proto::ToolResultImage{i == 1 ? "text/plain" : "image/png", base::base64_encode(bytes)});
  }
  harness->send(call("toolu_1", shell_tool()));
  harness->send(AgentEvent{shown});
  harness->send(AgentEvent{AgentEvent::GeneratedImage{"gen-old", "/nowhere/old.png", "old.png", "image/png"}});
  harness->send(AgentEvent{AgentEvent::GeneratedImage{"toolu_9:image", "/nowhere/missing.png", "m.png", "image/png"}});
  harness->send(done());
  ASSERT_TRUE(eventually([&] { return !sessions->status_log().empty(); }));

  const auto events = sessions->events();
  const AgentEvent::ToolResult* stored = nullptr;
  std::vector<std::string> errors;
  std::vector<std::string> failed_tools;
  for (const auto& e : events) {
    if (const auto* r = std::get_if<AgentEvent::ToolResult>(&e.event)) {
      if (r->id == "toolu_1") stored = r;
      if (r->is_error) failed_tools.push_back(r->id);
    }
    if (const auto* err = std::get_if<AgentEvent::Error>(&e.event)) errors.push_back(err->message);
    EXPECT_FALSE(std::holds_alternative<AgentEvent::GeneratedImage>(e.event)) << "nothing was importable";
  }
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->images.empty());
  // Of the first four, the refused second is skipped and not replaced by the fifth.
  ASSERT_EQ(stored->preview_paths.size(), 3u);
  for (const auto& path : stored->preview_paths) EXPECT_TRUE(path.starts_with("/uploads/tool-")) << path;
  EXPECT_EQ(failed_tools, (std::vector<std::string>{"toolu_9"}));
  EXPECT_EQ(errors, (std::vector<std::string>{std::string(kGeneratedImageUnavailable)}));
  EXPECT_EQ(log.with("tool image rejected").size(), 1u);
  EXPECT_EQ(log.with("generated image import failed").size(), 1u) << "the replay was dropped before any import";
}

TEST_F(TurnDriver, PlanUsageGoesToTheRunEnvironmentsWithTheRunsCredential) {
  TurnRun run = make_run();
  std::vector<std::string> recorded;
  run.record_plan_usage = [&](const std::string& credential, const proto::HarnessId&,
                              const AgentEvent::PlanUsage& usage) {
    recorded.push_back(credential + ":" + usage.plan_label.value_or(""));
  };
  sessions->credential = "tok-1";
  start(std::move(run));
  AgentEvent::PlanUsage usage;
  usage.plan_label = "pro";
  harness->send(AgentEvent{usage});
  harness->send(done());
  ASSERT_TRUE(eventually([&] { return !sessions->status_log().empty(); }));
  EXPECT_EQ(recorded, (std::vector<std::string>{"tok-1:pro"}));
  for (const auto& e : sessions->events()) EXPECT_FALSE(std::holds_alternative<AgentEvent::PlanUsage>(e.event));
}

TEST_F(TurnDriver, ATurnDoneWhileTheAgentWaitsReportsItsCompletionWhenTheWaitEnds) {
  TurnRun run = make_run();
  auto work = std::make_shared<harness::background::BackgroundWork>();
  run.background = work;
  start(std::move(run));
  work->set_wakes(true);
  work->set_agents({proto::WaitingOn{"helper-1", proto::WaitingKind::kOther, "helper"}});
  harness->send(AgentEvent{AgentEvent::TextDelta{"started the helper"}});
  harness->send(done());
  ASSERT_TRUE(eventually([&] { return !sessions->status_log().empty(); }));
  const auto parked = sessions->last_status();
  EXPECT_FALSE(parked->completion) << "held while the agent waits";
  EXPECT_FALSE(parked->outcome);

  // The waiting ends; no wake turn comes within the grace.
  work->set_agents({});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sessions->mu);
    return sessions->waitings.size() >= 2;
  }));
  // The grace (15 s) passes on the clock, in steps the driver keeps up with.
  const auto waited_from = clock->now();
  ASSERT_TRUE(step_until([&] { return !log.with("wait ended without a wake turn").empty(); }));
  EXPECT_GE(clock->now() - waited_from, sessions::kDefaultWakeGrace);
  ASSERT_TRUE(eventually([&] { return sessions->last_status()->completion.has_value(); }));
  EXPECT_EQ(sessions->last_status()->outcome, DoneStatus::kCompleted);
  std::lock_guard lock(sessions->mu);
  EXPECT_FALSE(sessions->waitings.back()) << "the waiting shown on the row is cleared";
}

// The reaper's look below a real agent process: a shell that runs a child it
// never reported keeps the parked session.
TEST_F(TurnDriver, AnAgentWithAnUnreportedChildIsNotReaped) {
  env["MIRRAVEL_LIGHT_SESSION_IDLE_MS"] = "5000";
  harness->spawn_agent_process = true;
  start();
  const int pid = harness->agent_pid();
  ASSERT_GT(pid, 0);
  // The shell has started its child, and the child runs `sleep` (a forked
  // child shows the shell's name until it has exec'd).
  ASSERT_TRUE(eventually([&] {
    for (const auto& row : agentproc::ProcFs::system().read()) {
      if (row.ppid != pid) continue;
      std::string comm;
      std::getline(std::ifstream("/proc/" + std::to_string(row.pid) + "/comm"), comm);
      if (comm == "sleep") return true;
    }
    return false;
  }));
  harness->send(done());
  ASSERT_TRUE(eventually([&] { return !sessions->status_log().empty(); }));
  ASSERT_TRUE(step_until([&] { return !log.with("idle reaper deferred: the agent's process").empty(); }));
  const auto lines = log.with("idle reaper deferred: the agent's process runs children it didn't report");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sleep"), std::string::npos) << lines[0];
  EXPECT_FALSE(sessions->ended());
}

TEST_F(TurnDriver, ReapingWaitsForTheReasonsToKeepTheSession) {
  struct Case {
    const char* name;
    std::function<void(TurnRun&, fakes::RecordingSessions&)> setup;
    const char* logged;
  };
  const Case cases[] = {
      {"the process table cannot be read",
       [](TurnRun& r, fakes::RecordingSessions&) {
         r.agent_pid = std::make_shared<std::atomic<std::uint32_t>>(4242);
         r.children_check = [](int, const std::vector<agentproc::ExpectedChild>&)
             -> std::expected<std::vector<std::string>, std::string> {
           return std::unexpected(std::string("no /proc"));
         };
       },
       "(the check failed)"},
      {"background work running",
       [](TurnRun& r, fakes::RecordingSessions&) {
         r.background_running = std::make_shared<std::atomic<std::uint32_t>>(1);
       },
       "idle reaper deferred: the agent reports background work"},
      {"a question waits", [](TurnRun&, fakes::RecordingSessions& s) { s.awaiting = true; },
       "a question waits on the person"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    quarn::testing::CapturedLog seen("quarn::engine::run");
    env["MIRRAVEL_LIGHT_SESSION_IDLE_MS"] = "5000";
    TurnRun run = make_run();
    c.setup(run, *sessions);
    start(std::move(run));
    harness->send(done());
    ASSERT_TRUE(eventually([&] { return !sessions->status_log().empty(); }));
    ASSERT_TRUE(step_until([&] { return !seen.with("idle reaper deferred").empty(); }));
    const auto lines = seen.with("idle reaper deferred");
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    EXPECT_FALSE(sessions->ended());
    harness->close();
    ASSERT_TRUE(task.wait().has_value());
  }
}

}  // namespace
}  // namespace quarn::engine::run
