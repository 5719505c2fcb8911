// Models, skills and commands: the parsers as tables, the exchanges against the fake `codex`.
#include <gtest/gtest.h>

#include <signal.h>

#include "adapters/codex/codex_harness.h"
#include "adapters/codex/discovery.h"
#include "base/testing/captured_log.h"
#include "clock_util.h"
#include "fake_codex_util.h"
#include "harness/child_env.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "runtime_util.h"
#include "test_util.h"

namespace quarn::codex {
namespace {

using boost::asio::awaitable;
using test::J;
using enum proto::ReasoningLevel;

std::vector<std::string> ids_of(const std::vector<proto::Model>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

TEST(CodexModelPage, EntriesBecomeModels) {
  struct Case {
    std::string entry;
    std::optional<std::string> label;  // none: skipped
    std::optional<std::string> description;
    std::vector<proto::ReasoningLevel> levels;
    std::vector<std::pair<std::string, std::string>> tiers;  // choices; empty: no option
    std::string default_tier;
  };
  const Case cases[] = {
      {R"({"model":" m1 ","displayName":" M One ","description":" d "})", "M One", "d", {}, {}, ""},
      {R"({"model":"   ","id":"x"})", std::nullopt, std::nullopt, {}, {}, ""},
      {R"({"id":"x","hidden":true})", std::nullopt, std::nullopt, {}, {}, ""},
      {R"({"id":"x","displayName":"  "})", "x", std::nullopt, {}, {}, ""},
      {R"({"id":"x","upgrade":"gpt-5.5"})", "x", "(upgrade: gpt-5.5)", {}, {}, ""},
      {R"({"id":"x","description":"Fast frontier model","upgrade":"gpt-5.5"})", "x",
       "Fast frontier model (upgrade: gpt-5.5)", {}, {}, ""},
      {R"({"id":"x","supportedReasoningEfforts":["high",{"reasoningEffort":"low"},"High","high"]})", "x", std::nullopt,
       {kHigh, kLow, kHigh}, {}, ""},
      {R"({"id":"x","serviceTiers":[{"id":"priority"}],"defaultServiceTier":"priority"})", "x", std::nullopt, {},
       {{"default", "Standard"}, {"fast", "Fast"}}, "fast"},
      {R"({"id":"x","serviceTiers":[{"id":"default","name":"Other"},{"id":"flex","name":"Cheap"}],"additionalSpeedTiers":["ultrafast","flex"],"defaultServiceTier":"gone"})",
       "x", std::nullopt, {}, {{"default", "Standard"}, {"flex", "Cheap"}, {"ultrafast", "Ultra Fast"}}, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto page = parse_model_list_page(J(R"({"data":[)" + c.entry + "]}"));
    if (!c.label) {
      EXPECT_TRUE(page.models.empty());
      continue;
    }
    ASSERT_EQ(page.models.size(), 1u);
    const auto& m = page.models[0].first;
    EXPECT_EQ(m.label, *c.label);
    EXPECT_EQ(m.description, c.description);
    EXPECT_EQ(m.reasoning_levels, c.levels);
    EXPECT_FALSE(m.is_default);
    if (c.tiers.empty()) {
      EXPECT_TRUE(m.options.empty());
      continue;
    }
    ASSERT_EQ(m.options.size(), 1u);
    std::vector<std::pair<std::string, std::string>> choices;
    for (const auto& ch : m.options[0].choices) choices.emplace_back(ch.id, ch.label);
    EXPECT_EQ(choices, c.tiers);
    EXPECT_EQ(m.options[0].default_choice, c.default_tier);
  }
  EXPECT_EQ(parse_model_list_page(J(R"({"data":[],"nextCursor":""})")).next_cursor, "");
  EXPECT_EQ(parse_model_list_page(J(R"({"nextCursor":7})")).next_cursor, std::nullopt);
  EXPECT_TRUE(legacy_model_page(J(R"({"data":[{"id":"a"}]})")));
  EXPECT_FALSE(legacy_model_page(J(R"({"data":[{"id":"a","hidden":false}]})")));
  EXPECT_FALSE(legacy_model_page(J(R"({"data":[]})")));
}

TEST(CodexModelPage, PagerDropsRepeatsAndPutsTheFirstDefaultFirst) {
  ModelPager pager;
  EXPECT_EQ(pager.add(parse_model_list_page(J(R"({"data":[{"id":"a"},{"id":"b","isDefault":true}],"nextCursor":"c1"})"))),
            "c1");
  EXPECT_EQ(pager.add(parse_model_list_page(J(R"({"data":[{"id":"b"},{"id":"c","isDefault":true}],"nextCursor":"c1"})"))),
            std::nullopt);  // a cursor seen before ends the paging
  EXPECT_EQ(ids_of(pager.finish()), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(CodexModelPage, BuiltInListAndLabels) {
  const auto models = builtin_models();
  ASSERT_EQ(models.size(), 9u);
  EXPECT_EQ(models[0].id, "gpt-6-astra");
  EXPECT_EQ(models[0].reasoning_levels, (std::vector<proto::ReasoningLevel>{kLow, kMedium, kHigh, kXhigh, kMax, kUltra}));
  EXPECT_EQ(models[3].reasoning_levels, (std::vector<proto::ReasoningLevel>{kLow, kMedium, kHigh, kXhigh, kMax}));
  EXPECT_TRUE(models[4].options.empty());
  EXPECT_EQ(models[8].id, "gpt-5.3-codex-spark");
  EXPECT_EQ(models[8].options, (std::vector<proto::ModelOption>{builtin_service_tier_option()}));
  for (auto [id, label] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"fast", "Fast"}, {"priority", "Fast"}, {"flex", "Flex"}, {"ultrafast", "Ultra Fast"}, {"odd", "odd"}})
    EXPECT_EQ(service_tier_label(id), label);
}

TEST(CodexSkills, EntriesBecomeSkillsOnce) {
  const auto data = J(R"([
    {"skills":[{"name":"lint","path":"/a/lint/SKILL.md","interface":{"shortDescription":"Lint it"},"description":"long"},
               {"name":"fmt","path":"/a/fmt/SKILL.md","interface":{"shortDescription":7},"description":"Format","enabled":"false"}]},
    "not an entry",
    {"skills":{"name":"x"}},
    {"skills":[{"name":"lint","path":"/a/lint/SKILL.md"},
               {"name":"lint","path":"/b/lint/SKILL.md","enabled":false},
               {"name":"two words","path":"/c"},
               {"name":"tab","path":"/c\td"},
               {"name":"c1","path":"/c\u0085d"},
               {"name":"nopath"}]}
  ])");
  const auto skills = skill_records(data);
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0].name, "lint");
  EXPECT_EQ(skills[0].description, "Lint it");
  EXPECT_EQ(skills[1].description, "Format");
  EXPECT_TRUE(skills[1].user_invocable);  // "false" as a string is no boolean
  EXPECT_EQ(skills[2].path, "/b/lint/SKILL.md");
  EXPECT_FALSE(skills[2].user_invocable);
  EXPECT_EQ(skills[2].command, std::nullopt);
  EXPECT_TRUE(skill_records(J("{}")).empty());

  EXPECT_EQ(test::W(skills_list_params("/w")), R"({"cwds":["/w"],"forceReload":true})");
  EXPECT_EQ(test::W(skills_list_params(std::nullopt)), "{}");
  const auto commands = codex_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].name, "compact");
  EXPECT_EQ(commands[0].input_hint, std::nullopt);
  EXPECT_EQ(commands[1].input_hint, "optional instructions");
}

class CodexDiscoveryTest : public test::RuntimeTest {
 protected:
  std::shared_ptr<CodexHarness> codex = std::make_shared<CodexHarness>();
};

TEST_F(CodexDiscoveryTest, ModelListIsPagedFilteredAndOrdered) {
  FakeCodex fake("0.146.0", R"(reply model/list#1 {"data":[{"id":"a","hidden":false},{"id":"h","hidden":true},{"id":"b","hidden":false,"isDefault":true,"serviceTiers":[{"id":"priority"}]}],"nextCursor":"p2"}
reply model/list#2 {"data":[{"id":"b","hidden":false},{"id":"c","hidden":false}]}
)");
  auto models = run(codex->models());
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(ids_of(*models), (std::vector<std::string>{"b", "a", "c"}));
  ASSERT_EQ((*models)[0].options.size(), 1u);
  EXPECT_EQ((*models)[0].options[0].choices[1].label, "Fast");
  const auto record = fake.record();
  EXPECT_NE(record.find(R"("method":"model/list","params":{"limit":20,"includeHidden":false})"), std::string::npos);
  EXPECT_NE(record.find(R"("method":"model/list","params":{"limit":20,"includeHidden":false,"cursor":"p2"})"),
            std::string::npos);
  // No opt-out list on a discovery handshake.
  EXPECT_EQ(count_of(record, "optOutNotificationMethods"), 0u);
}

TEST_F(CodexDiscoveryTest, SkillsAreListedForTheFolder) {
  FakeCodex fake("0.146.0", R"(reply skills/list {"data":[{"skills":[{"name":"lint","path":"/a/SKILL.md"}]},{"skills":[{"name":"lint","path":"/a/SKILL.md"}]}]})");
  auto skills = run(codex->skills(fake.dir()));
  ASSERT_TRUE(skills) << skills.error().message();
  ASSERT_TRUE(*skills);
  EXPECT_EQ((*skills)->size(), 1u);
  EXPECT_NE(fake.record().find(R"("method":"skills/list","params":{"cwds":[")" + fake.work() + R"("],"forceReload":true})"),
            std::string::npos);
  auto without = run(codex->skills({}));
  ASSERT_TRUE(without);
  EXPECT_NE(fake.record().find(R"("method":"skills/list","params":{})"), std::string::npos);
  auto missing = run(codex->skills(fake.dir() / "gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "io: working directory " + fake.work() + "/gone does not exist");
}

class CodexDiscoveryClockTest : public test::ClockTest {};

TEST_F(CodexDiscoveryClockTest, AllHiddenIsAnEmptyCatalog) {
  FakeCodex fake("0.146.0", R"(reply model/list {"data":[{"id":"h","hidden":true}]})");
  // Time moves only while no started app server waits to read its listing.
  auto gate = [&] { return fake.starts() > 0 && count_of(fake.record(), "model/list") == fake.starts(); };
  auto found = drive(codex->discover_models(), std::chrono::milliseconds(5), gate);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "Codex returned an empty model catalog");
  EXPECT_EQ(fake.starts(), 3u);  // retried: the list may fill later
}

TEST_F(CodexDiscoveryClockTest, SilentCodexGivesTheBuiltInModels) {
  FakeCodex fake("0.146.0", "silent model/list\n");
  testing::CapturedLog log("quarn_harness::codex");
  auto gate = [&] { return fake.starts() > 0 && count_of(fake.record(), "model/list") == fake.starts(); };
  auto models = drive(codex->models(), std::chrono::milliseconds(250), gate);
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(ids_of(*models), ids_of(builtin_models()));
  auto failed = log.with("Model discovery failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("Harness model discovery timed out"), std::string::npos) << failed[0];
  // The catalog's 20 s ended the discovery before a third attempt.
  EXPECT_LE(fake.starts(), 2u);
  EXPECT_GE(elapsed(), 20.0);
}

TEST_F(CodexDiscoveryClockTest, SilentSkillListingTimesOutAndStopsTheChild) {
  FakeCodex fake("0.146.0", "silent skills/list\n");
  auto gate = [&] { return fake.starts() > 0 && count_of(fake.record(), "skills/list") == fake.starts(); };
  auto skills = drive(codex->skills(fake.dir()), std::chrono::milliseconds(500), gate);
  ASSERT_FALSE(skills);
  EXPECT_EQ(skills.error().message(), "harness protocol error: command discovery timed out");
  EXPECT_EQ(fake.starts(), 1u);
  EXPECT_EQ(count_of(fake.record(), "skills/list"), 1u);
  // The child was stopped and reaped.
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_NE(::kill(fake.pids()[0], 0), 0);
}

}  // namespace
}  // namespace quarn::codex
