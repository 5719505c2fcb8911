// Parameter records: one row per quoted reading message or written form.
#include <gtest/gtest.h>

#include "records_support.h"
#include "rpc/records/command_params.h"
#include "rpc/records/mutate_params.h"
#include "rpc/records/queue_params.h"

namespace quarn::rpc::records {
namespace {

using testing::check;
using testing::read_ok;
using testing::reply;
using testing::Row;

TEST(ParamsReading, FrameRules) {
  check({
      {reply<QueueMessageParams>, "", "bad params: invalid type: null, expected struct QueueMessageParams"},
      {reply<QueueMessageParams>, "7", "bad params: invalid type: integer `7`, expected struct QueueMessageParams"},
      {reply<QueueMessageParams>, R"("a\tb\u0001\u00e9\u200b\u00a0e\u0301 \"\\")",
       "bad params: invalid type: string \"a\\tb\\u{1}\u00e9\\u{200b}\\u{a0}e\\u{301} \\\"\\\\\", expected struct "
       "QueueMessageParams"},
      {reply<QueueMessageParams>, "{}", "bad params: missing field `chatId`"},
      {reply<QueueMessageParams>, R"({"chatId":"c"})", "bad params: missing field `text`"},
      {reply<QueueMessageParams>, R"({"chatId":5})", "bad params: invalid type: integer `5`, expected a string"},
      {reply<QueueMessageParams>, R"({"ChatId":"c","text":"t"})", "bad params: missing field `chatId`"},
      {reply<QueueMessageParams>, R"({"chatId":"c","text":"t","x":{"deep":[1,{"y":null}]}})", ""},
      {reply<QueueMessageParams>, R"({"chatId":"c","text":"t","holdForTurnEnd":null})",
       "bad params: invalid type: null, expected a boolean"},
      {reply<QueueMessageParams>, R"({"chatId":"c","text":"t","attachments":null})",
       "bad params: invalid type: null, expected a sequence"},
      {reply<QueueMessageParams>, "[]", "bad params: invalid length 0, expected struct QueueMessageParams with 5 elements"},
      {reply<QueueMessageParams>, R"(["c"])",
       "bad params: invalid length 1, expected struct QueueMessageParams with 5 elements"},
      {reply<QueueMessageParams>, R"(["c","t",[],false,[],1])",
       "bad params: invalid length 6, expected fewer elements in array"},
      {reply<QueueMessageParams>, R"({"chatId":"c","text":"t","transfers":[{"uploadId":"u"}]})",
       "bad params: missing field `fileName`"},
      {reply<QueueMessageParams>, R"({"chatId":"c","text":"t","transfers":[["u"]]})",
       "bad params: invalid length 1, expected struct AttachmentTransfer with 2 elements"},
      {reply<QueuedMessageParams>, R"({"chatId":"c","id":"m","toIndex":-1})",
       "bad params: invalid value: integer `-1`, expected usize"},
      {reply<QueuedMessageParams>, R"({"chatId":"c","id":"m","toIndex":1.5})",
       "bad params: invalid type: floating point `1.5`, expected usize"},
      {reply<QueuedMessageParams>, R"({"chatId":"c","id":"m","toIndex":2.0})",
       "bad params: invalid type: floating point `2.0`, expected usize"},
      {reply<BeginQueuedMessageEditParams>, R"({"chatId":"c","id":"m","editorDeviceId":"d"})",
       "bad params: missing field `editorInstanceId`"},
  });
  auto q = read_ok<QueueMessageParams>(R"(["c1","hello"])");
  EXPECT_EQ(q.chat_id, "c1");
  EXPECT_EQ(q.text, "hello");
  EXPECT_FALSE(q.hold_for_turn_end);
  EXPECT_TRUE(q.transfers.empty());
}

TEST(ParamsReading, Enumerations) {
  const char* base = R"({"chatId":"c","id":"m","leaseId":"l","action":)";
  auto finish = [&](const char* action) { return std::string(base) + action + "}"; };
  const std::string commit = finish(R"("commit")"), unit = finish(R"({"commit":null})"),
                    upper = finish(R"("Commit")"), empty = finish("{}"), two = finish(R"({"commit":null,"cancel":null})"),
                    payload = finish(R"({"commit":1})"), number = finish("3");
  check({
      {reply<FinishQueuedMessageEditParams>, commit.c_str(), ""},
      {reply<FinishQueuedMessageEditParams>, unit.c_str(), ""},
      {reply<FinishQueuedMessageEditParams>, upper.c_str(),
       "bad params: unknown variant `Commit`, expected one of `commit`, `cancel`, `discard`, `releaseUnchanged`"},
      {reply<FinishQueuedMessageEditParams>, empty.c_str(),
       "bad params: invalid value: map, expected map with a single key"},
      {reply<FinishQueuedMessageEditParams>, two.c_str(),
       "bad params: invalid value: map, expected map with a single key"},
      {reply<FinishQueuedMessageEditParams>, payload.c_str(), "bad params: invalid type: integer `1`, expected unit"},
      {reply<FinishQueuedMessageEditParams>, number.c_str(),
       "bad params: invalid type: integer `3`, expected string or map"},
  });
  auto f = read_ok<FinishQueuedMessageEditParams>(R"(["c","m","l","cancel"])");
  EXPECT_EQ(f.action, FinishQueuedMessageEditAction::kCancel);
  EXPECT_FALSE(f.text);
  EXPECT_FALSE(f.attachments);
}

TEST(ParamsReading, Commands) {
  check({
      {reply<QueueCommandParams>, R"({"chatId":"c","command":{"kind":"interrupt","extra":1}})", ""},
      {reply<QueueCommandParams>, R"({"chatId":"c","command":{}})", "bad params: missing field `kind`"},
      {reply<QueueCommandParams>, R"({"chatId":"c","command":{"kind":"Run"}})",
       "bad params: unknown variant `Run`, expected one of `run`, `steer`, `interrupt`, `respondInput`"},
      {reply<QueueCommandParams>, R"({"chatId":"c","command":{"kind":0}})",
       "bad params: invalid type: integer `0`, expected variant identifier"},
      {reply<QueueCommandParams>, R"({"chatId":"c","command":{"prompt":"p","kind":"steer"}})", ""},
      {reply<QueueCommandParams>, R"({"chatId":"c","command":["steer","p",null]})", ""},
      {reply<QueueCommandParams>, R"({"chatId":"c","command":["steer","p"]})",
       "bad params: invalid length 1, expected struct variant SessionCommandPayload::Steer with 2 elements"},
      {reply<QueueCommandParams>, R"({"chatId":"c","command":{"kind":"steer"}})", "bad params: missing field `prompt`"},
      {reply<QueueCommandParams>, R"({"chatId":"c","command":{"kind":"run","request":{"prompt":"p","cwd":"/","sandbox":"read-only"}}})",
       "bad params: missing field `messageId`"},
      {reply<QueueCommandParams>, R"({"chatId":"c","command":"steer"})",
       "bad params: invalid type: string \"steer\", expected internally tagged enum SessionCommandPayload"},
      {reply<RelayCommandParams>,
       R"({"chatId":"c","entry":{"id":"e","payload":{"kind":"interrupt"},"issuedBy":"d","issuedAt":1}})",
       "bad params: missing field `status`"},
      {reply<RelayCommandParams>,
       R"({"chatId":"c","entry":{"id":"e","payload":{"kind":"interrupt"},"issuedBy":"d","issuedAt":1,"status":"Applied"}})",
       "bad params: unknown variant `Applied`, expected one of `pending`, `applied`, `rejected`, `expired`, `superseded`, `cancelled`"},
      {reply<RelayCommandParams>,
       R"({"chatId":"c","entry":{"id":"e","payload":{"kind":"interrupt"},"issuedBy":"d","issuedAt":1.5,"status":"pending"}})",
       "bad params: invalid type: floating point `1.5`, expected i64"},
  });
  auto relay = read_ok<RelayCommandParams>(
      R"({"chatId":"c","entry":{"id":"e","payload":{"kind":"interrupt"},"issuedBy":"d","issuedAt":1,"basedOn":{},"status":"pending"}})");
  ASSERT_TRUE(relay.entry.based_on);
  EXPECT_FALSE(relay.entry.based_on->turn_id);
}

TEST(ParamsReading, SidebarChanges) {
  auto change = [](std::string_view inner) {
    return R"({"op":"changeSidebarPin","change":)" + std::string(inner) + "}";
  };
  auto unpin = read_ok<MutateParams>(change(R"({"sessionId":"c1","action":"unpin"})"));
  auto& pin_change = std::get<mutate::ChangeSidebarPin>(unpin).change;
  EXPECT_EQ(pin_change.action, proto::SidebarPinChange::Action::kUnpin);
  EXPECT_EQ(pin_change.session_id, "c1");
  EXPECT_EQ(std::get<mutate::ChangeSidebarPin>(read_ok<MutateParams>(change(R"(["unpin","c1"])"))).change, pin_change);
  EXPECT_EQ(std::get<mutate::ChangeSidebarPin>(read_ok<MutateParams>(change(R"({"action":2,"sessionId":"c1"})"))).change,
            pin_change);

  struct C {
    const char* inner;
    const char* reply;
  };
  const C cases[] = {
      {R"(["pin","c1"])", "bad params: invalid length 1, expected struct variant SidebarPinChange::Pin with 3 elements"},
      {R"(["move","c1"])", "bad params: invalid length 1, expected struct variant SidebarPinChange::Move with 3 elements"},
      {R"(["pin","c1",null,null])", ""},
      {R"({"action":"pin","sessionId":"c1"})", ""},
      {R"({"action":4})", "bad params: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"action":"Pin"})", "bad params: unknown variant `Pin`, expected one of `pin`, `move`, `unpin`, `section`"},
      {R"({"action":null})", "bad params: invalid type: null, expected variant identifier"},
      {R"({"sessionId":"c1"})", "bad params: missing field `action`"},
      {R"("x")", "bad params: invalid type: string \"x\", expected internally tagged enum SidebarPinChange"},
      {R"({"action":"unpin","sessionId":"c1","other":1})", ""},
      {R"({"action":"section","change":["move","s1"]})", ""},
      {R"({"action":"section","change":["assign","c1"]})",
       "bad params: invalid length 1, expected struct variant SidebarSectionChange::Assign with 4 elements"},
      {R"({"action":"section","change":["assign","c1",null]})", ""},
      {R"({"action":"section","change":{"action":"collapse","id":"s"}})", "bad params: missing field `collapsed`"},
      {R"({"action":"section","change":{"action":"collapse","id":"s","collapsed":null}})",
       "bad params: invalid type: null, expected a boolean"},
      {R"({"action":"section","change":{"action":"rename","id":"s"}})", "bad params: missing field `name`"},
      {R"({"action":"section","change":7})",
       "bad params: invalid type: integer `7`, expected internally tagged enum SidebarSectionChange"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply<MutateParams>(change(c.inner)), c.reply) << c.inner;

  auto import = std::get<mutate::ChangeSidebarPin>(read_ok<MutateParams>(change(
                                                       R"({"action":"section","change":{"action":"import","sections":[{"id":"s","name":"S","sessionIds":["x"]}]}})")))
                    .change.change;
  ASSERT_EQ(import.sections.size(), 1u);
  EXPECT_TRUE(import.sections[0].session_ids.empty());
  EXPECT_FALSE(import.sections[0].collapsed);
  EXPECT_EQ(json::to_string(proto::SidebarSection{"s", "S", {}, false}),
            R"({"id":"s","name":"S","session_ids":[],"collapsed":false})");
}

TEST(ParamsReading, Mutations) {
  check({
      {reply<MutateParams>, R"({"op":"deleteChat","chatId":"c"})", ""},
      {reply<MutateParams>, R"(["deleteChat","c"])", ""},
      {reply<MutateParams>, R"({"chatId":"c","title":"t","op":"renameChat"})", ""},
      {reply<MutateParams>, R"({"op":"renameChat","chatId":"c"})", "bad params: missing field `title`"},
      {reply<MutateParams>, R"(["renameChat","c"])",
       "bad params: invalid length 1, expected struct variant MutateParams::RenameChat with 2 elements"},
      {reply<MutateParams>, R"(["deleteSpace","s",1])", "bad params: invalid length 2, expected 1 element in sequence"},
      {reply<MutateParams>, R"(["createChat"])",
       "bad params: invalid length 0, expected struct variant MutateParams::CreateChat with 10 elements"},
      {reply<MutateParams>, R"(["createChat","c",null,null,null,null,null,null,null,false,null,1])",
       "bad params: invalid length 11, expected 10 elements in sequence"},
      {reply<MutateParams>, R"({"op":"setChatArchived","chatId":"c","archived":null})",
       "bad params: invalid type: null, expected a boolean"},
      {reply<MutateParams>, R"({"op":"markChatSeen","chatId":"c","at":1.5})",
       "bad params: invalid type: floating point `1.5`, expected i64"},
      {reply<MutateParams>, R"({"op":"markChatSeen","chatId":"c","at":9223372036854775808})",
       "bad params: invalid value: integer `9223372036854775808`, expected i64"},
      {reply<MutateParams>, R"({"op":"markChatSeen","chatId":"c","at":null})", ""},
      {reply<MutateParams>, R"({"op":"CreateChat","chatId":"c"})",
       "bad params: unknown variant `CreateChat`, expected one of `createChat`, `createSpace`, `renameSpace`, "
       "`setSpaceIcon`, `deleteSpace`, `renameChat`, `setChatBranch`, `setChatCwd`, `setChatActivity`, `setChatHost`, "
       "`setChatArchived`, `changeSidebarPin`, `setChatConfig`, `deleteChat`, `renameDevice`, `removeDevice`, "
       "`markChatSeen`, `setChatSleep`"},
      {reply<MutateParams>, R"({"op":3})", "bad params: invalid type: integer `3`, expected variant identifier"},
      {reply<MutateParams>, "{}", "bad params: missing field `op`"},
      {reply<MutateParams>, "[]", "bad params: missing field `op`"},
      {reply<MutateParams>, "true", "bad params: invalid type: boolean `true`, expected internally tagged enum MutateParams"},
      {reply<MutateParams>, R"({"op":"deleteSpace","spaceId":"s","force":true})", ""},
      {reply<MutateParams>, R"({"op":"createChat","chatId":"c","cloud":null})",
       "bad params: invalid type: null, expected a boolean"},
      {reply<MutateParams>, R"({"op":"createChat","chatId":"c","cloudReach":"local"})",
       "bad params: unknown variant `local`, expected `devices` or `isolated`"},
      {reply<MutateParams>, R"({"op":"createChat","chatId":"c","cloudReach":1})",
       "bad params: invalid type: integer `1`, expected string or map"},
      {reply<MutateParams>, R"({"op":"createChat","chatId":"c","config":{"sandbox":"read-only"}})",
       "bad params: missing field `harness`"},
  });
  auto created = std::get<mutate::CreateChat>(read_ok<MutateParams>(R"({"op":"createChat","chatId":"c"})"));
  EXPECT_FALSE(created.cloud);
  EXPECT_FALSE(created.child_kind.kind);
  for (const char* kind : {R"("chat")", R"("Side")", "1", "null"}) {
    auto c = std::get<mutate::CreateChat>(
        read_ok<MutateParams>(std::string(R"({"op":"createChat","chatId":"c","childKind":)") + kind + "}"));
    EXPECT_FALSE(c.child_kind.kind) << kind;
  }
  auto side = std::get<mutate::CreateChat>(
      read_ok<MutateParams>(R"({"op":"createChat","chatId":"c","childKind":"side","cloudReach":{"isolated":null}})"));
  EXPECT_EQ(side.child_kind.kind, proto::ChildKind::kSide);
  EXPECT_EQ(side.cloud_reach, proto::CloudReach::kIsolated);
  auto rename = std::get<mutate::RenameSpace>(read_ok<MutateParams>(R"({"op":"renameSpace","spaceId":"s","name":null})"));
  EXPECT_FALSE(rename.name);
  auto icon = std::get<mutate::SetSpaceIcon>(read_ok<MutateParams>(R"({"op":"setSpaceIcon","spaceId":"s","icon":{}})"));
  ASSERT_TRUE(icon.icon);
  EXPECT_FALSE(icon.icon->emoji);
}

}  // namespace
}  // namespace quarn::rpc::records
