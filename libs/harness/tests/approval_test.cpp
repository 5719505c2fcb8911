// Approval question texts and the model options comparison.
#include <gtest/gtest.h>

#include <set>

#include "base/json/parse.h"
#include "base/uuid.h"
#include "harness/approval.h"
#include "harness/model_options.h"

namespace quarn::harness {
namespace {

TEST(ApprovalTest, QuestionSentencesForEveryKind) {
  struct Case {
    proto::UserInputQuestion q;
    const char* header;
    const char* sentence;
  };
  const Case cases[] = {
      {approval::edit("Codex", {"src/a.rs", "b.txt"}), "Approve file change",
       "Codex wants to modify src/a.rs, b.txt. Allow it?"},
      {approval::edit("Codex", {"only.txt"}), "Approve file change", "Codex wants to modify only.txt. Allow it?"},
      {approval::edit("Codex", {}), "Approve file change", "Codex wants to modify files. Allow it?"},
      {approval::tool("Claude Code", "WebFetch", "  https://x.test  "), "Approve tool",
       "Claude Code wants to use WebFetch (https://x.test). Allow it?"},
      {approval::tool("Claude Code", "WebFetch", " \t "), "Approve tool", "Claude Code wants to use WebFetch. Allow it?"},
      {approval::tool("Claude Code", "WebFetch", std::nullopt), "Approve tool",
       "Claude Code wants to use WebFetch. Allow it?"},
      {approval::command("Muse Code", "  ls -la\n"), "Approve command", "Muse Code wants to run `ls -la`. Allow it?"},
      {approval::command("Muse Code", "   "), "Approve command", "Muse Code wants to run a command. Allow it?"},
      {approval::command(" Pi ", ""), "Approve command", " Pi  wants to run a command. Allow it?"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    EXPECT_EQ(c.q.header, c.header);
    EXPECT_EQ(c.q.question, c.sentence);
    EXPECT_EQ(c.q.options, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_FALSE(c.q.multiline);
    EXPECT_FALSE(c.q.multi_select);
    EXPECT_FALSE(c.q.prefill.has_value());
    ASSERT_EQ(c.q.id.size(), 36u);
    auto uuid = base::Uuid::parse(c.q.id);
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid->version(), 4);
    EXPECT_EQ(uuid->to_string(), c.q.id);  // lower case
    ids.insert(c.q.id);
  }
  EXPECT_EQ(ids.size(), std::size(cases));
}

TEST(ModelOptionsTest, NotSetValuesAndTextFormsCompare) {
  const auto obj = [](const char* text) { return json::parse_value(text)->as_object(); };
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"{}", "{}", true},
      {R"({"fast":null})", "{}", true},
      {R"({"fast":""})", R"({"fast":null})", true},
      {R"({"fast":"on"})", "{}", false},
      {"{}", R"({"fast":"on"})", false},
      {R"({"fast":true})", R"({"fast":"true"})", true},
      {R"({"n":1})", R"({"n":"1"})", true},
      {R"({"n":1})", R"({"n":1.0})", false},
      {R"({"a":1,"b":"x"})", R"({"b":"x","a":1})", true},
      {R"({"o":{"k":[1]}})", R"({"o":{"k":[1]}})", true},
      {R"({"o":{"k":[1]}})", R"({"o":{"k":[2]}})", false},
      {R"({"a":"x"})", R"({"a":"y"})", false},
  };
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(same_model_options(obj(a), obj(b)), same) << a << " vs " << b;
  }
}

}  // namespace
}  // namespace quarn::harness
