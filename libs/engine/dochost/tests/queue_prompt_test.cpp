// The texts the queue composes for agents and edge URLs.
#include <gtest/gtest.h>

#include <vector>

#include "engine/dochost/queue_prompt.h"

namespace quarn::engine::dochost {
namespace {

const std::string kHeading = "Attached images (local files \u2014 open them to view):";

TEST(QueuePrompt, QueuedMessagePromptCases) {
  const std::vector<std::string> two = {"/u/a.png", "/u/b.png"};
  const std::string block = "\n\n" + kHeading + "\n- /u/a.png\n- /u/b.png";
  struct Case {
    std::string text;
    std::vector<std::string> attachments;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"look", two, "look" + block},
      {"  \n", two, "See the attached image(s)." + block},
      {"\u00a0", {"/x"}, "See the attached image(s).\n\n" + kHeading + "\n- /x"},
      {" keep spaces ", two, " keep spaces " + block},
      {"", {}, ""},
      {"  as is \n", {}, "  as is \n"},
      // A prompt composed before keeps its body and gets one block.
      {"look" + block, two, "look" + block},
      {block, two, "See the attached image(s)." + block},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queued_message_prompt(c.text, c.attachments), c.want) << c.text;
  }
}

TEST(QueuePrompt, QueuedMessagePromptIsIdempotent) {
  const std::vector<std::string> two = {"/u/a.png", "/u/b.png"};
  for (const std::string text : {"look", "", "  ", "multi\nline"}) {
    const auto once = queued_message_prompt(text, two);
    EXPECT_EQ(queued_message_prompt(once, two), once) << text;
  }
  // Other attachments than those composed before add their own block.
  const auto once = queued_message_prompt("look", two);
  EXPECT_EQ(queued_message_prompt(once, std::vector<std::string>{"/c"}),
            once + "\n\n" + kHeading + "\n- /c");
}

TEST(QueuePrompt, RespondInputPromptCases) {
  auto q = [](std::string id, std::string text) {
    proto::UserInputQuestion question;
    question.id = std::move(id);
    question.question = std::move(text);
    return question;
  };
  auto a = [](std::string id, std::vector<std::string> labels) {
    return proto::UserInputAnswer{.question_id = std::move(id), .labels = std::move(labels)};
  };
  struct Case {
    std::vector<proto::UserInputQuestion> questions;
    std::vector<proto::UserInputAnswer> answers;
    std::string want;
  };
  const std::string head = "Answering your earlier question:";
  const std::vector<Case> cases = {
      {{q("q1", " Which DB? ")}, {a("q1", {"Postgres", "SQLite"})}, head + "\nWhich DB? \u2014 Postgres, SQLite"},
      {{q("q1", "Which DB?")}, {}, head},
      {{}, {a("q1", {"yes"})}, head + "\nyes"},
      {{q("q1", "Which DB?")}, {a("q2", {"yes"})}, head + "\nyes"},
      {{q("q1", "   ")}, {a("q1", {"yes"})}, head + "\nyes"},
      {{q("q1", "Which DB?")}, {a("q1", {})}, head + "\nWhich DB? \u2014 "},
      {{}, {a("q1", {})}, head + "\n"},
      {{q("q1", "One?"), q("q2", "Two?")},
       {a("q2", {"b"}), a("q1", {"a"})},
       head + "\nTwo? \u2014 b\nOne? \u2014 a"},
  };
  for (const auto& c : cases) EXPECT_EQ(respond_input_prompt(c.questions, c.answers), c.want);
}

TEST(QueuePrompt, TextHashAndSegmentEncoding) {
  EXPECT_EQ(queue_text_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(queue_text_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::vector<std::pair<std::string, std::string>> segments = {
      {"a b/é~-", "a%20b%2F%C3%A9~-"},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"x:y#z?%", "x%3Ay%23z%3F%25"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& [in, want] : segments) EXPECT_EQ(encode_part_segment(in), want) << want;
}

}  // namespace
}  // namespace quarn::engine::dochost
