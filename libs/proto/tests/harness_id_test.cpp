#include "proto/harness_id.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::proto {
namespace {

TEST(HarnessIdTest, BuiltinSlugsRoundTrip) {
  for (std::size_t i = 0; i < HarnessId::kBuiltinCount; ++i) {
    auto kind = static_cast<HarnessId::Kind>(i);
    HarnessId id(kind);
    auto parsed = HarnessId::from_slug(id.slug());
    ASSERT_TRUE(parsed) << id.slug();
    EXPECT_EQ(*parsed, id);
    EXPECT_EQ(parsed->kind(), kind);
  }
  EXPECT_EQ(HarnessId::from_slug("claude-code")->kind(), HarnessId::Kind::ClaudeCode);
  EXPECT_EQ(HarnessId(HarnessId::Kind::ClaudeCode).debug_string(), "ClaudeCode");
}

TEST(HarnessIdTest, RejectsNearMisses) {
  for (const char* text : {"Claude-code", "claude-cod", "", "CODEX", "acp.", "acp.-x", "acp..x", "acp._x",
                           "acp.Foo", "acp.a b", "acp"}) {
    EXPECT_FALSE(HarnessId::from_slug(text)) << text;
  }
}

TEST(HarnessIdTest, RegistryAgents) {
  auto id = HarnessId::from_slug("acp.gemini-cli_2.x");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->is_registry());
  EXPECT_EQ(id->slug(), "acp.gemini-cli_2.x");
  EXPECT_EQ(id->registry_agent()->registry_id(), "gemini-cli_2.x");
  EXPECT_EQ(id->debug_string(), "Registry(acp.gemini-cli_2.x)");
  EXPECT_EQ(*HarnessId::from_slug(id->slug_string()), *id);

  auto a = RegistryAgent::create("same");
  auto b = RegistryAgent::create("same");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->full_text().data(), b->full_text().data());  // one stored text

  std::string max(64, 'a');
  EXPECT_TRUE(RegistryAgent::create(max));
  EXPECT_FALSE(RegistryAgent::create(max + "a"));
  EXPECT_FALSE(HarnessId::from_slug("acp." + max + "a"));
  EXPECT_FALSE(RegistryAgent::create(""));
}

TEST(HarnessIdTest, UnknownVariantListsEveryForm) {
  auto r = HarnessId::parse("acp.Upper");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "unknown variant `acp.Upper`, expected one of `claude-code`, `codex`, `cursor`, `devin`, `grok`, "
            "`hermes`, `fx`, `pi`, `opencode`, `antigravity`, `muse`, `mock`, `acp.<registry id>`");
}

}  // namespace
}  // namespace quarn::proto
