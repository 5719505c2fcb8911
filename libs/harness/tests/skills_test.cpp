#include "harness/skills.h"

#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "harness_test_util.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::harness::skills {
namespace {

namespace fs = std::filesystem;
using Kind = proto::HarnessId::Kind;
using testing::TempDir;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

EnvFn no_env() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

std::vector<std::string> names(const std::vector<proto::Skill>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

TEST(Skills, ClaudeCodeFoldersCommandsAndPlugins) {
  TempDir t;
  const fs::path home = t.path() / "home";
  put(home / ".claude/skills/deploy/SKILL.md", "Deploy things.\n");
  put(home / ".claude/skills/notes.md", "loose file\n");
  put(home / ".claude/commands/git/commit.md", "---\ndescription: '  Commit  '\n---\nbody\n");
  put(home / ".claude/skills/bad/SKILL.md", "---\nname: has blank\n---\n");
  put(home / ".claude/skills/colon/SKILL.md", "---\nname: a:b\nuser-invocable: false\n---\n");
  put(home / ".claude/skills/open/SKILL.md", "---\nname: never closed\n");
  put(home / ".claude/skills/twodocs/SKILL.md", "---\nname: x\n...\n--- \n");
  put(home / ".claude/skills/twoyaml/SKILL.md", "---\na: 1\n---\n");
  put(home / ".claude/skills/big/SKILL.md", std::string(kMaxSkillBytes + 1, 'x'));
  put(home / ".claude/skills/exact/SKILL.md", std::string(kMaxSkillBytes, 'x'));
  const fs::path plugin = t.path() / "plugin";
  put(plugin / "skills/x/SKILL.md", "x\n");
  put(plugin / "commands/y.md", "y\n");
  const fs::path other = t.path() / "other-plugin";
  put(other / "skills/z/SKILL.md", "z\n");
  put(home / ".claude/plugins/installed_plugins.json",
      "{\"plugins\":{\"review@mkt\":[{\"installPath\":\"" + plugin.string() + "\"}],\"other\":[{\"projectPath\":\"/" +
          "elsewhere\",\"installPath\":\"" + other.string() + "\"}, 3]}}");

  auto r = discover_at(Kind::ClaudeCode, std::nullopt, home, no_env());
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"a:b", "deploy", "exact", "git:commit", "review:x", "review:y",
                                                 "twoyaml", "x"}));
  const auto& deploy = (*r)[1];
  EXPECT_EQ(deploy.path, (home / ".claude/skills/deploy/SKILL.md").string());
  EXPECT_EQ(deploy.description, "");
  EXPECT_TRUE(deploy.user_invocable);
  EXPECT_FALSE((*r)[0].user_invocable);
  EXPECT_EQ((*r)[3].description, "Commit");

  EXPECT_TRUE(discover_at(Kind::Mock, home, home, no_env())->empty());
}

TEST(Skills, TwoYamlDocumentsDropTheSkill) {
  TempDir t;
  const fs::path home = t.path() / "home";
  put(home / ".agents/skills/one/SKILL.md", "---\nname: one\n---\n");
  put(home / ".agents/skills/two/SKILL.md", "---\nname: two\n---\nname: again\n---\n");  // closes at the first
  put(home / ".agents/skills/three/SKILL.md", "---\nname: three\n--- more\n---\n");
  put(home / ".agents/skills/empty/SKILL.md", "---\n---\n");
  auto r = discover_at(Kind::Codex, std::nullopt, home, no_env());
  ASSERT_TRUE(r);
  // "three" holds two YAML documents; "empty" holds none.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"one", "two"}));
}

TEST(Skills, ProjectFoldersStopAtTheRepositoryRoot) {
  TempDir t;
  const fs::path home = t.path() / "home";
  const fs::path outside = t.path() / "work";
  const fs::path repo = outside / "repo";
  const fs::path cwd = repo / "sub";
  fs::create_directories(repo / ".git");
  fs::create_directories(cwd);
  put(outside / ".agents/skills/above/SKILL.md", "");
  put(repo / ".agents/skills/same/SKILL.md", "---\ndescription: repo\n---\n");
  put(cwd / ".agents/skills/same/SKILL.md", "---\ndescription: cwd\n---\n");
  put(home / ".agents/skills/same/SKILL.md", "---\ndescription: home\n---\n");
  put(cwd / ".agents/skills/a/SKILL.md", "---\nname: dup\n---\n");
  put(cwd / ".agents/skills/b/SKILL.md", "---\nname: dup\n---\n");
  fs::create_directory_symlink(cwd / ".agents/skills", cwd / ".agents/skills/a/loop");

  auto r = discover_at(Kind::Codex, cwd, home, no_env());
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"dup", "same"}));
  EXPECT_EQ((*r)[0].path, (cwd / ".agents/skills/a/SKILL.md").string());
  EXPECT_EQ((*r)[1].description, "cwd");
}

TEST(Skills, PiLooseFilesOnlyAtTheTop) {
  TempDir t;
  const fs::path home = t.path() / "home";
  put(home / ".pi/agent/skills/review.md", "");
  put(home / ".pi/agent/skills/deeper/other.md", "");
  put(home / ".pi/agent/skills/sub/SKILL.md", "");
  auto r = discover_at(Kind::Pi, std::nullopt, home, no_env());
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"review", "sub"}));
}

proto::SlashCommand cmd(std::string name, std::string description = {}) {
  return proto::SlashCommand{std::move(name), std::move(description), std::nullopt};
}

TEST(SkillLinks, PiCommandsAndAgentsSkillsFolders) {
  std::vector<proto::Skill> list;
  link_skill_commands(Kind::Pi, list, {cmd("skill:review", "Review it"), cmd("skill:"), cmd("review"), cmd("skill:a b")});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "review");
  EXPECT_EQ(list[0].path, "harness-skill:pi:review");
  EXPECT_EQ(list[0].description, "Review it");
  EXPECT_TRUE(list[0].user_invocable);
  EXPECT_EQ(list[0].command, (proto::SkillCommand{"skill:review", Kind::Pi}));

  const proto::HarnessId agent = Kind::Antigravity;
  std::vector<proto::Skill> found{{"a", "/p/.agents/skills/a/SKILL.md", "", true, std::nullopt},
                                  {"b", "/p/.claude/skills/b/SKILL.md", "", true, std::nullopt}};
  link_skill_commands(agent, found, {cmd("a"), cmd("b"), cmd("c")});
  EXPECT_FALSE(found[0].command);
  EXPECT_EQ(found[1].command, (proto::SkillCommand{"b", agent}));
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(in_agents_skills("/x/.agents/skills/deep/SKILL.md"));
  EXPECT_FALSE(in_agents_skills("/x/agents/skills/SKILL.md"));
}

TEST(SkillLinks, ConcurrentCommandRequestsLoadOnce) {
  // Time stands still until the test moves it: calls made together share a load.
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock}};
  CommandCache cache;
  auto loads = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<rt::Notify>();
  CommandLoader loader = [loads, gate]() -> boost::asio::awaitable<CommandsResult> {
    if (++*loads == 1) co_await gate->notified();
    co_return std::vector<proto::SlashCommand>{cmd("b")};
  };
  TempDir t;
  auto first = rt::spawn(runtime.handle(), acp_skills(Kind::Antigravity, t.path(), cache, loader));
  while (loads->load() == 0) std::this_thread::yield();
  auto second = rt::spawn(runtime.handle(), acp_skills(Kind::Antigravity, t.path(), cache, loader));
  gate->notify_one();
  ASSERT_TRUE(first.wait() && second.wait());
  EXPECT_EQ(loads->load(), 1);
  clock->advance(std::chrono::milliseconds(1));
  auto third = rt::block_on(runtime.handle(), acp_skills(Kind::Antigravity, t.path(), cache, loader));
  ASSERT_TRUE(third);
  EXPECT_EQ(loads->load(), 2);

  // A failing command listing fails Pi's list.
  CommandLoader failing = []() -> boost::asio::awaitable<CommandsResult> {
    co_return std::unexpected(HarnessError::protocol("pi exited"));
  };
  auto pi = rt::block_on(runtime.handle(), pi_skills(t.path(), failing));
  ASSERT_FALSE(pi);
  EXPECT_EQ(pi.error().message(), "harness protocol error: pi exited");
}

TEST(SkillLinks, OpencodeServerSkillCommands) {
  std::vector<proto::Skill> found{{"known", "/p/.opencode/skills/known/SKILL.md", "d", true, std::nullopt}};
  auto commands = json::parse_value(R"([
      {"source":"skill","name":"known","description":"server"},
      {"source":"skill","name":"fresh"},
      {"source":"command","name":"plain"},
      {"name":"nosource"},
      {"source":"skill","name":"bad name"},
      3])");
  ASSERT_TRUE(commands);
  merge_opencode_commands(found, commands->as_array());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].description, "d");
  EXPECT_EQ(found[0].command, (proto::SkillCommand{"known", Kind::Opencode}));
  EXPECT_EQ(found[1], (proto::Skill{"fresh", "opencode-skill:fresh", "", true, proto::SkillCommand{"fresh", Kind::Opencode}}));

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  ServerCommandsLoader loader = []() -> boost::asio::awaitable<std::expected<json::Array, HarnessError>> {
    co_return json::Array{};
  };
  auto invalid = rt::block_on(runtime.handle(), opencode_skills(fs::path(std::string("/tmp/\xff")), loader));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "harness protocol error: Project path is not UTF-8");
}

}  // namespace
}  // namespace quarn::harness::skills
