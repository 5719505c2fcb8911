#include <gtest/gtest.h>

#include "adapters/codex/elicitation.h"
#include "test_util.h"

namespace quarn::codex::elicitation {
namespace {

using test::J;
using test::W;

// Builds the form and answers its first question with `labels` ("-" for no answer at all).
std::string answer(const std::string& params, std::vector<std::string> labels) {
  auto form = build_form(J(params));
  if (!form) return "cannot ask";
  std::vector<proto::UserInputAnswer> answers;
  if (!(labels.size() == 1 && labels[0] == "-")) answers.push_back({questions_of(*form).at(0).id, std::move(labels)});
  return W(reply(*form, answers));
}

std::string one(const std::string& property, bool required = false) {
  return R"({"mode":"form","message":"m","requestedSchema":{"type":"object","properties":{"p":)" + property +
         "}" + (required ? R"(,"required":["p"])" : "") + "}}";
}

TEST(CodexElicitation, QuestionOfAChoiceField) {
  const auto form = build_form(J(R"({"mode":"form","message":" Pick one ","serverName":"S","requestedSchema":{"type":"object",)"
                                 R"("properties":{"P":{"type":"string","enum":["a","b"],"enumNames":["Alpha","Beta"]}},"required":["P"]}})"));
  ASSERT_TRUE(form);
  const auto qs = questions_of(*form);
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].header, "S asks");
  EXPECT_EQ(qs[0].question, "Pick one\n\nP");
  EXPECT_EQ(qs[0].options, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(qs[0].id.size(), 36u);
  EXPECT_EQ(W(reply(*form, {{qs[0].id, {" Beta "}}})), R"({"action":"accept","content":{"P":"b"}})");
  EXPECT_EQ(W(reply(*form, {{qs[0].id, {"Gamma"}}})), R"({"action":"decline"})");
  EXPECT_EQ(W(reply(*form, {{qs[0].id, {}}})), R"({"action":"decline"})");
}

TEST(CodexElicitation, AnswersByFieldKind) {
  struct Case {
    std::string property;
    bool required;
    std::vector<std::string> labels;
    std::string want;
  };
  const Case cases[] = {
      {R"({"type":"integer"})", false, {"42"}, R"({"action":"accept","content":{"p":42}})"},
      {R"({"type":"integer"})", false, {"+7"}, R"({"action":"accept","content":{"p":7}})"},
      {R"({"type":"integer"})", false, {"4.2"}, R"({"action":"decline"})"},
      {R"({"type":"integer"})", false, {"99999999999999999999"}, R"({"action":"decline"})"},
      {R"({"type":"number"})", false, {"4.2"}, R"({"action":"accept","content":{"p":4.2}})"},
      {R"({"type":"number"})", false, {"3"}, R"({"action":"accept","content":{"p":3.0}})"},
      {R"({"type":"number"})", false, {"inf"}, R"({"action":"decline"})"},
      {R"({"type":"boolean"})", false, {"YES"}, R"({"action":"accept","content":{"p":true}})"},
      {R"({"type":"boolean"})", false, {"maybe"}, R"({"action":"accept","content":{"p":false}})"},
      {R"({"type":"boolean","default":true})", false, {"  "}, R"({"action":"accept","content":{"p":true}})"},
      {R"({"type":"string","default":"x"})", false, {}, R"({"action":"accept","content":{"p":"x"}})"},
      {R"({"type":"string"})", false, {}, R"({"action":"accept","content":{}})"},
      {R"({"type":"string"})", true, {}, R"({"action":"decline"})"},
      {R"({"type":"string"})", false, {"-"}, R"({"action":"decline"})"},
      {R"({"type":"string","enum":["a",1]})", false, {"free"}, R"({"action":"accept","content":{"p":"free"}})"},
      {R"({"type":"string","enum":["a","b"],"enumNames":["A"]})", false, {"b"}, R"({"action":"accept","content":{"p":"b"}})"},
      {R"({"type":"array","items":{"anyOf":[{"const":"a","title":"Alpha"},{"const":"b"}]}})", false, {"b", "Alpha"},
       R"({"action":"accept","content":{"p":["b","a"]}})"},
      {R"({"type":"array","items":{"enum":["a",1]}})", false, {"a"}, "cannot ask"},
      {R"({"type":"string","enum":[]})", false, {"a"}, "cannot ask"},
      {R"({"type":"object"})", false, {"a"}, "cannot ask"},
      {R"({"title":"no type"})", false, {"a"}, "cannot ask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    EXPECT_EQ(answer(one(c.property, c.required), c.labels), c.want);
  }
  EXPECT_FALSE(build_form(J(R"({"mode":"url","requestedSchema":{}})")));
  EXPECT_FALSE(build_form(J(R"({"mode":"form"})")));
  EXPECT_FALSE(build_form(J(R"({"requestedSchema":{"properties":[]}})")));
}

TEST(CodexElicitation, PrefillsAndConfirmForms) {
  const auto form = build_form(J(R"({"requestedSchema":{"properties":{"a":{"type":"number","default":2.5,"title":"T"},)"
                                 R"("b":{"type":"string","default":"x","description":"D"},"c":{"type":"boolean","default":true}}}})"));
  ASSERT_TRUE(form);
  const auto qs = questions_of(*form);
  EXPECT_EQ(qs[0].prefill, "2.5");
  EXPECT_EQ(qs[0].question, "T");
  EXPECT_EQ(qs[1].prefill, "x");
  EXPECT_EQ(qs[1].question, "D");
  EXPECT_EQ(qs[2].prefill, std::nullopt);
  EXPECT_EQ(qs[2].options, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(qs[0].header, "MCP server asks");

  const auto confirm = build_form(J(R"({"serverName":"S","requestedSchema":{"properties":{}}})"));
  ASSERT_TRUE(confirm);
  const auto cq = questions_of(*confirm).at(0);
  EXPECT_EQ(cq.question, "S asks to continue. Accept?");
  EXPECT_EQ(cq.options, (std::vector<std::string>{"Accept", "Decline"}));
  EXPECT_EQ(W(reply(*confirm, {{cq.id, {"ACCEPT"}}})), R"({"action":"accept","content":{}})");
  EXPECT_EQ(W(reply(*confirm, {{cq.id, {"Decline"}}})), R"({"action":"decline"})");
  EXPECT_EQ(W(reply(*confirm, {{cq.id, {" accept"}}})), R"({"action":"decline"})");
  EXPECT_EQ(W(reply(*confirm, {})), R"({"action":"decline"})");
}

}  // namespace
}  // namespace quarn::codex::elicitation
