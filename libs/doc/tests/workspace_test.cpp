#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/writer.h"
#include "crdt/document.h"
#include "crdt/value_json.h"
#include "doc/workspace/rows.h"
#include "doc/workspace/workspace_doc.h"
#include "test_support.h"

namespace quarn::doc::workspace {
namespace {

json::Value js(std::string_view text) { return *json::parse_value(text); }

std::string chat_error(std::string_view text) {
  auto r = decode_chat(js(text));
  return r ? std::string("ok") : r.error();
}

TEST(WorkspaceRowsTest, ChatRowsDecodeByNameAndPosition) {
  auto min = decode_chat(js(R"({"id":"c","deviceId":"d","extra":{"x":[1]}})"));
  ASSERT_TRUE(min);
  EXPECT_FALSE(min->title);
  EXPECT_FALSE(min->archived);
  EXPECT_EQ(min->created_at, 0);
  EXPECT_FALSE(min->config);

  struct Case {
    const char* text;
    const char* result;  // "ok" or the start of the error
  };
  for (const Case& c : std::vector<Case>{
           {R"({"id":"c","deviceId":"d","title":null})", "ok"},
           {R"({"id":"c","deviceId":"d","archived":null})", "invalid type: null, expected a boolean"},
           {R"({"id":"c","deviceId":"d","createdAt":5.0})", "invalid type: floating point `5.0`, expected i64"},
           {R"({"id":"c","deviceId":"d","createdAt":9223372036854775808})", "invalid value"},
           {R"({"id":"c","deviceId":"d","roomGen":-1})", "invalid value: integer `-1`, expected u32"},
           {R"({"id":"c","deviceId":"d","roomGen":4294967296})", "invalid value"},
           {R"({"id":"c","deviceId":"d","roomGen":4294967295})", "ok"},
           {R"({"id":"c","deviceId":"d","childKind":"Side"})", "ok"},
           {R"({"id":"c","deviceId":"d","childKind":3})", "ok"},
           {R"({"id":"c","deviceId":"d","sourceContext":{"checkoutId":"k"}})", "missing field `repoRoot`"},
           {R"({})", "missing field `id`"},
           {R"({"id":"c"})", "missing field `deviceId`"},
           {R"(["c"])", "invalid length 1, expected struct RawChat with 23 elements"},
           {R"(["c","d"])", "ok"},
           {R"("{\"id\":\"c\",\"deviceId\":\"d\"}")", "invalid type: string"},
       }) {
    std::string got = chat_error(c.text);
    EXPECT_TRUE(got.starts_with(c.result)) << c.text << " -> " << got;
  }
  EXPECT_EQ(decode_chat(js(R"({"id":"c","deviceId":"d","childKind":"Side"})"))->child_kind, std::nullopt);
  EXPECT_EQ(decode_chat(js(R"({"id":"c","deviceId":"d","childKind":{}})"))->child_kind, std::nullopt);
  EXPECT_EQ(decode_chat(js(R"({"id":"c","deviceId":"d","childKind":"subagent"})"))->child_kind,
            proto::ChildKind::kSubagent);
  EXPECT_TRUE(chat_error(R"(["c","d",null,false,null,null,null,null,null,null,null,0,null,null,null,null,null,)"
                         R"(null,null,null,null,null,null,1])")
                  .starts_with("invalid length 24, expected fewer elements in array"));
}

TEST(WorkspaceRowsTest, ConfigIsLenientWithAWarning) {
  testing::CapturedLog log("quarn_doc::workspace");
  auto plain = decode_chat(js(R"({"id":"c","deviceId":"d","config":{"harness":"codex","sandbox":"read-only"}})"));
  ASSERT_TRUE(plain && plain->config);
  EXPECT_EQ(plain->config->access, proto::AccessMode::kFullAccess);
  EXPECT_FALSE(plain->config->model);
  EXPECT_FALSE(plain->config->plan);
  EXPECT_TRUE(plain->config->model_options.empty());
  EXPECT_TRUE(log.lines().empty());

  for (const char* config : {R"({"harness":"codex","sandbox":"read-only","reasoning":"extreme"})",
                             R"({"harness":"Codex","sandbox":"read-only"})",
                             R"({"harness":"codex","sandbox":"read-only","access":null})",
                             R"({"harness":"codex","sandbox":"read-only","plan":null})", R"("codex")", "7"}) {
    auto r = decode_chat(js(std::string(R"({"id":"c","deviceId":"d","title":"kept","config":)") + config + "}"));
    ASSERT_TRUE(r) << config;
    EXPECT_FALSE(r->config) << config;
    EXPECT_EQ(r->title, "kept");
  }
  auto warnings = log.with("chat config from a newer peer; showing the row without it");
  EXPECT_EQ(warnings.size(), 6u);
  EXPECT_NE(warnings[0].find("error="), std::string::npos);
  EXPECT_NE(warnings[0].find("unknown variant"), std::string::npos);
  EXPECT_TRUE(decode_chat(js(R"({"id":"c","deviceId":"d","config":null})")));
  EXPECT_EQ(log.lines().size(), 6u);

  // Positional configs: five elements read, three do not.
  auto five = json::from_value<proto::ChatConfig>(js(R"(["codex",null,null,{},"read-only"])"));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->access, proto::AccessMode::kFullAccess);
  auto three = json::from_value<proto::ChatConfig>(js(R"(["codex",null,null])"));
  ASSERT_FALSE(three);
  // The missing field is "sandbox", after the defaulted "modelOptions".
  EXPECT_EQ(three.error().message, "invalid length 4, expected struct ChatConfig with 7 elements");
}

TEST(WorkspaceRowsTest, SubRecords) {
  auto ok = [](auto r) { return r.has_value(); };
  using proto::ProgramStatus;
  EXPECT_TRUE(ok(json::from_value<ProgramStatus>(js(R"({"id":"p","state":"idle","progress":255})"))));
  for (const char* p : {"256", "-1", "12.5"})
    EXPECT_FALSE(ok(json::from_value<ProgramStatus>(js(std::string(R"({"id":"p","state":"idle","progress":)") + p +
                                                        "}"))))
        << p;
  EXPECT_TRUE(ok(json::from_value<ProgramStatus>(js(R"(["p","idle"])"))));
  EXPECT_TRUE(ok(json::from_value<proto::SpaceIcon>(js("{}"))));
  EXPECT_TRUE(ok(json::from_value<proto::SpaceIcon>(js("[]"))));
  EXPECT_TRUE(ok(json::from_value<proto::SpaceIcon>(js(R"({"hue":"teal","other":[1]})"))));
  EXPECT_FALSE(ok(json::from_value<proto::SpaceIcon>(js(R"({"hue":120})"))));
  // WaitingKind reads unknown names as "other"; SessionStatus does not.
  auto on = json::from_value<proto::WaitingOn>(js(R"({"id":"w","kind":"robot","label":"l"})"));
  ASSERT_TRUE(on);
  EXPECT_EQ(on->kind, proto::WaitingKind::kOther);
  EXPECT_EQ(json::from_value<proto::WaitingOn>(js(R"({"id":"w","kind":{"process":null},"label":"l"})"))->kind,
            proto::WaitingKind::kProcess);
  EXPECT_EQ(json::from_value<proto::WaitingOn>(js(R"({"id":"w","kind":{"zzz":null},"label":"l"})"))->kind,
            proto::WaitingKind::kOther);
  EXPECT_FALSE(ok(json::from_value<proto::WaitingOn>(js(R"({"id":"w","kind":5,"label":"l"})"))));
  EXPECT_FALSE(ok(json::from_value<proto::SessionStatus>(js(R"("sleeping")"))));
  // Enumerations in their one-key object form.
  EXPECT_EQ(*json::from_value<proto::DoneStatus>(js(R"({"completed":null})")), proto::DoneStatus::kCompleted);
  EXPECT_FALSE(ok(json::from_value<proto::DoneStatus>(js(R"({"completed":1})"))));
  EXPECT_FALSE(ok(json::from_value<proto::DoneStatus>(js(R"({"completed":null,"errored":null})"))));
  // A list fails as a whole on its first bad element.
  auto bad = decode_session(js(R"({"chatId":"c","deviceId":"d","status":"idle","backgroundTasks":[)"
                               R"({"id":"a","command":"x","startedAt":"2025-01-01T00:00:00Z"},{"id":"b","command":"y"}]})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("missing field `startedAt`"));
  auto ctx = json::from_value<proto::ConversationSourceContext>(
      js(R"({"checkoutId":"k","repoRoot":"/r","branch":"b","observedAt":"2025-01-01T00:00:00Z"})"));
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().message, "missing field `cwd`");
  auto question = json::from_value<proto::UserInputQuestion>(js(R"(["q","h","?",["a"],true])"));
  EXPECT_TRUE(question);
}

TEST(WorkspaceRowsTest, SpaceDeviceSessionRows) {
  const char* space8 = R"(["s","d","/p",null,false,null,null,null])";
  auto eight = decode_space(js(space8));
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error(), "invalid length 8, expected struct RawSpace with 11 elements");
  EXPECT_TRUE(decode_space(js(R"(["s","d","/p",null,false,null,null,null,null])")));

  EXPECT_FALSE(decode_device(js(R"({"id":"d","name":"n","platform":"p","capabilities":null})")));
  auto dev = decode_device(js(R"({"id":"d","name":"n","platform":"p"})"));
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->capabilities.empty());
  EXPECT_FALSE(dev->created_at);

  auto s = decode_session(js(R"([null,null,null,"c","d","working"])"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->chat_id, "c");
  EXPECT_EQ(s->status, proto::SessionStatus::kWorking);
  EXPECT_EQ(s->updated_at, 0);
  EXPECT_FALSE(decode_session(js(R"({"chatId":"c","deviceId":"d","status":"napping"})")));
  auto waiting = decode_session(js(R"({"chatId":"c","deviceId":"d","status":"idle","waiting":"soon"})"));
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->waiting);
  EXPECT_FALSE(decode_session(js(R"({"chatId":"c","deviceId":"d","status":"idle","waiting":{"on":[]}})"))->waiting);
}

TEST(WorkspaceRowsTest, ConversionsToEntities) {
  auto chat = chat_from(*decode_chat(js(R"({"id":"c","deviceId":"d","createdAt":-1,"sleptAt":5,"sleepWokeAt":6,)"
                                         R"("lastMessageAt":9223372036854775807})")));
  EXPECT_EQ(base::format_rfc3339(chat.created_at), "1969-12-31T23:59:59.999Z");
  EXPECT_FALSE(chat.sleep);
  ASSERT_TRUE(chat.last_message_at);
  EXPECT_EQ(*chat.last_message_at, base::UtcTime{});
  EXPECT_EQ(chat.room_gen, 0u);

  auto sleeping = chat_from(*decode_chat(js(R"({"id":"c","deviceId":"d","sleepUntil":1000})")));
  ASSERT_TRUE(sleeping.sleep);
  EXPECT_EQ(sleeping.sleep->until, sleeping.sleep->at);
  EXPECT_FALSE(sleeping.sleep->woke_at);

  auto space = [](const char* icon) {
    return space_from(*decode_space(js(std::string(R"({"id":"s","deviceId":"d","path":"/p","icon":)") + icon + "}")));
  };
  EXPECT_FALSE(space(R"("star")").icon);
  EXPECT_FALSE(space(R"({"hue":"Teal"})").icon);
  EXPECT_FALSE(space(R"({"emoji":"  "})").icon);
  ASSERT_TRUE(space(R"({"hue":" teal "})").icon);
  EXPECT_EQ(space(R"({"hue":" teal "})").icon->hue, "teal");
  EXPECT_EQ(base::format_rfc3339(space("null").created_at), "1970-01-01T00:00:00Z");

  auto device = [](const char* extra) {
    return device_from(*decode_device(js(std::string(R"({"id":"d","name":"n","platform":"p","cursorSdkVersion":"1.2")") +
                                         extra + "}")));
  };
  EXPECT_EQ(device(R"(,"version":"0.3","cursorSdkEngineVersion":"0.3")").cursor_sdk_version, "1.2");
  EXPECT_FALSE(device(R"(,"version":"0.3","cursorSdkEngineVersion":"0.4")").cursor_sdk_version);
  EXPECT_FALSE(device(R"(,"version":"0.3")").cursor_sdk_version);

  auto session = session_from(*decode_session(js(R"({"chatId":"c","deviceId":"d","status":"idle"})")));
  EXPECT_EQ(base::format_rfc3339(session.updated_at), "1970-01-01T00:00:00Z");
}

std::shared_ptr<crdt::Document> make_doc() { return crdt::Document::create(); }

void put_row(crdt::Document& doc, std::string_view map, std::string_view key, std::string_view json_text) {
  ASSERT_TRUE(doc.get_map(map).insert(key, crdt::value_from_json(js(json_text))));
}

TEST(WorkspaceDocTest, ReadersSkipMalformedRowsAndSort) {
  testing::CapturedLog log("quarn_doc::workspace");
  auto empty = WorkspaceDoc(make_doc()).read_all();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chats.empty() && empty->spaces.empty() && empty->devices.empty() && empty->sessions.empty());
  EXPECT_TRUE(log.lines().empty());

  auto doc = make_doc();
  put_row(*doc, "chats", "k1", R"({"id":"b","deviceId":"d"})");
  put_row(*doc, "chats", "k2", R"({"id":"m"})");
  put_row(*doc, "chats", "k3", R"({"id":"B","deviceId":"d"})");
  ASSERT_TRUE(doc->get_map("chats").insert("k4", crdt::Value(R"({"id":"t","deviceId":"d"})")));
  // A row kept as a nested map container reads like a plain map value.
  auto nested = doc->get_map("chats").insert_map("k5");
  ASSERT_TRUE(nested);
  ASSERT_TRUE(nested->insert("id", crdt::Value("a")));
  ASSERT_TRUE(nested->insert("deviceId", crdt::Value("d")));
  put_row(*doc, "sessions", "x", R"({"chatId":"z","deviceId":"d","status":"idle"})");
  put_row(*doc, "sessions", "y", R"({"chatId":"a","deviceId":"d","status":"idle"})");
  put_row(*doc, "devices", "d", R"(["d","laptop","linux"])");
  put_row(*doc, "spaces", "s", R"({"id":"s","deviceId":"d","path":"/w","createdAt":1000})");
  doc->commit();

  auto all = WorkspaceDoc(doc).read_all();
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& c : all->chats) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));
  ASSERT_EQ(all->sessions.size(), 2u);
  EXPECT_EQ(all->sessions[0].chat_id, "a");
  ASSERT_EQ(all->devices.size(), 1u);
  EXPECT_EQ(all->devices[0].platform, "linux");
  ASSERT_EQ(all->spaces.size(), 1u);

  auto warnings = log.with("skipping malformed workspace row");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("container=chats"), std::string::npos);
  EXPECT_NE(warnings[0].find("row=k2"), std::string::npos);
  EXPECT_NE(warnings[0].find("missing field `deviceId`"), std::string::npos);
  EXPECT_NE(warnings[1].find("struct RawChat"), std::string::npos);
}

}  // namespace
}  // namespace quarn::doc::workspace
