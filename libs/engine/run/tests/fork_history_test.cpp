// The earlier conversation wrapped around a message for an agent that never saw it.
#include <gtest/gtest.h>

#include "doc/session_doc.h"
#include "engine/run/fork_history.h"
#include "engine/sessions/tests/sessions_fakes.h"
#include "run_world.h"

namespace quarn::engine::run {
namespace {

using proto::HarnessId;
namespace sf = sessions::testing;

struct History {
  History() {
    proto::Chat row;
    row.id = "side";
    row.parent_chat_id = "main";
    ws->chats["side"] = row;
  }
  void add(std::string id, doc::MessageRole role, std::vector<doc::MessagePart> parts) {
    doc::SessionMessageEntry e;
    e.id = std::move(id);
    e.role = role;
    e.parts = std::move(parts);
    e.status = doc::MessageStatus::Complete;
    ASSERT_TRUE(doc.push_message(e).has_value());
  }
  void say(std::string id, doc::MessageRole role, std::string text) {
    add(id, role, {doc::MessagePart::text(id + "-t", std::move(text))});
  }
  std::optional<std::string> wrapped(std::string_view prompt, std::optional<SessionContext> session = std::nullopt) {
    return fork_history_prompt(ws, "side", doc, HarnessId::Kind::ClaudeCode, prompt, std::nullopt, session);
  }

  std::shared_ptr<sf::FakeWorkspace> ws = std::make_shared<sf::FakeWorkspace>();
  doc::SessionDoc doc = doc::SessionDoc::init("side").value();
};

struct ForkHistory : ::testing::Test, History {};

TEST_F(ForkHistory, ASideChatsFirstRunGetsTheWholeConversation) {
  say("u1", doc::MessageRole::User, "what is \"x\"?");
  say("a1", doc::MessageRole::Assistant, "x is y");
  add("a2", doc::MessageRole::Assistant, {doc::MessagePart{"r", doc::ReasoningPart{"thinking"}}});  // no message
  EXPECT_EQ(wrapped("and z?"),
            "Continue this side conversation using the following prior conversation as context.\n"
            "<conversation>\n"
            "[{\"role\":\"user\",\"text\":\"what is \\\"x\\\"?\"},{\"role\":\"assistant\",\"text\":\"x is y\"}]\n"
            "</conversation>\n\nand z?");
}

TEST_F(ForkHistory, TheBudgetKeepsTheNewestMessagesAndCountsTheRest) {
  // Texts are clipped at 8,000 characters; characters JSON writes as six
  // bytes make two such messages more than the 80,000-byte budget.
  const std::string big = std::string(7'000, '\x01') + std::string(7'000, '\x02');
  say("u1", doc::MessageRole::User, "one");
  say("u2", doc::MessageRole::User, big);
  say("u3", doc::MessageRole::User, big);
  const auto out = wrapped("go");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\n(2 earlier messages omitted for length.)\n<conversation>\n"), std::string::npos);
  EXPECT_EQ(out->find("\"one\""), std::string::npos);
  EXPECT_NE(out->find("\u2026 [truncated]"), std::string::npos) << "the kept text was clipped";
}

TEST_F(ForkHistory, NothingIsWrappedWhenItIsNotDue) {
  say("u1", doc::MessageRole::User, "hello");
  struct Case {
    const char* name;
    std::function<void(History&)> setup;
    std::string prompt;
    std::optional<SessionContext> session;
  };
  const Case cases[] = {
      {"a chat without a parent or switch", [](History& t) { t.ws->chats["side"].parent_chat_id.reset(); },
       "go", std::nullopt},
      {"a native command", [](History&) {}, "/compact", std::nullopt},
      {"the session that already had it",
       [](History& t) { ASSERT_TRUE(t.doc.set_fork_history_session("prov-1").has_value()); }, "go",
       SessionContext{"prov-1"}},
      {"a resumed session without a fork mark", [](History&) {}, "go", SessionContext{"prov-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    History t;
    t.say("u1", doc::MessageRole::User, "hello");
    c.setup(t);
    EXPECT_FALSE(t.wrapped(c.prompt, c.session));
  }
}

// End to end: the first run of a side chat sends the parent's conversation
// around the person's message; the message itself is not in the history.
TEST(ForkHistoryRun, ASideChatsFirstRunSendsTheEarlierConversation) {
  fakes::World w;
  proto::Chat row;
  row.id = "c1";
  row.parent_chat_id = "parent";
  w.host->ws->chats["c1"] = row;
  doc::SessionMessageEntry earlier;
  earlier.id = "p1";
  earlier.role = doc::MessageRole::User;
  earlier.parts.push_back(doc::MessagePart::text("p1-t", "from the parent"));
  earlier.status = doc::MessageStatus::Complete;
  ASSERT_TRUE(w.host->handle("c1")->doc().push_message(earlier).has_value());

  ASSERT_TRUE(w.dispatch("m1").has_value());
  ASSERT_TRUE(fakes::eventually([&] { return w.harness->launched(); }));
  EXPECT_EQ(w.harness->request().prompt,
            std::string(kSideChatIntro) +
                "\n<conversation>\n[{\"role\":\"user\",\"text\":\"from the parent\"}]\n</conversation>\n\nhello there");
  // The provider session that had it is remembered, so it never gets it again.
  proto::AgentEvent::SessionStarted started;
  started.session_id = "prov-9";
  w.harness->send(proto::AgentEvent{started});
  ASSERT_TRUE(fakes::eventually([&] { return w.host->handle("c1")->doc().fork_history_session() == "prov-9"; }));
  EXPECT_TRUE(w.end().value());
}

TEST_F(ForkHistory, ClipsCountCharacters) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string clipped;
    std::string ellipsis;
  };
  const Case cases[] = {
      {"abc", 3, "abc", "abc"},
      {"abcd", 3, "abc\u2026 [truncated]", "abc\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026 [truncated]", "\u00e9\u00e9\u2026"},
      {"", 0, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clip_for_history(c.text, c.n), c.clipped) << c.text;
    EXPECT_EQ(clip_with_ellipsis(c.text, c.n), c.ellipsis) << c.text;
  }
}

}  // namespace
}  // namespace quarn::engine::run
