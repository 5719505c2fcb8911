#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/json/parse.h"
#include "base/json/writer.h"
#include "doc/entry.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

json::Value J(std::string_view text) { return json::parse_value(text).value(); }

TEST(PartRecords, StoredRoundTripOfEveryKind) {
  ToolPart tool;
  tool.call = proto::ToolCall{proto::ToolCall::Exec{"ls"}};
  tool.resolved = true;
  tool.is_error = true;
  tool.output = "out";
  tool.exit_code = -1;
  tool.preview_paths = {"a.png"};
  tool.output_truncated = true;
  tool.diff_stats = std::vector<ToolDiffStat>{{"f", 1, 2}};
  tool.subagent_status = SubagentStatus::Done;
  InputPart input;
  input.request_id = "r1";
  proto::UserInputQuestion question;
  question.id = "q";
  question.header = "h";
  question.question = "?";
  question.options = {"a"};
  input.questions = {question};
  input.answers = std::vector<proto::UserInputAnswer>{{"q", {"a"}}};
  const std::vector<MessagePart> parts = {
      MessagePart::text("t", "hello"),
      {"i", ImagePart{"/p.png", "p.png", "image/png"}},
      {"v", VisualPart{"/v", "title"}},
      MessagePart::reasoning("r", "think"),
      {"tool", tool},
      {"r1", input},
      MessagePart::error("e", "bad"),
      {"f", ForkPart{"c0", "Old"}},
      {"s", SwitchPart{"a", "b", "codex", std::nullopt}},
  };
  for (const auto& p : parts) {
    auto stored = part_to_stored(p);
    ASSERT_TRUE(stored);
    auto reread = read_doc_part(doc_part_to_json(*stored));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(part_from_stored(*reread), p) << p.kind();
  }
}

TEST(PartRecords, ReadingRules) {
  struct Case {
    std::string stored;
    MessagePart expected;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","kind":"Tool","text":"x"})", MessagePart::text("a", "x")},
      {R"({"id":"a","kind":"tool"})", MessagePart::text("a", "")},
      {R"({"id":"a","kind":"tool","call":{"kind":"nope"}})", MessagePart::text("a", "")},
      {R"({"id":"a","kind":"visual","path":""})", MessagePart::error("a", "Visual unavailable")},
      {R"({"id":"a","kind":"image","path":"p","name":"n","mimeType":"image/svg+xml"})",
       MessagePart::error("a", "Generated image unavailable")},
      {R"({"id":"a","kind":"image","path":"p","name":"","mimeType":"image/png"})",
       MessagePart::error("a", "Generated image unavailable")},
      {R"({"id":"a","kind":"input","questions":"x"})", {"a", InputPart{"a", {}, false, std::nullopt}}},
      {R"({"id":"a","kind":"error","future":1})", MessagePart::error("a", "")},
  };
  for (const auto& c : cases) {
    auto stored = read_doc_part(J(c.stored));
    ASSERT_TRUE(stored) << c.stored;
    EXPECT_EQ(part_from_stored(*stored), c.expected) << c.stored;
  }
  // A tool without isError is unresolved even when "resolved" is stored.
  auto tool = part_from_stored(*read_doc_part(J(R"({"id":"a","kind":"tool","call":{"kind":"exec","command":"c"},"resolved":true,"diff":5})")));
  ASSERT_TRUE(tool.as<ToolPart>());
  EXPECT_FALSE(tool.as<ToolPart>()->resolved);
  EXPECT_FALSE(tool.as<ToolPart>()->diff);
  // Strict reader failures.
  EXPECT_EQ(read_doc_part(J(R"({"id":"a"})")).error(), "missing field `kind`");
  EXPECT_FALSE(read_doc_part(J(R"({"id":"a","kind":"tool","exitCode":2147483648})")));
  EXPECT_FALSE(read_doc_part(J(R"({"id":"a","kind":"tool","outputBytes":-1})")));
  EXPECT_TRUE(read_doc_part(J(R"({"id":"a","kind":"tool","exitCode":-1})")));
}

TEST(PartRecords, ClientJsonForm) {
  ToolPart t;
  t.call = proto::ToolCall{proto::ToolCall::Exec{"ls"}};
  EXPECT_EQ(json::write(part_to_json({"p", t})),
            R"({"kind":"tool","id":"p","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false})");
  EXPECT_EQ(json::write(part_to_json({"r", InputPart{"r", {}, false, std::nullopt}})),
            R"({"kind":"input","id":"r","requestId":"r","questions":[],"resolved":false})");
  auto e = testing::make_entry("m", {MessagePart::text("p", "x")});
  e.status = MessageStatus::Complete;
  EXPECT_EQ(json::write(entry_to_json(e)),
            R"({"id":"m","role":"assistant","parts":[{"kind":"text","id":"p","text":"x"}],"createdAt":1000,"deviceId":"dev-a","status":"complete"})");
}

TEST(EntryParse, StrictEntries) {
  auto e = parse_entry(J(R"({"id":"m","role":"user","createdAt":5,"deviceId":"d","status":null,"parts":[{"id":"p","kind":"text","text":"hi"}]})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "m");
  EXPECT_EQ(e->role, MessageRole::User);
  EXPECT_FALSE(e->status);
  ASSERT_EQ(e->parts.size(), 1u);
  EXPECT_FALSE(parse_entry(J("[1,2]")));
}

TEST(EntryParse, SalvageKeepsWhatCanBeRead) {
  testing::CapturedLog log;
  auto e = parse_entry(J(R"({"id":"m","role":"user","createdAt":5,"parts":[{"id":"p","kind":"text","text":"hi"}]})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->device_id, "");
  EXPECT_EQ(e->parts.size(), 1u);
  auto lines = log.with("transcript entry failed strict parse; salvaged");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "transcript entry failed strict parse; salvaged entry=m error=\"missing field `deviceId`\" "
            "salvaged_parts=1 dropped_parts=0");
}

TEST(EntryParse, SalvagedPartsAndFields) {
  testing::CapturedLog log;
  const auto value = J(R"({"id":7,"role":"robot","createdAt":1.5,"durationMs":1.5,"status":"Complete","parts":[
      "junk",
      {"text":"no id"},
      {"id":"img","kind":"image","path":"","name":"n","mimeType":"image/png","resolved":"x"},
      {"id":"both","kind":5,"reasoning":"r","text":"t"},
      {"id":"err","kind":5,"call":{"kind":"nope"},"message":"m"},
      {"id":"gone","kind":5,"call":{"kind":"nope"}},
      {"id":"tool","kind":5,"call":{"kind":"exec","command":"c"},"exitCode":4294967296,"previewPaths":["a"],"outputLines":3},
      {"id":"tool2","kind":5,"call":{"kind":"exec","command":"c"},"resolved":false,"exitCode":-1}
  ]})");
  auto e = parse_entry(value);
  ASSERT_TRUE(e);
  const std::string id = e->id;
  EXPECT_TRUE(id.starts_with("recovered-"));
  // SipHash-1-3 (zero key) of the compact JSON text and 0xFF, computed apart.
  EXPECT_EQ(id, "recovered-476db9c33333ca7c");
  EXPECT_EQ(parse_entry(value)->id, id);  // stable across reads
  EXPECT_EQ(e->role, MessageRole::Assistant);
  EXPECT_EQ(e->created_at, 0);
  EXPECT_FALSE(e->duration_ms);
  EXPECT_FALSE(e->status);
  ASSERT_EQ(e->parts.size(), 6u);
  EXPECT_EQ(e->parts[0], MessagePart::text(id + "#recovered-1", "no id"));
  EXPECT_EQ(e->parts[1], MessagePart::error("img", "Generated image unavailable"));
  EXPECT_EQ(e->parts[2], MessagePart::reasoning("both", "r"));
  EXPECT_EQ(e->parts[3], MessagePart::error("err", "m"));
  const auto* tool = e->parts[4].as<ToolPart>();
  ASSERT_TRUE(tool);
  EXPECT_TRUE(tool->resolved);
  EXPECT_FALSE(tool->exit_code);
  EXPECT_EQ(tool->preview_paths, std::vector<std::string>{"a"});
  EXPECT_EQ(tool->output_lines, 3u);
  const auto* tool2 = e->parts[5].as<ToolPart>();
  ASSERT_TRUE(tool2);
  EXPECT_FALSE(tool2->resolved);
  EXPECT_EQ(tool2->exit_code, -1);
  auto lines = log.with("transcript entry failed strict parse; salvaged");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("salvaged_parts=6 dropped_parts=2"), std::string::npos);
}

TEST(EntryParse, FingerprintIsSipHash13OverCompactJsonAndFF) {
  // Expected values from an independent SipHash-1-3 (zero key) over the
  // compact JSON text followed by 0xFF.
  const auto entry = J(R"({"id":"m1", "role":"user", "createdAt":1700000000000, "deviceId":"dev",
      "parts":[{"id":"p","kind":"text","text":"h\u00e9llo \u2192 w\u00f6rld"}]})");
  EXPECT_EQ(entry_fingerprint(entry), 0x080515ee0b82de08u);
  EXPECT_EQ(entry_fingerprint(json::Object()), 0x5477a4babbc26733u);
}

TEST(EntryParse, SalvageWarningsRedactQuotedSecrets) {
  testing::CapturedLog log;
  auto e = parse_entry(J(R"({"id":"m","role":"user","createdAt":"ghp_abcdefghijklmnopqrstuvwxyz0123456789","deviceId":"d","parts":[]})"));
  ASSERT_TRUE(e);
  auto lines = log.with("transcript entry failed strict parse; salvaged");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("ghp_"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("invalid type: string"), std::string::npos) << lines[0];
}

SessionMessageEntry seg(std::string id, std::vector<std::string> parts, std::optional<std::string> of = std::nullopt,
                        std::optional<std::int64_t> duration = std::nullopt) {
  std::vector<MessagePart> ps;
  for (auto& p : parts) ps.push_back(MessagePart::text(p, p));
  auto e = testing::make_entry(std::move(id), std::move(ps));
  e.continuation_of = std::move(of);
  e.duration_ms = duration;
  return e;
}

std::vector<std::string> shape(const std::vector<SessionMessageEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) {
    std::string s = e.id + ":";
    for (const auto& p : e.parts) s += p.id;
    out.push_back(s);
  }
  return out;
}

TEST(ContinuationJoin, Table) {
  struct Case {
    std::vector<SessionMessageEntry> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{seg("A", {"a"}), seg("B", {"b"}, "A", 900), seg("C", {"c"}, "A")}, {"A:abc"}},
      {{seg("B", {"b"}, "A"), seg("A", {"a"})}, {"B:b", "A:a"}},
      {{seg("A", {"a"}), seg("B", {"b"}, "X")}, {"A:a", "B:b"}},
      {{seg("A", {"a"}), seg("B", {"b"}, "A"), seg("C", {"c"}, "B")}, {"A:ab", "C:c"}},
      {{seg("A", {"a1"}), seg("A", {"a2"}), seg("B", {"b"}, "A")}, {"A:a1", "A:a2b"}},
      {{seg("A", {"a"}), seg("B", {"b"})}, {"A:a", "B:b"}},
  };
  for (const auto& c : cases) {
    auto joined = join_continuation_entries(c.in);
    EXPECT_EQ(shape(joined), c.out);
    std::vector<SharedEntry> shared;
    for (const auto& e : c.in) shared.push_back(std::make_shared<const SessionMessageEntry>(e));
    auto before = shared;
    auto js = join_continuation_shared(shared);
    std::vector<SessionMessageEntry> copied;
    for (const auto& e : js) copied.push_back(*e);
    EXPECT_EQ(copied, joined);
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(*before[i], c.in[i]);  // never modified
  }
  auto joined = join_continuation_entries(cases[0].in);
  EXPECT_EQ(joined[0].duration_ms, 900);
}

}  // namespace
}  // namespace quarn::doc
