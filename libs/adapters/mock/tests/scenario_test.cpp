// Scenario turns: questions, approval, background commands, the long-running
// command with real `sleep` children, and the fan-out.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/mock/fixtures.h"
#include "adapters/mock/scenarios.h"
#include "base/testing/temp_dir.h"
#include "mock_test_util.h"

namespace quarn::mock {
namespace {

using namespace testing;
using proto::AgentEvent;
using proto::DoneStatus;

class MockScenario : public MockTest {
 protected:
  // The gap to the next armed timer; fires it.
  std::chrono::milliseconds fire_next() {
    if (!clock->wait_armed(1)) return std::chrono::milliseconds(-1);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(*clock->next_deadline() - clock->now());
    clock->advance_to_next();
    return gap;
  }
  // True once the earliest armed timer is due `d` from now (the ticker's is later).
  bool next_timer_in(std::chrono::milliseconds d) {
    return eventually([&] {
      const auto next = clock->next_deadline();
      return next && *next - clock->now() == d;
    });
  }
  bool asked(std::size_t n) {
    return drive([&] { return ctl.asked_count() >= n; });
  }
};

std::string result_output(const AgentEvent& e) {
  auto* r = as<AgentEvent::ToolResult>(e);
  return r && r->output ? *r->output : std::string("<none>");
}

std::string tool_id(const AgentEvent& e) {
  if (auto* c = as<AgentEvent::ToolCall>(e)) return c->id;
  if (auto* r = as<AgentEvent::ToolResult>(e)) return r->id;
  return {};
}

std::string exec_of(const AgentEvent& e) {
  auto* c = as<AgentEvent::ToolCall>(e);
  return c ? std::get<proto::ToolCall::Exec>(c->call.kind).command : std::string();
}

TEST_F(MockScenario, QuestionsSwitchComesFirstAndReportsEveryLabel) {
  env.set(kQuestion, "false");
  auto r = request("hi");
  r.plan = true;
  r.access = proto::AccessMode::kSupervised;
  Turn t = start(r, ctl.context());
  EXPECT_EQ(fire_next(), 50ms);
  ASSERT_TRUE(t.wait_count(1));
  EXPECT_EQ(text_of(t.at(0)), fixtures::kDecisionIntro);
  EXPECT_EQ(fire_next(), 50ms);
  ASSERT_TRUE(eventually([&] { return ctl.asked_count() == 1; }));
  auto q = ctl.question(0);
  ASSERT_EQ(q->questions.size(), 2u);
  EXPECT_EQ(q->questions[0].id, "q-sync");
  EXPECT_FALSE(q->questions[0].multi_select);
  EXPECT_EQ(q->questions[1].id, "q-gates");
  EXPECT_TRUE(q->questions[1].multi_select);
  EXPECT_EQ(q->questions[1].options[2], "Golden screenshots");
  (void)std::move(q->reply).send(harness::Answers{
      {"q-sync", {"Event-driven fold with coalesced commits"}},
      {"q-gates", {"Unit tests", "Golden screenshots"}},
      {"q-nobody-asked", {}},
      {"q-other", {"typed text"}},
  });
  EXPECT_EQ(fire_next(), 50ms);
  ASSERT_TRUE(t.wait_end());
  const auto events = t.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(text_of(events[1]),
            "Locked in: **Event-driven fold with coalesced commits**, **Unit tests**, **Golden screenshots**, "
            "**typed text**. Proceeding with the plan.");
  EXPECT_EQ(done_status(events[2]), DoneStatus::kCompleted);
}

TEST_F(MockScenario, WithdrawnQuestionsLockInTheDefaults) {
  env.set(kQuestion, "1");
  env.set(kDelayMs, "300");
  Turn t = start(request("hi"), ctl.context());
  EXPECT_EQ(fire_next(), 300ms);
  EXPECT_EQ(fire_next(), 300ms);
  ASSERT_TRUE(eventually([&] { return ctl.asked_count() == 1; }));
  ctl.question(0)->reply = rt::OneshotSender<harness::Answers>();
  EXPECT_EQ(fire_next(), 300ms);
  ASSERT_TRUE(t.wait_end());
  ASSERT_EQ(t.count(), 3u);
  EXPECT_EQ(text_of(t.at(1)), "Locked in: **your defaults**. Proceeding with the plan.");
}

TEST_F(MockScenario, QuestionsAreAskedEvenWhenTheStreamIsDropped) {
  env.set(kQuestion, "1");
  Turn t = start(request("hi"), ctl.context(), 0);
  ASSERT_TRUE(t.wait_end());
  ASSERT_TRUE(asked(1));
  (void)std::move(ctl.question(0)->reply).send(harness::Answers{});
  ASSERT_TRUE(drive([&] { return runtime.live_tasks() == 0; }));
}

TEST_F(MockScenario, PlanModePlaysThePlanText) {
  const std::pair<const char*, std::chrono::milliseconds> paces[] = {{"0", 50ms}, {"50", 50ms}, {"51", 51ms}};
  for (const auto& [delay, pace] : paces) {
    env.set(kDelayMs, delay);
    auto r = request("/longthread 1");
    r.plan = true;
    Turn t = start(r, ctl.context());
    EXPECT_EQ(fire_next(), pace);
    ASSERT_TRUE(t.wait_end());
    ASSERT_EQ(t.count(), 2u);
    EXPECT_EQ(text_of(t.at(0)), fixtures::kPlanText);
    EXPECT_EQ(done_status(t.at(1)), DoneStatus::kCompleted);
    EXPECT_EQ(ctl.asked_count(), 0u);
  }
}

TEST_F(MockScenario, ApprovalAsksBeforeRunningTheCommand) {
  struct Case {
    proto::AccessMode access;
    std::optional<std::vector<std::string>> labels;  // none: withdrawn
    bool own_id;
    bool approved;
  };
  const Case cases[] = {
      {proto::AccessMode::kSupervised, std::vector<std::string>{"No", "yes"}, true, true},
      {proto::AccessMode::kAutoAcceptEdits, std::vector<std::string>{"YES"}, true, true},
      {proto::AccessMode::kAuto, std::vector<std::string>{"Yes please"}, true, false},
      {proto::AccessMode::kSupervised, std::vector<std::string>{"Yes"}, false, false},
      {proto::AccessMode::kSupervised, std::nullopt, true, false},
  };
  std::set<std::string> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto r = request("/error never mind");
    r.access = c.access;
    Turn t = start(r, ctl.context());
    ASSERT_TRUE(t.wait_count(1));
    EXPECT_EQ(text_of(t.at(0)), "I'll run the test suite first.\n\n");
    EXPECT_EQ(fire_next(), 50ms);
    ASSERT_TRUE(eventually([&] { return ctl.asked_count() == i + 1; }));
    auto q = ctl.question(i);
    ASSERT_EQ(q->questions.size(), 1u);
    const auto& question = q->questions[0];
    EXPECT_EQ(question.header, "Approve command");
    EXPECT_EQ(question.question, "Mock wants to run `cargo test --workspace`. Allow it?");
    EXPECT_EQ(question.options, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_EQ(question.id.size(), 36u);
    ids.insert(question.id);
    if (c.labels) {
      (void)std::move(q->reply).send(harness::Answers{{c.own_id ? question.id : "another", *c.labels}});
    } else {
      q->reply = rt::OneshotSender<harness::Answers>();
    }
    if (c.approved) {
      ASSERT_TRUE(t.wait_count(2));
      EXPECT_EQ(tool_id(t.at(1)), "mock-approved-tool");
      EXPECT_EQ(exec_of(t.at(1)), "cargo test --workspace");
      EXPECT_EQ(fire_next(), 50ms);
      ASSERT_TRUE(t.wait_end());
      ASSERT_EQ(t.count(), 5u);
      EXPECT_EQ(result_output(t.at(2)), "test result: ok. 128 passed; 0 failed");
      EXPECT_EQ(text_of(t.at(3)), "All 128 tests pass.");
    } else {
      ASSERT_TRUE(t.wait_end());
      ASSERT_EQ(t.count(), 3u);
      EXPECT_EQ(text_of(t.at(1)), "Understood, I won't run it.");
    }
    EXPECT_EQ(done_status(t.events().back()), DoneStatus::kCompleted);
  }
  EXPECT_EQ(ids.size(), std::size(cases));
}

TEST_F(MockScenario, BackgroundCommandsArePublishedStoppedAndCounted) {
  env.set(kBackground, "1");
  Turn t = start(request("hi"), ctl.context());
  ASSERT_TRUE(t.wait_count(1));
  EXPECT_EQ(text_of(t.at(0)), fixtures::kBackgroundIntro);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fire_next(), 120ms);
    ASSERT_TRUE(t.wait_count(3 + 2 * i));
  }
  EXPECT_EQ(fire_next(), 120ms);
  ASSERT_TRUE(t.wait_count(9));
  auto events = t.events();
  EXPECT_EQ(tool_id(events[1]), "mock-bg-dev-call");
  EXPECT_EQ(exec_of(events[1]), "pnpm --filter web dev --port 5173");
  EXPECT_EQ(result_output(events[2]), "Command running in background with ID: mock-bg-dev");
  EXPECT_FALSE(as<AgentEvent::ToolResult>(events[2])->exit_code);
  EXPECT_EQ(tool_id(events[5]), "mock-bg-logs-call");
  EXPECT_EQ(text_of(events[7]), fixtures::kBackgroundAllUp);
  EXPECT_EQ(done_status(events[8]), DoneStatus::kCompleted);

  auto tasks = ctl.work->tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].started_at.seconds, utc.now().seconds - 754);
  EXPECT_EQ(tasks[1].description, "Re-run the doc tests on change");
  EXPECT_EQ(tasks[2].started_at.seconds, utc.now().seconds - 41);
  EXPECT_EQ(ctl.running->load(), 3u);
  // The first tick is due at once: each command shows one more line.
  ASSERT_TRUE(eventually([&] {
    auto out = ctl.work->output("mock-bg-dev");
    return out && out->text.find("settings.tsx") != std::string::npos;
  }));
  const auto dev = ctl.work->output("mock-bg-dev")->text;
  EXPECT_TRUE(dev.starts_with("  VITE v6.2.1  ready in 412 ms\n"));
  EXPECT_EQ(dev.find("Composer.tsx"), std::string::npos);

  EXPECT_TRUE(ctl.work->request_stop("mock-bg-watch"));
  ASSERT_TRUE(next_timer_in(250ms));
  clock->advance(250ms);
  ASSERT_TRUE(eventually([&] { return ctl.work->tasks().size() == 2 && ctl.running->load() == 2; }));
  tasks = ctl.work->tasks();
  EXPECT_EQ(tasks[0].id, "mock-bg-dev");
  EXPECT_EQ(tasks[1].id, "mock-bg-logs");

  EXPECT_TRUE(ctl.work->request_stop("mock-bg-logs"));
  ASSERT_TRUE(next_timer_in(250ms));
  clock->advance(250ms);
  ASSERT_TRUE(eventually([&] { return ctl.running->load() == 1; }));

  ctl.steer("how many are left?");
  ASSERT_TRUE(t.wait_count(10));
  EXPECT_TRUE(as<AgentEvent::Steered>(t.at(9)));
  ASSERT_TRUE(next_timer_in(120ms));
  clock->advance(120ms);
  ASSERT_TRUE(t.wait_count(12));
  EXPECT_EQ(text_of(t.at(10)), "Noted. 1 background process is still running.");
  EXPECT_EQ(done_status(t.at(11)), DoneStatus::kCompleted);

  // Later ticks feed the remaining lines of what is still listed.
  clock->advance(1600ms);
  ASSERT_TRUE(eventually([&] {
    auto out = ctl.work->output("mock-bg-dev");
    return out && out->text.find("Composer.tsx") != std::string::npos;
  }));

  ctl.cancel.cancel();
  ASSERT_TRUE(t.wait_end());
  EXPECT_EQ(done_status(t.events().back()), DoneStatus::kInterrupted);
  EXPECT_TRUE(ctl.work->tasks().empty());
  EXPECT_EQ(ctl.running->load(), 0u);
}

TEST_F(MockScenario, BackgroundNotesCountAndEndWhenSteeringCloses) {
  EXPECT_EQ(fixtures::background_noted(0), "Noted. 0 background processes are still running.");
  EXPECT_EQ(fixtures::background_noted(2), "Noted. 2 background processes are still running.");
  env.set(kBackground, "1");
  env.set(kDelayMs, "500");
  Turn t = start(request("hi"), ctl.context());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fire_next(), 500ms);
  ASSERT_TRUE(t.wait_count(9));
  ctl.steer_tx.reset();  // the engine will send no more
  ASSERT_TRUE(t.wait_end());
  EXPECT_EQ(t.count(), 9u);
  EXPECT_TRUE(ctl.work->tasks().empty());
}

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

int read_pid(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.empty() ? -1 : std::stoi(text);
}

TEST_F(MockScenario, LongCommandWritesPidFilesAndCancellationKillsBothChildren) {
  quarn::testing::TempDir pids;
  env.set(kLongTool, "1");
  env.set(kToolSecs, "0");
  env.set(kPidDir, pids.path().string());
  Turn t = start(request("Run a long task!"), ctl.context());
  ASSERT_TRUE(t.wait_count(6));
  auto events = t.events();
  EXPECT_EQ(tool_id(events[0]), "mock-long-bg-1");
  EXPECT_EQ(exec_of(events[0]), "sleep 600 &");
  const int bg = read_pid(pids.path() / "Run-a-long-task-.bg.pid");
  const int fg = read_pid(pids.path() / "Run-a-long-task-.fg.pid");
  EXPECT_EQ(result_output(events[1]), "Command running in background, pid " + std::to_string(bg));
  EXPECT_EQ(tool_id(events[2]), "mock-long-fg-2");
  EXPECT_EQ(exec_of(events[2]), "sleep 0");
  EXPECT_EQ(result_output(events[3]), "");
  EXPECT_EQ(as<AgentEvent::ToolResult>(events[3])->exit_code, 0);
  EXPECT_EQ(text_of(events[4]), "The command finished.");
  EXPECT_EQ(done_status(events[5]), DoneStatus::kCompleted);
  EXPECT_TRUE(alive(bg));
  EXPECT_GT(fg, 0);
  auto tasks = ctl.work->tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "mock-long-bg");
  EXPECT_EQ(tasks[0].command, "sleep 600");
  EXPECT_EQ(tasks[0].started_at, utc.now());
  EXPECT_EQ(ctl.running->load(), 1u);

  ctl.cancel.cancel();
  ASSERT_TRUE(t.wait_end());
  EXPECT_EQ(done_status(t.events().back()), DoneStatus::kInterrupted);
  EXPECT_FALSE(alive(bg));
  EXPECT_FALSE(alive(fg));
  EXPECT_TRUE(ctl.work->tasks().empty());
  EXPECT_EQ(ctl.running->load(), 0u);
}

TEST_F(MockScenario, LongCommandAnswersStopsAndSteeringAcrossTurns) {
  quarn::testing::TempDir pids;
  env.set(kLongTool, "1");
  env.set(kToolSecs, "30");
  env.set(kPidDir, pids.path().string());
  Turn t = start(request(""), ctl.context());
  ASSERT_TRUE(t.wait_count(3));
  EXPECT_EQ(exec_of(t.at(2)), "sleep 30");
  const auto bg_file = pids.path() / ".bg.pid";
  const auto fg_file = pids.path() / ".fg.pid";
  ASSERT_TRUE(eventually([&] { return alive(read_pid(fg_file)); }));
  const int bg = read_pid(bg_file);
  int fg = read_pid(fg_file);

  // Stop-turn kills the foreground child; the queued message goes unanswered.
  ctl.steer("queued, then dropped");
  ASSERT_TRUE(eventually([&] { return ctl.steer_taken(); }));
  ctl.stop_turn->notify_one();
  ASSERT_TRUE(t.wait_count(5));
  EXPECT_EQ(result_output(t.at(3)), "Interrupted");
  EXPECT_TRUE(as<AgentEvent::ToolResult>(t.at(3))->is_error);
  EXPECT_FALSE(as<AgentEvent::ToolResult>(t.at(3))->exit_code);
  EXPECT_EQ(done_status(t.at(4)), DoneStatus::kInterrupted);
  EXPECT_FALSE(alive(fg));
  EXPECT_TRUE(alive(bg));

  // Idle: a message without "long" is heard and ends its turn.
  ctl.steer("Long");
  ASSERT_TRUE(t.wait_count(8));
  EXPECT_TRUE(as<AgentEvent::Steered>(t.at(5)));
  EXPECT_EQ(text_of(t.at(6)), "Heard: Long\n\n");
  EXPECT_EQ(done_status(t.at(7)), DoneStatus::kCompleted);
  ctl.steer("look", {"/tmp/a.PNG", "notes.txt"});
  ASSERT_TRUE(t.wait_count(11));
  EXPECT_EQ(text_of(t.at(9)), "Heard: look\n\n[attachments: 2 (1 image): a.PNG, notes.txt]\n\n");

  // "long" starts a new foreground command; a message sent meanwhile is
  // answered after it ends.
  ctl.steer("again, but long");
  ASSERT_TRUE(t.wait_count(14));
  EXPECT_EQ(text_of(t.at(12)), "Heard: again, but long\n\n");
  EXPECT_EQ(tool_id(t.at(13)), "mock-long-fg-3");
  ASSERT_TRUE(eventually([&] { return read_pid(fg_file) != fg && alive(read_pid(fg_file)); }));
  fg = read_pid(fg_file);
  ctl.steer("while it runs");
  ASSERT_TRUE(eventually([&] { return ctl.steer_taken(); }));
  ::kill(fg, SIGKILL);
  ASSERT_TRUE(t.wait_count(19));
  EXPECT_EQ(tool_id(t.at(14)), "mock-long-fg-3");
  EXPECT_EQ(as<AgentEvent::ToolResult>(t.at(14))->exit_code, 0);
  EXPECT_TRUE(as<AgentEvent::Steered>(t.at(15)));
  EXPECT_EQ(text_of(t.at(16)), "Heard: while it runs\n\n");
  EXPECT_EQ(text_of(t.at(17)), "The command finished.");
  EXPECT_EQ(done_status(t.at(18)), DoneStatus::kCompleted);

  // Cancelled while a foreground command runs: no result, both children gone.
  ctl.steer("one more long one");
  ASSERT_TRUE(t.wait_count(22));
  EXPECT_EQ(tool_id(t.at(21)), "mock-long-fg-4");
  ASSERT_TRUE(eventually([&] { return read_pid(fg_file) != fg && alive(read_pid(fg_file)); }));
  fg = read_pid(fg_file);
  ctl.cancel.cancel();
  ASSERT_TRUE(t.wait_end());
  ASSERT_EQ(t.count(), 23u);
  EXPECT_EQ(done_status(t.at(22)), DoneStatus::kInterrupted);
  EXPECT_FALSE(alive(fg));
  EXPECT_FALSE(alive(bg));
}

TEST_F(MockScenario, LongCommandWithoutSleepProgram) {
  quarn::testing::TempDir pids;
  env.set(kLongTool, "1");
  env.set(kPidDir, pids.path().string());
  MockHarness broken(builtin_script(), MockOptions{env.lookup(), &utc, "/nonexistent/sleep"});
  auto c = std::make_shared<Collected>();
  rt::spawn(runtime.handle(), collect(broken, request("x"), ctl.context(), c, SIZE_MAX, false));
  Turn t(c);
  ASSERT_TRUE(t.wait_count(4));
  EXPECT_EQ(result_output(t.at(1)), "Command running in background, pid 0");
  EXPECT_EQ(exec_of(t.at(2)), "sleep 120");
  EXPECT_EQ(done_status(t.at(3)), DoneStatus::kErrored);
  EXPECT_FALSE(std::filesystem::exists(pids.path() / "x.bg.pid"));
  EXPECT_EQ(ctl.work->tasks().size(), 1u);
  ctl.cancel.cancel();
  ASSERT_TRUE(t.wait_end());
  EXPECT_EQ(done_status(t.events().back()), DoneStatus::kInterrupted);
}

TEST(MockLongCommandTexts, LabelsAndHeardTexts) {
  EXPECT_EQ(run_label("Run a long task!"), "Run-a-long-task-");
  EXPECT_EQ(run_label(""), "");
  EXPECT_EQ(run_label("héllo ../x"), "h-llo----x");
  EXPECT_EQ(run_label(std::string(50, 'a')), std::string(40, 'a'));
  EXPECT_EQ(run_label("ééééééééééééééééééééééééééééééééééééééééé"), std::string(40, '-'));
  EXPECT_EQ(heard_text("hi", {}), "Heard: hi\n\n");
  EXPECT_EQ(heard_text("x", {"C:\\shots\\b.webp", "/tmp/c.JPEG", "plain"}),
            "Heard: x\n\n[attachments: 3 (2 images): b.webp, c.JPEG, plain]\n\n");
  EXPECT_EQ(heard_text("x", {"notes.txt"}), "Heard: x\n\n[attachments: 1 (0 images): notes.txt]\n\n");
  EXPECT_TRUE(approves({{"q", {"No", "yEs"}}}, "q"));
  EXPECT_FALSE(approves({{"q", {"Yes!"}}, {"r", {"Yes"}}}, "q"));
}

TEST_F(MockScenario, FanoutReportsEveryScoutAndOneFails) {
  env.set(kDelayMs, "10");
  Turn t = start(request("/fanout 7"));
  ASSERT_TRUE(t.wait_count(1));
  EXPECT_EQ(text_of(t.at(0)), "\n### Fan-out\n\nSending 7 scouts across the workspace.\n\n");
  for (std::size_t i = 1; i < 22; ++i) {
    EXPECT_EQ(fire_next(), 40ms);
    ASSERT_TRUE(t.wait_count(i + 1));
  }
  EXPECT_EQ(fire_next(), 40ms);
  EXPECT_EQ(fire_next(), 10ms);
  ASSERT_TRUE(t.wait_count(25));
  ASSERT_TRUE(drive_to_end(t));
  const auto events = t.events();
  ASSERT_EQ(events.size(), 1u + 21 + 21 + 2);
  auto* first = as<AgentEvent::ToolCall>(events[1]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(json::to_string(first->call),
            R"({"kind":"unknown","name":"Agent: Audit the fold path","input":{"description":"Audit the fold path",)"
            R"("prompt":"Audit the fold path and report anything that breaks its invariants."}})");
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& summary = events[22 + 3 * i];
    const auto* result = as<AgentEvent::ToolResult>(events[23 + 3 * i]);
    const auto* done = as<AgentEvent::Subagent>(events[24 + 3 * i]);
    ASSERT_TRUE(result && done && as<AgentEvent::Subagent>(summary));
    EXPECT_EQ(result->id, "mock-fanout-" + std::to_string(i));
    EXPECT_EQ(result->is_error, i == 6);
    EXPECT_FALSE(result->output);
    EXPECT_EQ(done_status(*done->event), i == 6 ? DoneStatus::kErrored : DoneStatus::kCompleted);
  }
  EXPECT_EQ(text_of(events[43]), "All 7 scouts reported back.");
  EXPECT_EQ(done_status(events[44]), DoneStatus::kCompleted);
  EXPECT_EQ(fixtures::scout_description(2), "Profile the fold path");
  EXPECT_EQ(fixtures::scout_description(5), "Audit the commit cadence");
  EXPECT_EQ(fixtures::scout_description(40), fixtures::scout_description(0));
}

TEST_F(MockScenario, FanoutDefaultsAndStopsAtTheNextSendOnceDropped) {
  Turn one = start(request("/fanout 1"));
  ASSERT_TRUE(one.wait_count(1));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fire_next(), 40ms);
  EXPECT_EQ(fire_next(), 2500ms);
  ASSERT_TRUE(one.wait_end());
  ASSERT_EQ(one.count(), 9u);
  EXPECT_EQ(text_of(one.at(7)), "All 1 scouts reported back.");

  Turn dropped = start(request("/fanout 500"), {}, 1);
  ASSERT_TRUE(dropped.wait_end());
  EXPECT_EQ(text_of(dropped.at(0)), "\n### Fan-out\n\nSending 200 scouts across the workspace.\n\n");
  // The fan-out waits 40 ms after its first event; its next send finds no reader.
  ASSERT_TRUE(clock->wait_armed(1));
  clock->advance_to_next();
  EXPECT_TRUE(eventually([&] { return runtime.live_tasks() == 0; }));
  EXPECT_EQ(clock->armed(), 0u);
}

}  // namespace
}  // namespace quarn::mock
