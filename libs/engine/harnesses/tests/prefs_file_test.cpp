// harness-prefs.json: reading any file into settings, the exact text written,
// the old allow-list's migration and saves that fail or overlap.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/testing/captured_log.h"
#include "base/testing/temp_dir.h"
#include "engine/harnesses/platform.h"
#include "engine/harnesses/prefs_file.h"
#include "harness_doubles.h"

namespace quarn::engine::harnesses {
namespace {

using proto::HarnessId;
using Kind = HarnessId::Kind;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::filesystem::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(PrefsFile, ReadsAnyFileIntoSettingsOrDefaults) {
  const HarnessPrefsFile defaults;
  HarnessPrefsFile codex_off;
  codex_off.disabled = {Kind::Codex};
  HarnessPrefsFile titled;
  titled.titles = {Kind::Codex, "mini"};
  HarnessPrefsFile both;
  both.disabled = {Kind::Cursor};
  both.enabled = std::vector<HarnessId>{Kind::Codex};
  HarnessPrefsFile agent_off;
  agent_off.native_subagents_off = {Kind::ClaudeCode, HarnessId(*proto::RegistryAgent::create("x.y"))};

  const struct {
    std::string_view text;
    const HarnessPrefsFile& expected;
  } cases[] = {
      {R"({"disabled":["codex"],"whatever":{"deep":[1,2]}})", codex_off},
      {R"( [["codex"]] )", codex_off},
      {R"({"disabled":["codex"],"enabled":null})", codex_off},
      {R"({"titles":{"model":"mini","harness":"codex","other":1}})", titled},
      {R"({"titles":["codex","mini"]})", titled},
      {R"({"disabled":["cursor"],"enabled":["codex"]})", both},
      {R"({"nativeSubagentsOff":["claude-code","acp.x.y"]})", agent_off},
      {R"({})", defaults},
      {R"([])", defaults},
      // Each of these is invalid somewhere, so nothing of it is kept.
      {R"({"disabled":["codex","gemini"]})", defaults},
      {R"({"disabled":["codex"],"nativeSubagentsOff":["Codex"]})", defaults},
      {R"({"disabled":["codex"],"titles":null})", defaults},
      {R"({"disabled":["codex"],"disabled":["cursor"]})", defaults},
      {R"({"disabled":["codex"],"titles":{"model":"a","model":"b"}})", defaults},
      {R"({"disabled":["codex"],"titles":["codex","m",null]})", defaults},
      {R"([["codex"],null,[],null,null])", defaults},
      {R"({"disabled":"codex"})", defaults},
      {R"({"disabled":["acp.Bad"]})", defaults},
      {R"({"disabled":["codex"]} x)", defaults},
      {R"("codex")", defaults},
      {"", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_prefs(c.text), c.expected);
  }

  quarn::testing::TempDir dir;
  EXPECT_EQ(read_prefs(dir.path() / kPrefsFileName), defaults);
  EXPECT_EQ(read_prefs(dir.path()), defaults);  // a folder, not a file
}

TEST(PrefsFile, DisablingCodexOnAFreshInstallWritesTheFile) {
  quarn::testing::TempDir dir;
  testing::CountingAdapters counts;
  auto registry = registry_for_platform("linux", counts.adapters());
  registry->load_prefs(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kPrefsFileName));

  ASSERT_TRUE(registry->set_enabled(Kind::Codex, false).has_value());
  EXPECT_EQ(slurp(dir.path() / kPrefsFileName),
            "{\n  \"disabled\": [\n    \"codex\"\n  ],\n  \"titles\": {\n    \"harness\": null,\n    \"model\": null\n"
            "  },\n  \"nativeSubagentsOff\": []\n}");

  // A second engine reads it back.
  auto again = registry_for_platform("linux", counts.adapters());
  again->load_prefs(dir.path());
  EXPECT_FALSE(testing::has(again->enabled_set(), Kind::Codex));
  EXPECT_EQ(again->enabled_set().size(), 10u);
}

TEST(PrefsFile, TheOldAllowListMigratesAndIsRewrittenWithoutIt) {
  quarn::testing::TempDir dir;
  put(dir.path() / kPrefsFileName,
      R"({"enabled":["codex","cursor","mock"],"disabled":["cursor"],"titles":{"harness":"codex","model":null}})");
  testing::CountingAdapters counts;
  auto registry = registry_for_platform("linux", counts.adapters());
  registry->load_prefs(dir.path());

  EXPECT_EQ(registry->enabled_set(), (std::vector<HarnessId>{Kind::Codex, Kind::Cursor}));
  EXPECT_EQ(registry->title_settings(), (TitleSettings{Kind::Codex, std::nullopt}));
  const std::string text = slurp(dir.path() / kPrefsFileName);
  EXPECT_EQ(text.find("enabled"), std::string::npos);
  const HarnessPrefsFile saved = decode_prefs(text);
  EXPECT_EQ(saved.disabled.size(), 9u);
  EXPECT_EQ(saved.disabled.front(), HarnessId(Kind::ClaudeCode));
  EXPECT_EQ(saved.titles, (TitleSettings{Kind::Codex, std::nullopt}));
}

TEST(PrefsFile, AFailedSaveIsLoggedAndTheSettingsStay) {
  quarn::testing::TempDir dir;
  testing::CountingAdapters counts;
  auto registry = registry_for_platform("linux", counts.adapters());
  registry->load_prefs(dir.path());
  // A folder where the temporary file goes fails the write even for root;
  // the read-only mode fails it for everyone else.
  std::filesystem::create_directory(dir.path() / "harness-prefs.json.tmp");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);

  quarn::testing::CapturedLog log("quarn::engine::harnesses");
  ASSERT_TRUE(registry->set_enabled(Kind::Codex, false).has_value());
  ASSERT_TRUE(registry->set_native_subagents(Kind::ClaudeCode, false).has_value());
  EXPECT_EQ(log.with("harness-prefs save failed error=").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kPrefsFileName));
  EXPECT_FALSE(testing::has(registry->enabled_set(), Kind::Codex));
  EXPECT_FALSE(registry->native_subagents(Kind::ClaudeCode));

  // The next save that can write carries every change.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::filesystem::remove(dir.path() / "harness-prefs.json.tmp");
  ASSERT_TRUE(registry->set_title_settings({Kind::ClaudeCode, std::nullopt}).has_value());
  const HarnessPrefsFile saved = read_prefs(dir.path() / kPrefsFileName);
  EXPECT_EQ(saved.disabled, std::vector<HarnessId>{Kind::Codex});
  EXPECT_EQ(saved.native_subagents_off, std::vector<HarnessId>{Kind::ClaudeCode});
}

TEST(PrefsFile, OverlappingSavesLeaveOneWholeFile) {
  quarn::testing::TempDir dir;
  testing::CountingAdapters counts;
  auto registry = registry_for_platform("linux", counts.adapters());
  registry->load_prefs(dir.path());
  const std::filesystem::path path = dir.path() / kPrefsFileName;
  // Long texts of a different letter and length per saver: a torn or mixed
  // write would not read back as one of them.
  auto model_of = [](int i) { return std::string(static_cast<std::size_t>(i + 1) * 8192, static_cast<char>('a' + i)); };

  auto whole = [&](const std::string& text) {
    const HarnessPrefsFile read = decode_prefs(text);
    return read.titles.model && !read.titles.model->empty() &&
           *read.titles.model == model_of(read.titles.model->front() - 'a');
  };
  std::atomic<bool> done = false;
  int torn = 0;
  std::thread reader([&] {
    while (!done) {
      if (!std::filesystem::exists(path)) continue;
      if (!whole(slurp(path))) ++torn;
    }
  });

  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        (void)registry->set_title_settings({Kind::ClaudeCode, model_of(i)});
        if (i % 2) (void)registry->set_native_subagents(Kind::ClaudeCode, round % 2 == 0);
      }
    });
  }
  for (auto& t : savers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(torn, 0);
  const std::string text = slurp(path);
  ASSERT_TRUE(json::parse(text).has_value());
  EXPECT_TRUE(whole(text));
}

}  // namespace
}  // namespace quarn::engine::harnesses
