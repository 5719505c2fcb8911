// The command queue in the session document: stored forms, reads, status
// changes and malformed entries. The records and the verdicts are tested in
// commands_test.cpp.
#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "command_support.h"
#include "crdt/value_json.h"
#include "doc/internal/session_state.h"
#include "doc/session_doc.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

using testing::command;
using testing::T;

TEST(CommandDocument, QueueReadAndStatus) {
  testing::CapturedLog log;
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.queue_command(command("c1", CommandSteer{"more", std::nullopt})));
  auto c2 = command("c2", CommandInterrupt{});
  c2.based_on = CommandBasedOn{"turn-1", std::nullopt};
  c2.expires_at = T + 5;
  ASSERT_TRUE(doc.queue_command(c2));
  ASSERT_TRUE(doc.queue_command(command("c1", CommandInterrupt{})));

  auto stored = crdt::value_to_json(doc.root_list(kCommandsRoot).get_deep_value());
  EXPECT_EQ(json::write(stored.at(0)),
            R"({"id":"c1","issuedAt":1700000000000,"issuedBy":"dev-a","kind":"steer",)"
            R"("payload":{"kind":"steer","messageId":null,"prompt":"more"},"status":"pending"})");
  EXPECT_EQ(json::write(stored.at(1).at("basedOn")), R"({"frontier":null,"turnId":"turn-1"})");

  auto read = doc.read_commands();
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], command("c1", CommandSteer{"more", std::nullopt}));
  EXPECT_EQ(read[1], c2);

  // Duplicated ids: only the first changes; a missing resolution keeps the old one.
  ASSERT_TRUE(doc.set_command_status("c1", SessionCommandStatus::Applied, "ran"));
  ASSERT_TRUE(doc.set_command_status("c1", SessionCommandStatus::Cancelled, std::nullopt));
  read = doc.read_commands();
  EXPECT_EQ(read[0].status, SessionCommandStatus::Cancelled);
  EXPECT_EQ(read[0].resolution, "ran");
  EXPECT_EQ(read[2].status, SessionCommandStatus::Pending);
  auto missing = doc.set_command_status("c9", SessionCommandStatus::Applied, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "schema: command c9 not found");
  EXPECT_TRUE(log.with("skipping malformed command entry").empty());
}

TEST(CommandDocument, MalformedEntriesWarnOncePerChangeButPlainOnesEveryRead) {
  testing::CapturedLog log;
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.queue_command(command("good", CommandInterrupt{})));
  ASSERT_TRUE(doc.queue_command(command("bad", CommandInterrupt{})));
  auto list = doc.root_list(kCommandsRoot);
  ASSERT_TRUE(internal::map_at(*doc.doc(), list, 1)->insert("status", crdt::Value("done")));
  ASSERT_TRUE(list.push(crdt::Value("junk")));
  doc.commit();
  EXPECT_EQ(doc.read_commands().size(), 1u);
  EXPECT_EQ(doc.read_commands().size(), 1u);
  auto warnings = log.with("skipping malformed command entry");
  EXPECT_EQ(warnings.size(), 3u);  // the map once, the plain string twice
}

TEST(CommandDocument, ResolveInputMarksTheQuestionPart) {
  auto doc = SessionDoc::init("c").value();
  auto tool = testing::tool_part("r1", proto::ToolCall{proto::ToolCall::Exec{"x"}});
  ASSERT_TRUE(doc.push_message(testing::make_entry("m", {tool, MessagePart{"q", InputPart{"r2", {}, false, std::nullopt}}})));
  EXPECT_FALSE(doc.resolve_input("r1", {}).value());
  EXPECT_TRUE(doc.resolve_input("r2", {proto::UserInputAnswer{"q", {"yes"}}}).value());
  auto part = doc.read_entries().value()[0].parts[1];
  const auto* input = part.as<InputPart>();
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->resolved);
  EXPECT_EQ(input->answers, (std::vector<proto::UserInputAnswer>{{"q", {"yes"}}}));
}

}  // namespace
}  // namespace quarn::doc
