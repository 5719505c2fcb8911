#include "doc/tool_output.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "proto/agent_event.h"

namespace quarn::doc {
namespace {

TEST(CommandOutputEnd, LineAndByteLimits) {
  auto two = command_output_end("ls", "a\nb\nc\n", 2, 1024);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (OutputEnd{"b\nc", 6, 3, true}));

  auto ten = command_output_end("ls", "a\nb\nc\n", 10, 1024);
  ASSERT_TRUE(ten);
  EXPECT_EQ(*ten, (OutputEnd{"a\nb\nc", 6, 3, false}));

  // No line limit at 0 and at the largest value.
  EXPECT_EQ(command_output_end("ls", "a\nb\nc", 0, 1024)->text, "a\nb\nc");
  EXPECT_EQ(command_output_end("ls", "a\nb\nc", UINT64_MAX, 1024)->text, "a\nb\nc");

  // One long line: its last bytes, moved forward to a character boundary.
  std::string long_line = "\xC3\xA9" + std::string(2998, 'x');  // 3000 bytes
  auto cut = command_output_end("cat f", long_line, 10, 2999);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->text, std::string(2998, 'x'));
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->lines, 1u);
  auto plain = command_output_end("cat f", std::string(3000, 'y'), 10, 1024);
  EXPECT_EQ(plain->text, std::string(1024, 'y'));
  EXPECT_EQ(plain->bytes, 3000u);

  // Short lines then a long one: the byte cut starts inside the long line.
  std::string mixed;
  for (int i = 0; i < 20; ++i) mixed += "line " + std::to_string(i) + "\n";
  mixed += std::string(2000, 'z');
  auto m = command_output_end("build", mixed, 10, 1024);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, std::string(1024, 'z'));
  EXPECT_EQ(m->lines, 21u);
  EXPECT_TRUE(m->truncated);

  // A byte cut inside a short line moves to the next whole line.
  auto whole = command_output_end("x", "aaaa\nbbbb\ncccc", 10, 7);
  EXPECT_EQ(whole->text, "cccc");
}

TEST(CommandOutputEnd, BlankSecretAndRedacted) {
  EXPECT_FALSE(command_output_end("ls", " \n \n", 10, 1024));
  EXPECT_FALSE(command_output_end("env", "  \n", 10, 1024));

  auto secret = command_output_end("env", "HOME=/root\nTOKEN=abc\n", 10, 1024);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, (OutputEnd{"(output not kept: may contain secrets)", 21, 1, false}));
  auto one = command_output_end("sudo printenv", "x", 10, 1024);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text, kSecretOutputNotice);
  EXPECT_EQ(one->bytes, 1u);

  std::string key =
      "before\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
      "-----END OPENSSH PRIVATE KEY-----\nafter\n";
  auto redacted = command_output_end("cat notes", key, 10, 1024);
  ASSERT_TRUE(redacted);
  EXPECT_EQ(redacted->text.find("b3BlbnNzaC1rZXktdjEAAAAA"), std::string::npos);
  EXPECT_NE(redacted->text.find("[private key redacted]"), std::string::npos);
  EXPECT_EQ(redacted->bytes, key.size());
}

TEST(SummarizeToolOutput, Cases) {
  EXPECT_EQ(summarize_tool_output("```sh\nnpm test\n```\n"), "npm test");
  EXPECT_EQ(summarize_tool_output(" \n\n  \n"), std::nullopt);
  EXPECT_EQ(summarize_tool_output("ok\r\ndone\r\n"), "ok\ndone");

  std::string line200(200, 'a');
  EXPECT_EQ(summarize_tool_output(line200), std::string(160, 'a') + "\u2026");
  std::string two_lines = std::string(20, 'b') + "\n" + std::string(149, 'c');  // 170 characters
  EXPECT_EQ(summarize_tool_output(two_lines), std::string(20, 'b') + "\u2026");
  // Characters, not bytes, are counted.
  std::string wide;
  for (int i = 0; i < 160; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(summarize_tool_output(wide), wide);
  EXPECT_EQ(summarize_tool_output("\n\n   \n" + line200 + "  \n"), std::string(160, 'a') + "\u2026");
}

TEST(DiffStat, LineCounts) {
  struct Case {
    std::optional<std::string> old_text;
    std::string new_text;
    std::uint64_t additions, deletions;
  };
  const Case cases[] = {
      {std::nullopt, "x\ny\n", 2, 0},
      {std::nullopt, "x\ny", 2, 0},
      {std::nullopt, "", 0, 0},
      {"x\n", "x\ny\n", 1, 0},
      {"x\ny", "x\ny\n", 1, 1},  // "y" and "y\n" differ in their break
      {"a\nb\nc\n", "a\nb\nc\n", 0, 0},
      {"a\r\nb\r\n", "a\nb\r\n", 1, 1},
      {"a\rb\rc", "a\rc", 0, 1},
      {"a\nb\nc\nd\ne\n", "b\nx\nc\ne\nf\n", 2, 2},
      {"", "a\n", 1, 0},
  };
  for (const auto& c : cases) {
    auto stat = diff_stat(proto::ToolDiff{"f.txt", c.old_text, c.new_text});
    EXPECT_EQ(stat, (ToolDiffStat{"f.txt", c.additions, c.deletions}))
        << (c.old_text ? *c.old_text : "<none>") << " -> " << c.new_text;
  }
}

TEST(DiffStat, MinimalOnLargeInputs) {
  // Every other line changed: a greedy or windowed diff would overcount.
  std::string old_text, new_text;
  for (int i = 0; i < 2000; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    new_text += (i % 2 ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  auto stat = diff_stat(proto::ToolDiff{"big", old_text, new_text});
  EXPECT_EQ(stat.additions, 1000u);
  EXPECT_EQ(stat.deletions, 1000u);
}

// The JSON writers of tool calls, to-do items and delta elements as clients get them.
TEST(ToolCallJson, WrittenForms) {
  using proto::ToolCall;
  auto text = [](const ToolCall& c) { return json::to_string(c); };
  EXPECT_EQ(text(ToolCall{ToolCall::EditFile{"a.txt", std::nullopt, std::nullopt}}),
            R"({"kind":"editFile","path":"a.txt"})");
  EXPECT_EQ(text(ToolCall{ToolCall::EditFile{"a.txt", "x", "y"}}),
            R"({"kind":"editFile","path":"a.txt","old_string":"x","new_string":"y"})");
  EXPECT_EQ(text(ToolCall{ToolCall::ApplyPatch{}}), R"({"kind":"applyPatch"})");
  EXPECT_EQ(text(ToolCall{ToolCall::Mcp{"srv", "t", std::nullopt}}), R"({"kind":"mcp","server":"srv","tool":"t"})");
  json::Value nested = json::Object{{"a", json::Object{{"b", json::Array{1, "two", nullptr}}}}};
  EXPECT_EQ(text(ToolCall{ToolCall::Unknown{"Thing", nested}}),
            R"({"kind":"unknown","name":"Thing","input":{"a":{"b":[1,"two",null]}}})");
  EXPECT_EQ(text(ToolCall{ToolCall::Todo{}}), R"({"kind":"todo","items":[]})");
  EXPECT_EQ(text(ToolCall{ToolCall::Todo{{{"a", false, std::nullopt}, {"b", true, proto::TodoStatus::kInProgress}}}}),
            R"({"kind":"todo","items":[{"text":"a","done":false},{"text":"b","done":true,"status":"inProgress"}]})");
  EXPECT_EQ(text(ToolCall{ToolCall::Search{"p", std::nullopt}}), R"({"kind":"search","pattern":"p"})");
  EXPECT_EQ(text(ToolCall{ToolCall::WebFetch{"u", "q"}}), R"({"kind":"webFetch","url":"u","prompt":"q"})");
}

}  // namespace
}  // namespace quarn::doc
