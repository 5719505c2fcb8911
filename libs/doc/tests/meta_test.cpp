#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/writer.h"
#include "doc/session_doc.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

std::optional<std::string> meta_text(const SessionDoc& doc, std::string_view key) {
  auto v = doc.meta_map().get(key);
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

void set_meta_text(const SessionDoc& doc, std::string_view key, std::string text) {
  ASSERT_TRUE(doc.meta_map().insert(key, crdt::Value(std::move(text))));
  doc.commit();
}

TEST(MetaRecords, ContextUsageText) {
  struct Case {
    std::string text;
    std::optional<ContextUsage> usage;
  };
  const std::vector<Case> cases = {
      {R"({"tokens":1200,"window":200000})", ContextUsage{1200, 200000}},
      {R"({"tokens":null})", ContextUsage{}},
      {R"({})", ContextUsage{}},
      {"[5,null] \n", ContextUsage{5, std::nullopt}},
      {"[5]", std::nullopt},
      {"[5,6,7]", std::nullopt},
      {R"({"tokens":-1})", std::nullopt},
      {R"({"tokens":1.5})", std::nullopt},
      {R"({"tokens":"1"})", std::nullopt},
      {R"({"tokens":1,"tokens":2})", std::nullopt},
      {R"({"tokens":1} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = context_usage_from_text(c.text);
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.usage) << c.text;
  }
  EXPECT_EQ(context_usage_to_text(ContextUsage{std::nullopt, 5}), R"({"tokens":null,"window":5})");
  EXPECT_EQ(context_usage_from_text("[1]").error().message, "invalid length 1, expected struct ContextUsage with 2 elements");
}

TEST(MetaDocument, ContextUsageUpdates) {
  auto doc = SessionDoc::init("c").value();
  auto frontiers = doc.doc()->frontiers();
  ASSERT_TRUE(doc.update_context_usage(std::nullopt, 0));
  EXPECT_EQ(doc.doc()->frontiers(), frontiers);
  EXPECT_FALSE(doc.context_usage());
  ASSERT_TRUE(doc.update_context_usage(1000, 200000));
  ASSERT_TRUE(doc.update_context_usage(1200, std::nullopt));
  EXPECT_EQ(meta_text(doc, "contextUsage"), R"({"tokens":1200,"window":200000})");
  EXPECT_EQ(doc.context_usage(), (ContextUsage{1200, 200000}));
  frontiers = doc.doc()->frontiers();
  ASSERT_TRUE(doc.update_context_usage(1200, 0));
  EXPECT_EQ(doc.doc()->frontiers(), frontiers);
  ASSERT_TRUE(doc.clear_context_usage());
  EXPECT_FALSE(doc.context_usage());
  set_meta_text(doc, "contextUsage", "not json");
  EXPECT_FALSE(doc.context_usage());
}

TEST(MetaDocument, ProviderSessions) {
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.set_provider_session("codex", {"s2", "/w", std::nullopt}));
  ASSERT_TRUE(doc.set_provider_session("claude-code", {"s1", "", "e9"}));
  EXPECT_EQ(meta_text(doc, "providerSessions"),
            R"({"claude-code":{"sessionId":"s1","cwd":"","seen":"e9"},"codex":{"sessionId":"s2","cwd":"/w"}})");
  auto frontiers = doc.doc()->frontiers();
  ASSERT_TRUE(doc.set_provider_session("codex", {"s2", "/w", std::nullopt}));
  EXPECT_EQ(doc.doc()->frontiers(), frontiers);
  EXPECT_EQ(doc.provider_sessions().at("claude-code"), (ProviderSessionMark{"s1", "", "e9"}));

  // One unreadable mark makes the whole map read as empty.
  set_meta_text(doc, "providerSessions", R"({"a":{"sessionId":"x"},"b":{"cwd":"/"}})");
  EXPECT_TRUE(doc.provider_sessions().empty());
  ASSERT_TRUE(doc.set_provider_session("pi", {"p", "", std::nullopt}));
  EXPECT_EQ(meta_text(doc, "providerSessions"), R"({"pi":{"sessionId":"p","cwd":""}})");

  auto read = provider_sessions_from_text(R"({"a":{"sessionId":"1"},"a":{"sessionId":"2","seen":null}, "b":["3"]} )");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->at("a"), (ProviderSessionMark{"2", "", std::nullopt}));
  EXPECT_EQ(read->at("b"), (ProviderSessionMark{"3", "", std::nullopt}));
  EXPECT_FALSE(provider_sessions_from_text(R"({"a":["1","",null,4]})"));
}

TEST(MetaDocument, SwitchedAndForkHistory) {
  auto doc = SessionDoc::init("c").value();
  EXPECT_FALSE(doc.provider_switched());
  ASSERT_TRUE(doc.mark_provider_switched());
  auto frontiers = doc.doc()->frontiers();
  ASSERT_TRUE(doc.mark_provider_switched());
  EXPECT_EQ(doc.doc()->frontiers(), frontiers);
  EXPECT_TRUE(doc.provider_switched());

  EXPECT_FALSE(doc.fork_history_session());
  ASSERT_TRUE(doc.set_fork_history_session("s"));
  frontiers = doc.doc()->frontiers();
  ASSERT_TRUE(doc.set_fork_history_session("s"));
  EXPECT_EQ(doc.doc()->frontiers(), frontiers);
  EXPECT_EQ(doc.fork_history_session(), "s");
}

TEST(MetaDocument, SentByKeepsTheNewestTwoHundred) {
  auto doc = SessionDoc::init("c").value();
  set_meta_text(doc, "sentBy", "[]");
  EXPECT_TRUE(doc.sent_by().empty());
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(doc.mark_sent_by("k" + std::to_string(1000 + i), json::Value{{"at", 10 + i}}));
  }
  EXPECT_EQ(doc.sent_by().size(), 200u);
  // A 201st entry drops the oldest.
  ASSERT_TRUE(doc.mark_sent_by("new", json::Value{{"at", 5000}}));
  auto map = doc.sent_by();
  EXPECT_EQ(map.size(), 200u);
  EXPECT_FALSE(map.contains("k1000"));
  EXPECT_TRUE(map.contains("new"));
  // An entry older than all others is still kept: it is what was asked for.
  ASSERT_TRUE(doc.mark_sent_by("ancient", json::Value{{"at", 1}}));
  map = doc.sent_by();
  EXPECT_EQ(map.size(), 200u);
  EXPECT_TRUE(map.contains("ancient"));
  EXPECT_FALSE(map.contains("k1001"));
  // Among equal smallest `at` (none), the first key goes.
  ASSERT_TRUE(doc.mark_sent_by("a-no-at", json::Value("x")));
  ASSERT_TRUE(doc.mark_sent_by("b-no-at", json::Value{{"at", 1.5}}));
  map = doc.sent_by();
  EXPECT_TRUE(map.contains("b-no-at"));
  EXPECT_FALSE(map.contains("a-no-at"));
  // Values keep their own key order; the map is written with sorted keys.
  ASSERT_TRUE(doc.mark_sent_by("a-first", json::Value{{"z", 1}, {"at", 9000}}));
  EXPECT_NE(meta_text(doc, "sentBy")->find(R"("a-first":{"z":1,"at":9000})"), std::string::npos);
}

TEST(MetaDocument, SubagentChips) {
  auto doc = SessionDoc::init("c").value();
  auto spawn = testing::tool_part("t", proto::ToolCall{proto::ToolCall::Mcp{"s", "Agent", std::nullopt}});
  auto read = testing::tool_part("r", proto::ToolCall{proto::ToolCall::ReadFile{"f"}});
  ASSERT_TRUE(doc.push_message(testing::make_entry("m", {spawn, read, MessagePart::text("x", "x")})));
  EXPECT_TRUE(doc.has_subagent_spawn("t"));
  EXPECT_FALSE(doc.update_subagent_chip("r", "ref", std::nullopt, std::nullopt).value());
  EXPECT_FALSE(doc.update_subagent_chip("x", "ref", std::nullopt, std::nullopt).value());
  EXPECT_TRUE(doc.update_subagent_chip("t", "chat-9", "running", std::nullopt).value());
  EXPECT_TRUE(doc.update_subagent_chip("t", std::nullopt, "done", "last words").value());
  const auto entries = doc.read_entries().value();
  const auto* tool = entries[0].parts[0].as<ToolPart>();
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->subagent_ref, "chat-9");
  EXPECT_EQ(tool->subagent_status, SubagentStatus::Done);
  EXPECT_EQ(tool->subagent_tail, "last words");
}

}  // namespace
}  // namespace quarn::doc
