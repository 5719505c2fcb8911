// The harness interface's defaults, through an adapter that writes only the
// operations without one.

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <mutex>

#include "base/json/parse.h"
#include "harness/harness.h"
#include "harness_test_util.h"

namespace quarn::harness {
namespace {

using boost::asio::awaitable;
using proto::RunRequest;

class MinimalHarness : public Harness {
 public:
  explicit MinimalHarness(proto::HarnessId id = proto::HarnessId::Kind::Codex) : id_(id) {}

  proto::HarnessId id() const override { return id_; }
  std::string display_name() const override { return "Minimal"; }
  bool reconfigures_in_place(const RunRequest&, const RunRequest&) const override { return false; }
  std::span<const proto::AccessMode> access_modes() const override { return kModes; }
  Async<std::vector<proto::Model>> models() const override {
    record("models");
    if (fail_models) co_return std::unexpected(HarnessError::other("no models today"));
    proto::Model m;
    m.id = "m1";
    m.label = "M1";
    co_return std::vector<proto::Model>{m};
  }
  Async<EventStream> run(RunRequest request, RunContext) const override {
    record("run " + request.prompt);
    if (fail_run) co_return std::unexpected(HarnessError::protocol("run failed"));
    auto [tx, rx] = rt::unbounded<EventItem>();
    tx.send(proto::AgentEvent{proto::AgentEvent::TextDelta{"hi"}});
    co_return std::move(rx);
  }

  void record(std::string step) const {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }

  bool fail_models = false;
  bool fail_run = false;

 private:
  static constexpr proto::AccessMode kModes[] = {proto::AccessMode::kFullAccess};
  proto::HarnessId id_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> steps_;
};

// Records the order of the warm-start steps.
class WarmHarness final : public MinimalHarness {
 public:
  awaitable<void> discard_warm(std::string key) const override {
    record("discard_warm " + key);
    co_return;
  }
};

class HarnessTest : public testing::RuntimeTest {};

TEST_F(HarnessTest, DefaultsOfAnAdapterWithOnlyTheRequiredOperations) {
  MinimalHarness h;
  EXPECT_TRUE(h.supports_steering());
  EXPECT_EQ(h.steering_mode(), proto::SteeringMode::kStepBoundary);
  EXPECT_TRUE(h.reasoning_levels().empty());
  EXPECT_TRUE(h.installed());
  EXPECT_FALSE(h.executable_path().has_value());
  EXPECT_TRUE(h.skips_turn_quiesce());
  EXPECT_TRUE(h.skips_user_turn_quiesce());
  EXPECT_FALSE(h.waits_on_background());
  EXPECT_FALSE(h.stops_when_idle());
  EXPECT_TRUE(h.configured_mcp_servers(RunRequest{}).empty());
  EXPECT_TRUE(h.stops_turn_in_place());
  EXPECT_FALSE(h.steer_stops_tool());
  EXPECT_FALSE(h.supports_plan());
  EXPECT_FALSE(h.supports_warm_start());
  EXPECT_TRUE(h.fallback_models().empty());
  auto ctx = h.model_context();
  ASSERT_TRUE(ctx.has_value());
  EXPECT_FALSE(ctx->has_value());

  auto commands = run(h.commands());
  ASSERT_TRUE(commands.has_value());
  EXPECT_TRUE(commands->empty());

  const HarnessInfo info = info_of(h);
  EXPECT_EQ(info.id, proto::HarnessId(proto::HarnessId::Kind::Codex));
  EXPECT_EQ(info.name, "Minimal");
  EXPECT_FALSE(info.can_install);
  EXPECT_FALSE(info.enabled.has_value());
  EXPECT_FALSE(info.icon.has_value());
  EXPECT_EQ(info.access_modes, (std::vector<proto::AccessMode>{proto::AccessMode::kFullAccess}));
}

TEST_F(HarnessTest, DefaultSameRuntimeComparesTheRuntimeFieldsOnly) {
  MinimalHarness h;
  RunRequest base;
  base.prompt = "one";
  base.model = "gpt";
  base.reasoning = proto::ReasoningLevel::kHigh;
  base.model_options = json::parse_value(R"({"fast":true,"unset":null})")->as_object();
  base.cwd = "/w";
  base.access = proto::AccessMode::kAuto;

  RunRequest prompts = base;
  prompts.prompt = "two";
  prompts.attachments = {"a.png"};
  prompts.model_options = json::parse_value(R"({"fast":"true"})")->as_object();
  EXPECT_TRUE(h.same_runtime(base, prompts));

  std::vector<std::pair<const char*, RunRequest>> differing;
  auto vary = [&](const char* name, auto change) {
    RunRequest r = base;
    change(r);
    differing.emplace_back(name, std::move(r));
  };
  vary("model absent", [](RunRequest& r) { r.model.reset(); });
  vary("reasoning", [](RunRequest& r) { r.reasoning = proto::ReasoningLevel::kLow; });
  vary("options", [](RunRequest& r) { r.model_options = json::parse_value(R"({"fast":false})")->as_object(); });
  vary("cwd", [](RunRequest& r) { r.cwd = "/other"; });
  vary("access", [](RunRequest& r) { r.access = proto::AccessMode::kSupervised; });
  vary("plan", [](RunRequest& r) { r.plan = true; });
  for (const auto& [name, r] : differing) {
    EXPECT_FALSE(h.same_runtime(base, r)) << name;
    EXPECT_FALSE(h.same_runtime(r, base)) << name;
  }
}

TEST_F(HarnessTest, DefaultCatalogAndCommandsPassThrough) {
  auto h = std::make_shared<MinimalHarness>();
  for (bool refresh : {true, false}) {
    auto cat = run(h->model_catalog(refresh));
    ASSERT_TRUE(cat.has_value());
    EXPECT_EQ(cat->source, "live");
    ASSERT_EQ(cat->models.size(), 1u);
    EXPECT_EQ(cat->models[0].id, "m1");
  }
  EXPECT_EQ(h->steps(), (std::vector<std::string>{"models", "models"}));
  h->fail_models = true;
  auto failed = run(h->model_catalog(false));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), HarnessError::other("no models today"));

  auto cmds = run(h->commands_for("/anywhere"));
  ASSERT_TRUE(cmds.has_value());
  EXPECT_TRUE(cmds->empty());
}

TEST_F(HarnessTest, FailingDefaultsAnswerWithTheirProtocolTexts) {
  auto h = std::make_shared<MinimalHarness>();
  auto title = run(h->run_title(RunRequest{}, RunContext{}));
  ASSERT_FALSE(title.has_value());
  EXPECT_EQ(title.error().message(), "harness protocol error: title generation is not supported by this harness");
  auto prewarm = run(h->prewarm("k", RunRequest{}));
  ASSERT_FALSE(prewarm.has_value());
  EXPECT_EQ(prewarm.error().message(), "harness protocol error: warm start unsupported");

  // The context's handles are let go of before the answer comes.
  RunContext ctx;
  ctx.flag = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> flag = ctx.flag;
  auto idle = run(h->start_idle(RunRequest{}, std::move(ctx)));
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().message(), "harness protocol error: idle runtime unsupported");
  EXPECT_TRUE(flag.expired());
}

TEST_F(HarnessTest, DefaultRunWarmDiscardsFirstThenRuns) {
  auto h = std::make_shared<WarmHarness>();
  RunRequest req;
  req.prompt = "go";
  auto stream = run(h->run_warm("k1", req, RunContext{}));
  ASSERT_TRUE(stream.has_value());
  auto item = stream->try_recv();
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ(**item, proto::AgentEvent{proto::AgentEvent::TextDelta{"hi"}});
  EXPECT_EQ(h->steps(), (std::vector<std::string>{"discard_warm k1", "run go"}));

  h->fail_run = true;
  auto failed = run(h->run_warm("k1", req, RunContext{}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "harness protocol error: run failed");
}

TEST_F(HarnessTest, TheMockAgentOffersNoSkillsByDefault) {
  // A project whose command folder holds one skill that any scan finds.
  const auto dir = std::filesystem::temp_directory_path() / ("quarn-skills-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / ".git");
  std::filesystem::create_directories(dir / ".claude" / "commands");
  { std::ofstream(dir / ".claude" / "commands" / "review.md") << "Review the change.\n"; }
  auto mock = std::make_shared<MinimalHarness>(proto::HarnessId::Kind::Mock);
  auto mock_skills = run(mock->skills(dir));
  auto claude = std::make_shared<MinimalHarness>(proto::HarnessId::Kind::ClaudeCode);
  auto claude_skills = run(claude->skills(dir));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(mock_skills.has_value());
  EXPECT_FALSE(mock_skills->has_value()) << "the mock agent never scans";
  ASSERT_TRUE(claude_skills.has_value());
  ASSERT_TRUE(claude_skills->has_value());
  const auto& found = **claude_skills;
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const auto& s) { return s.name == "review"; }));
}

}  // namespace
}  // namespace quarn::harness
