#include "doc/fold.h"

#include <gtest/gtest.h>

namespace quarn::doc {
namespace {

using proto::AgentEvent;
using proto::ToolCall;

AgentEvent ev(AgentEvent::Variant v) { return AgentEvent{std::move(v)}; }
AgentEvent text(std::string t) { return ev(AgentEvent::TextDelta{std::move(t)}); }
AgentEvent reasoning(std::string t) { return ev(AgentEvent::ReasoningDelta{std::move(t)}); }
AgentEvent tool_call(std::string id, ToolCall call) { return ev(AgentEvent::ToolCall{std::move(id), std::move(call)}); }
AgentEvent exec_call(std::string id, std::string command) {
  return tool_call(std::move(id), ToolCall{ToolCall::Exec{std::move(command)}});
}
AgentEvent result(std::string id, std::optional<std::string> output, std::optional<proto::ToolDiff> diff = {},
                  bool is_error = false, std::optional<std::int32_t> exit_code = 0) {
  AgentEvent::ToolResult r;
  r.id = std::move(id);
  r.is_error = is_error;
  r.output = std::move(output);
  r.diff = std::move(diff);
  r.exit_code = exit_code;
  return ev(std::move(r));
}
AgentEvent subagent(std::string parent, AgentEvent inner) {
  return ev(AgentEvent::Subagent{std::move(parent), std::move(inner)});
}
AgentEvent done(proto::DoneStatus status, std::optional<std::string> error = {}) {
  AgentEvent::Done d;
  d.status = status;
  d.error = std::move(error);
  return ev(std::move(d));
}

std::vector<MessagePart> fold_all(std::initializer_list<AgentEvent> events) {
  std::vector<MessagePart> parts;
  for (const auto& e : events) fold_event_into_parts(parts, e);
  return parts;
}

std::vector<std::string> ids(const std::vector<MessagePart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.id);
  return out;
}

const ToolPart& tool(const std::vector<MessagePart>& parts, std::size_t i) { return *parts.at(i).as<ToolPart>(); }

TEST(Fold, TextToolTextIds) {
  auto joined = fold_all({text("Hel"), text("lo")});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0], MessagePart::text("t0", "Hello"));

  auto parts = fold_all({text("a"), exec_call("call_1", "ls"), text("b")});
  EXPECT_EQ(ids(parts), (std::vector<std::string>{"t0", "call_1", "t2"}));
  EXPECT_EQ(parts[2], MessagePart::text("t2", "b"));

  // An empty text delta still makes a part; an empty reasoning delta never does.
  auto empty = fold_all({exec_call("c", "ls"), reasoning(""), text(""), reasoning("think"), reasoning("ing")});
  EXPECT_EQ(ids(empty), (std::vector<std::string>{"c", "t1", "r2"}));
  EXPECT_EQ(empty[2], MessagePart::reasoning("r2", "thinking"));

  // Errors count positions too; a done without error adds nothing.
  auto errs = fold_all({text("x"), ev(AgentEvent::Error{"boom"}), done(proto::DoneStatus::kCompleted),
                        done(proto::DoneStatus::kErrored, "failed")});
  EXPECT_EQ(errs[1], MessagePart::error("e1", "boom"));
  EXPECT_EQ(errs[2], MessagePart::error("e2", "failed"));
  EXPECT_EQ(errs.size(), 3u);

  // steered and sessionStarted start over.
  auto steered = fold_all({text("x"), exec_call("c", "ls"), ev(AgentEvent::Steered{}), text("y")});
  EXPECT_EQ(steered, (std::vector<MessagePart>{MessagePart::text("t0", "y")}));
  auto started = fold_all({text("x"), ev(AgentEvent::SessionStarted{}), reasoning("r")});
  EXPECT_EQ(ids(started), (std::vector<std::string>{"r0"}));

  // Events that leave no trace.
  auto quiet = fold_all({text("x"), ev(AgentEvent::Usage{1, 2}), ev(AgentEvent::ContextUsage{}),
                         ev(AgentEvent::AssistantMessageCompleted{}), ev(AgentEvent::UserMessage{"hi"})});
  EXPECT_EQ(quiet.size(), 1u);
}

TEST(Fold, ToolResults) {
  // A result before its call is lost; one for an unknown id changes nothing.
  auto early = fold_all({result("c", "out"), exec_call("c", "ls")});
  EXPECT_FALSE(tool(early, 0).resolved);
  EXPECT_EQ(fold_all({text("a"), result("zz", "x")}), fold_all({text("a")}));

  // Two parts of one id: results and reviews update both, a repeated call only the first.
  auto twin = fold_all({exec_call("c", "ls"), exec_call("d", "pwd")});
  twin.push_back(twin[0]);
  fold_event_into_parts(twin, result("c", "out\n", std::nullopt, true, 2));
  fold_event_into_parts(twin, ev(AgentEvent::ToolReviewed{"c", {proto::ToolReviewStatus::kApproved, "low", {}}}));
  fold_event_into_parts(twin, exec_call("c", "ls -la"));
  for (std::size_t i : {0u, 2u}) {
    EXPECT_TRUE(tool(twin, i).resolved);
    EXPECT_TRUE(tool(twin, i).is_error);
    EXPECT_EQ(tool(twin, i).exit_code, 2);
    EXPECT_EQ(tool(twin, i).output, "out");
    ASSERT_TRUE(tool(twin, i).review);
    EXPECT_EQ(tool(twin, i).review->status, proto::ToolReviewStatus::kApproved);
  }
  EXPECT_EQ(tool(twin, 0).call, (ToolCall{ToolCall::Exec{"ls -la"}}));
  EXPECT_EQ(tool(twin, 2).call, (ToolCall{ToolCall::Exec{"ls"}}));

  // A read-file result keeps no output, size or exit code.
  auto read = fold_all({tool_call("r", ToolCall{ToolCall::ReadFile{"a.txt"}}), result("r", "contents", {}, false, 0)});
  EXPECT_TRUE(tool(read, 0).resolved);
  EXPECT_FALSE(tool(read, 0).output);
  EXPECT_FALSE(tool(read, 0).output_bytes);
  EXPECT_FALSE(tool(read, 0).exit_code);

  // Blank exec output: nothing kept.
  auto blank = fold_all({exec_call("c", "ls"), result("c", "  \n\t\n")});
  EXPECT_FALSE(tool(blank, 0).output);
  EXPECT_FALSE(tool(blank, 0).output_bytes);

  // A command that prints secrets.
  auto secret = fold_all({exec_call("c", "env"), result("c", "A=1\nB=2\n")});
  EXPECT_EQ(tool(secret, 0).output, "(output not kept: may contain secrets)");
  EXPECT_EQ(tool(secret, 0).output_bytes, 8u);
  EXPECT_FALSE(tool(secret, 0).output_truncated);
  EXPECT_FALSE(tool(secret, 0).output_lines);

  // 25 lines keep the last 10; 3 lines keep all.
  std::string many;
  for (int i = 1; i <= 25; ++i) many += "l" + std::to_string(i) + "\n";
  auto longer = fold_all({exec_call("c", "seq"), result("c", many)});
  EXPECT_EQ(tool(longer, 0).output, "l16\nl17\nl18\nl19\nl20\nl21\nl22\nl23\nl24\nl25");
  EXPECT_TRUE(tool(longer, 0).output_truncated);
  EXPECT_EQ(tool(longer, 0).output_lines, 25u);
  EXPECT_EQ(tool(longer, 0).output_bytes, many.size());
  auto shorter = fold_all({exec_call("c", "seq"), result("c", "1\n2\n3\n")});
  EXPECT_EQ(tool(shorter, 0).output, "1\n2\n3");
  EXPECT_FALSE(tool(shorter, 0).output_truncated);
  EXPECT_FALSE(tool(shorter, 0).output_lines);

  // A later result replaces the output, the diff statistics and keeps paths unless new ones come.
  std::vector<MessagePart> edit = fold_all({tool_call("e", ToolCall{ToolCall::EditFile{"f", "a", "b"}})});
  auto with_diff = result("e", std::nullopt, proto::ToolDiff{"f", "x\n", "x\ny\n"});
  std::get<AgentEvent::ToolResult>(with_diff.event).preview_paths = {"/p.png"};
  fold_event_into_parts(edit, with_diff);
  EXPECT_FALSE(tool(edit, 0).diff);
  EXPECT_EQ(tool(edit, 0).diff_stats, (std::vector<ToolDiffStat>{{"f", 1, 0}}));
  EXPECT_EQ(tool(edit, 0).preview_paths, (std::vector<std::string>{"/p.png"}));
  EXPECT_FALSE(tool(edit, 0).exit_code);
  fold_event_into_parts(edit, result("e", std::nullopt));
  EXPECT_FALSE(tool(edit, 0).diff_stats);
  EXPECT_EQ(tool(edit, 0).preview_paths, (std::vector<std::string>{"/p.png"}));
}

TEST(Fold, InputsImagesAndSubagents) {
  proto::UserInputQuestion q{"q1", "H", "Pick?", {"a", "b"}, false, std::nullopt, false};
  auto parts = fold_all({text("x"), ev(AgentEvent::InputRequested{"r1", {q}}), ev(AgentEvent::InputRequested{"r1", {}})});
  ASSERT_EQ(ids(parts), (std::vector<std::string>{"t0", "in-r1"}));
  fold_event_into_parts(parts, ev(AgentEvent::InputResolved{"r1", std::vector<proto::UserInputAnswer>{{"q1", {"a"}}}}));
  fold_event_into_parts(parts, ev(AgentEvent::InputResolved{"r1", std::nullopt}));
  const auto* input = parts[1].as<InputPart>();
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->resolved);
  ASSERT_TRUE(input->answers);
  EXPECT_EQ(input->answers->at(0).labels, (std::vector<std::string>{"a"}));

  // An image replaces any part of its id in place.
  auto images = fold_all({text("a"), exec_call("img", "x"), text("b"),
                          ev(AgentEvent::GeneratedImage{"img", "/i.png", "i.png", "image/png"}),
                          ev(AgentEvent::Visual{"v1", "/v.html", "Chart"})});
  EXPECT_EQ(ids(images), (std::vector<std::string>{"t0", "img", "t2", "v1"}));
  EXPECT_EQ(images[1], (MessagePart{"img", ImagePart{"/i.png", "i.png", "image/png"}}));

  // Subagent status on agent tool parts only.
  auto sub = fold_all({tool_call("a1", ToolCall{ToolCall::Mcp{"srv", "Agent", std::nullopt}}),
                       exec_call("x1", "ls")});
  fold_event_into_parts(sub, subagent("a1", text("working")));
  EXPECT_EQ(tool(sub, 0).subagent_status, SubagentStatus::Running);
  fold_event_into_parts(sub, subagent("a1", done(proto::DoneStatus::kErrored)));
  EXPECT_EQ(tool(sub, 0).subagent_status, SubagentStatus::Failed);
  fold_event_into_parts(sub, subagent("a1", text("more")));
  EXPECT_EQ(tool(sub, 0).subagent_status, SubagentStatus::Failed);
  fold_event_into_parts(sub, subagent("a1", ev(AgentEvent::Steered{})));
  EXPECT_EQ(tool(sub, 0).subagent_status, SubagentStatus::Running);
  fold_event_into_parts(sub, subagent("a1", done(proto::DoneStatus::kInterrupted)));
  EXPECT_EQ(tool(sub, 0).subagent_status, SubagentStatus::Done);
  fold_event_into_parts(sub, subagent("x1", ev(AgentEvent::Steered{})));
  EXPECT_FALSE(tool(sub, 1).subagent_status);
  EXPECT_EQ(sub.size(), 2u);
}

}  // namespace
}  // namespace quarn::doc
