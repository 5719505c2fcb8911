#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "harness/claude/models.h"
#include "harness/model_context.h"
#include "harness/muse/models.h"
#include "harness_test_util.h"

namespace quarn::harness {
namespace {

using proto::ReasoningLevel;
using testing::TempDir;
namespace mc = model_context;

proto::Model model(std::string id, std::string label = {}) {
  proto::Model m;
  m.id = id;
  m.label = label.empty() ? id : label;
  return m;
}

mc::Environment env_in(const TempDir& home) {
  mc::Environment env;
  env.home = home.path();
  env.current_dir = home.path();
  env.version = [](const std::string&) -> std::optional<std::string> { return "2.1.100"; };
  return env;
}

TEST(ModelContext, CredentialPrefixesAndFilesChangeTheKey) {
  TempDir home;
  const auto exe = home.write("claude", "#!/bin/sh\n");
  mc::Environment env = env_in(home);
  env.vars = {{"PATH", "/bin"}};
  const auto claude = proto::HarnessId::Kind::ClaudeCode;
  const auto base = mc::credentials_fingerprint(claude, exe, {}, env);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->key.size(), 64u);
  EXPECT_EQ(base->binary_version, "2.1.100");

  auto with = [&](std::vector<std::pair<std::string, std::string>> vars) {
    mc::Environment e = env;
    e.vars = std::move(vars);
    return mc::credentials_fingerprint(claude, exe, {}, e)->key;
  };
  EXPECT_NE(with({{"PATH", "/bin"}, {"ANTHROPIC_API_KEY", "k"}}), base->key);
  EXPECT_EQ(with({{"PATH", "/bin"}, {"OPENAI_API_KEY", "k"}}), base->key);
  EXPECT_EQ(with({{"CLAUDE_A", "1"}, {"CLAUDE_B", "2"}}), with({{"CLAUDE_B", "2"}, {"CLAUDE_A", "1"}}));
  // An empty CLAUDE_CONFIG_DIR is the default folder.
  EXPECT_EQ(with({{"PATH", "/bin"}, {"CLAUDE_CONFIG_DIR", ""}}),
            with({{"PATH", "/bin"}, {"CLAUDE_CONFIG_DIR", ""}}));
  auto files = mc::credential_files(claude, mc::Environment{home.path(), {{"CLAUDE_CONFIG_DIR", ""}}, {}, {}});
  ASSERT_TRUE(files);
  EXPECT_EQ(files->front(), home.path() / ".claude/settings.json");

  std::filesystem::create_directories(home.path() / ".claude");
  home.write(".claude/.credentials.json", "{\"token\":1}");
  const auto edited = mc::credentials_fingerprint(claude, exe, {}, env);
  EXPECT_NE(edited->key, base->key);

  // Muse depends on the executable alone.
  const auto muse = mc::credentials_fingerprint(proto::HarnessId::Kind::Muse, exe, {}, env);
  EXPECT_EQ(with({{"ANTHROPIC_API_KEY", "x"}}) == muse->key, false);
  mc::Environment other = env;
  other.vars = {{"ANTHROPIC_API_KEY", "x"}};
  EXPECT_EQ(mc::credentials_fingerprint(proto::HarnessId::Kind::Muse, exe, {}, other)->key, muse->key);
}

TEST(ModelContext, SixteenMebibyteFilesAreHashedOneByteMoreIsMarked) {
  TempDir home;
  const auto exe = home.write("agent", "x");
  mc::Environment env = env_in(home);
  const auto cred = home.path() / "cred";
  auto key_with = [&](std::size_t size, char fill) {
    std::filesystem::remove(cred);
    if (size > 0) home.write("cred", std::string(size, fill));
    return mc::credentials_fingerprint(proto::HarnessId::Kind::Muse, exe, {cred}, env)->key;
  };
  const std::size_t limit = mc::kCredentialLimit;
  EXPECT_NE(key_with(limit, 'a'), key_with(limit, 'b'));        // read and hashed
  EXPECT_EQ(key_with(limit + 1, 'a'), key_with(limit + 1, 'b'));  // marker 0x02 only
  EXPECT_NE(key_with(limit + 1, 'a'), key_with(0, 'a'));          // missing: marker 0x00

  // A folder where a file is expected counts as "not a regular file".
  std::filesystem::remove(cred);
  std::filesystem::create_directories(cred);
  EXPECT_TRUE(mc::credentials_fingerprint(proto::HarnessId::Kind::Muse, exe, {cred}, env));
  std::filesystem::remove(cred);

  // Unreadable for another reason: an I/O error.
  if (::geteuid() != 0) {
    home.write("cred", "secret");
    ::chmod(cred.c_str(), 0);
    EXPECT_FALSE(mc::credentials_fingerprint(proto::HarnessId::Kind::Muse, exe, {cred}, env));
  }
}

TEST(ModelContext, ReplacingTheExecutableChangesTheKey) {
  TempDir home;
  const auto exe = home.write("agent", "v1");
  mc::Environment env = env_in(home);
  const auto before = mc::credentials_fingerprint(proto::HarnessId::Kind::Codex, exe, {}, env)->key;
  home.write("agent", "version two");
  EXPECT_NE(mc::credentials_fingerprint(proto::HarnessId::Kind::Codex, exe, {}, env)->key, before);
  // A link resolves to the real file.
  std::filesystem::create_symlink(exe, home.path() / "link");
  EXPECT_EQ(mc::credentials_fingerprint(proto::HarnessId::Kind::Codex, home.path() / "link", {}, env)->binary_path,
            exe.string());
}

json::Value parse(std::string_view text) { return *json::parse_value(text); }

TEST(ClaudeModels, MergeWithTheBuiltInList) {
  const std::vector<proto::Model> builtin{model("claude-opus-4-7", "Opus 4.7"), model("claude-sonnet-5-5"),
                                          model("claude-haiku-5-5", "Haiku 5.5")};
  auto r = claude::merge_claude_models(builtin, parse(R"({"response":{"models":[
      {"value":"default","resolvedModel":"claude-opus-4-7","displayName":"Default"},
      {"value":"claude-sonnet-5-5-20260101","displayName":"Sonnet 5.5"},
      {"value":"new-model","displayName":"New","supportedEffortLevels":["high","xhigh","high"]},
      {"value":"new-model","displayName":"Other name"},
      7]}})"), "2.1.120");
  ASSERT_TRUE(r);
  std::vector<std::string> ids;
  for (const auto& m : *r) ids.push_back(m.id);
  // haiku-5-5 needs 2.1.293 and was not reported: dropped.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-opus-4-7", "claude-sonnet-5-5", "new-model"}));
  EXPECT_TRUE((*r)[0].is_default);
  EXPECT_EQ((*r)[0].label, "Opus 4.7");
  EXPECT_FALSE((*r)[1].is_default);
  EXPECT_EQ((*r)[1].label, "Sonnet 5.5");  // the dated report names the built-in model
  EXPECT_EQ((*r)[2].label, "New");
  EXPECT_EQ((*r)[2].reasoning_levels, (std::vector<ReasoningLevel>{ReasoningLevel::kHigh, ReasoningLevel::kXhigh,
                                                                    ReasoningLevel::kUltracode,
                                                                    ReasoningLevel::kUltrathink}));

  // Without a version nothing is dropped.
  r = claude::merge_claude_models(builtin, parse(R"({"response":{"models":[{"value":"claude-opus-4-7"}]}})"),
                                  std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);

  for (const char* bad : {R"({"response":{"models":[{"value":"opus[1m]"}]}})", R"({"response":{"models":[]}})",
                          R"({"response":{}})", R"([1])", R"({"response":{"models":[{"displayName":"x"}]}})"}) {
    auto f = claude::merge_claude_models(builtin, parse(bad), "2.1.120");
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().message(), "harness protocol error: Claude returned an empty model catalog");
  }
}

TEST(ClaudeModels, VersionTableAndOrder) {
  EXPECT_TRUE(claude::requires_newer_claude("claude-opus-4-7", "2.1.110"));
  EXPECT_FALSE(claude::requires_newer_claude("claude-opus-4-7", "2.1.111"));
  EXPECT_FALSE(claude::requires_newer_claude("claude-opus-4-7", std::nullopt));
  EXPECT_FALSE(claude::requires_newer_claude("claude-opus-4-7", "v2"));
  EXPECT_FALSE(claude::requires_newer_claude("claude-unknown", "0.0.1"));

  std::vector<proto::Model> list{model("gpt-9"),           model("claude-haiku-4-5"),         model("claude-opus-4-1"),
                                 model("claude-opus-4-7[1m]"), model("claude-sonnet-4-20250514"), model("claude-opus-4"),
                                 model("claude-fable-5-1"), model("claude-opus-4-7")};
  claude::order_claude_models(list);
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-fable-5-1", "claude-opus-4-7[1m]", "claude-opus-4-7",
                                           "claude-opus-4-1", "claude-opus-4", "claude-sonnet-4-20250514",
                                           "claude-haiku-4-5", "gpt-9"}));
}

TEST(MuseModels, EntriesBecomeModels) {
  std::set<std::string> taken;
  auto e = muse::model_from_entry(parse(R"({"modelId":"  muse-fast ","isDefault":true})"), taken);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->first);
  EXPECT_EQ(e->second.id, "muse-fast");
  EXPECT_EQ(e->second.label, "Muse Fast");
  EXPECT_EQ(e->second.reasoning_levels.size(), 5u);
  EXPECT_FALSE(muse::model_from_entry(parse(R"({"modelId":"muse-fast","displayLabel":"Other"})"), taken));

  e = muse::model_from_entry(parse(R"({"modelId":"muse-pro-2","displayLabel":"muse-pro-2","variants":["High","low",3]})"), taken);
  EXPECT_EQ(e->second.label, "Muse Pro 2");
  EXPECT_EQ(e->second.reasoning_levels, std::vector<ReasoningLevel>{ReasoningLevel::kLow});
  e = muse::model_from_entry(parse(R"({"modelId":"gpt-x","displayLabel":"gpt-x","variants":"high","description":"  "})"), taken);
  EXPECT_EQ(e->second.label, "gpt-x");
  EXPECT_EQ(e->second.reasoning_levels.size(), 5u);
  EXPECT_FALSE(e->second.description);
  e = muse::model_from_entry(parse(R"({"modelId":"a--b","description":" fast "})"), taken);
  EXPECT_EQ(e->second.label, "A  B");
  EXPECT_EQ(e->second.description, " fast ");
  EXPECT_FALSE(muse::model_from_entry(parse(R"({"modelId":"  "})"), taken));
  EXPECT_FALSE(muse::model_from_entry(parse(R"([1])"), taken));
}

}  // namespace
}  // namespace quarn::harness
