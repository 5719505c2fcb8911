// Reply values and the writers of result and item records: each record is
// checked against its exact JSON text.
#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "doc/queue.h"
#include "doc/transcript_delta.h"
#include "engine/rpc/records/command_records.h"
#include "engine/rpc/records/harness_records.h"
#include "engine/rpc/records/status_records.h"
#include "engine/rpc/reply.h"
#include "proto/entities.h"
#include "rpc_surface_util.h"

namespace quarn::engine::rpc {
namespace {

// A record whose writer refuses a value it can't represent.
struct Gauge {
  double level = 0;
};

}  // namespace
}  // namespace quarn::engine::rpc

template <>
struct quarn::json::Codec<quarn::engine::rpc::Gauge> {
  static quarn::engine::rpc::EncodeResult try_write(const quarn::engine::rpc::Gauge& g) {
    if (g.level < 0) return std::unexpected("level below zero");
    return Value(Object{{"level", g.level}});
  }
};

namespace quarn::engine::rpc {
namespace {

template <class T>
std::string text(const T& v) {
  auto r = reply_value(v);
  if (!r) return "error: " + r.error().message();
  return json::write(*r);
}

base::UtcTime at(std::int64_t ms) { return *base::UtcTime::from_unix_millis(ms); }

TEST(ReplyValue, ListsOptionalsValuesAndRefusals) {
  EXPECT_EQ(text(std::vector<proto::Repo>{}), "[]");
  EXPECT_EQ(text(std::vector<std::string>{}), "[]");
  EXPECT_EQ(text(std::optional<std::string>{}), "null");
  EXPECT_EQ(text(std::optional<std::string>{"o/r"}), R"("o/r")");
  EXPECT_EQ(text(json::Value(json::Object{{"ready", true}})), R"({"ready":true})");
  EXPECT_EQ(text(std::vector<proto::Repo>{{"/r", "r", std::nullopt}}),
            R"([{"path":"/r","name":"r","defaultBranch":null}])");

  EXPECT_EQ(text(Gauge{0.5}), R"({"level":0.5})");
  auto refused = reply_value(Gauge{-1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), qrpc::RpcError::plain("serialize response: level below zero"));
  // A list is all or nothing; change rows keep what encodes.
  EXPECT_EQ(text(std::vector<Gauge>{{1}, {-1}, {2}}), "error: serialize response: level below zero");
  EXPECT_EQ(json::write(json::Value(encode_changed_rows(std::vector<Gauge>{{1}, {-1}, {2}}))),
            R"([{"level":1.0},{"level":2.0}])");
  auto answered = reply(Gauge{-2});
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().message(), "serialize response: level below zero");
}

class ReplyDispatchTest : public testing::RpcSurfaceTest {};

// A handler's answer through the dispatcher: a refused record reaches the
// caller as the serialize error, and nothing of the result.
TEST_F(ReplyDispatchTest, RefusedRecordAnswersTheSerializeError) {
  auto svc = engine();
  svc->set_handler("ReadToolOutput", [](EngineRpc&, std::string_view, json::Value params) -> Async {
    co_return reply(Gauge{params.at("level").to_number<double>()});
  });
  EXPECT_EQ(call(svc, "ReadToolOutput", R"({"level":0.5})").value(), testing::js(R"({"level":0.5})"));
  EXPECT_EQ(call(svc, "ReadToolOutput", R"({"level":-2})").error(), "serialize response: level below zero");
}

struct Case {
  std::string name;
  std::string got;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(EntityRecords, WrittenForms) {
  proto::Chat chat;
  chat.id = "c1";
  chat.device_id = "d1";
  chat.config.harness = proto::HarnessId::Kind::Codex;
  chat.created_at = at(1'700'000'000'000);
  proto::Session session;
  session.chat_id = "c1";
  session.device_id = "d1";
  session.updated_at = at(1'700'000'000'500);
  proto::Device device{"d1", "Desk", "linux", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}};
  proto::Space space;
  space.id = "s1";
  space.device_id = "d1";
  space.path = "/p";
  space.created_at = at(0);
  proto::SidebarPreferencesState prefs;
  proto::HeldSendStatus held{"h1", "c1", std::nullopt, "hi", false, 5, std::nullopt};
  proto::WaitingMessage waiting{"w1", "c1", "m1", "hi", "d2", 7, std::nullopt, false, std::nullopt};
  proto::Connectivity connectivity{proto::ConnectivityState::kConnected, 0, std::nullopt,
                                   {{"c1", proto::ChatSyncStateKind::kSynced, true, true, 0}}};
  check({
      {"chat without optional facts", text(chat),
       R"({"id":"c1","deviceId":"d1","title":null,"archived":false,"cwd":null,"branch":null,"checkoutId":null,)"
       R"("config":{"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"workspace-write"},)"
       R"("lastMessagePreview":null,"lastMessageAt":null,"createdAt":"2023-11-14T22:13:20Z"})"},
      {"session", text(session),
       R"({"lastCompletedTurn":null,"chatId":"c1","deviceId":"d1","status":"idle","startedAt":null,)"
       R"("updatedAt":"2023-11-14T22:13:20.500Z","runningSubagents":0})"},
      {"device", text(device), R"({"id":"d1","name":"Desk","platform":"linux","lastSeenAt":null,"createdAt":null})"},
      {"space never checked", text(space),
       R"({"id":"s1","deviceId":"d1","path":"/p","gitDetected":false,"createdAt":"1970-01-01T00:00:00Z"})"},
      {"sidebar without pins", text(prefs),
       R"({"revision":0,"synced":false,"initialized":false,"pinnedSessionIds":[],"sections":[]})"},
      {"held send, not a queue row", text(held), R"({"id":"h1","chatId":"c1","prompt":"hi","createdAt":5})"},
      {"waiting message, not held", text(waiting),
       R"({"id":"w1","chatId":"c1","messageId":"m1","prompt":"hi","issuedBy":"d2","sentAt":7})"},
      {"connectivity", text(connectivity),
       R"({"state":"connected","retryAtMs":0,"chats":[{"chatId":"c1","syncState":"synced","connected":true,)"
       R"("deliveryLive":true,"pendingPushes":0}]})"},
  });
}

TEST(CommandRecords, WrittenForms) {
  commands::CommandOutcome quiet;
  quiet.exit_code = 0;
  quiet.duration_ms = 12;
  commands::CommandOutcome cut;
  cut.output = "tail";
  cut.omitted_bytes = 900;
  cut.timed_out = true;
  cut.duration_ms = 6000;
  cut.cwd = "/w";
  commands::CommandStatus running{"cmd-1", "make", "/w", "running", std::nullopt, 40, std::nullopt, 0};
  commands::CommandStatus exited{"cmd-2", "ls", "/w", "exited", 2, 5, "x\n", 3};
  doc::QueuedMessage plain;
  plain.id = "q1";
  plain.text = "go";
  plain.issued_by = "d1";
  plain.issued_at = 1000;
  doc::QueuedMessage full = plain;
  full.attachments = {"a1"};
  full.hold_for_turn_end = true;
  full.edited_at = 2000;
  full.delivery_gate = doc::QueueDeliveryGate{doc::GateReviewRequired{"l1", "d2", 3, "h"}};
  check({
      {"foreground, quiet", text(quiet),
       R"({"exitCode":0,"output":"","timedOut":false,"durationMs":12})"},
      {"foreground, cut and timed out", text(cut),
       R"({"exitCode":null,"output":"tail","omittedBytes":900,"timedOut":true,"durationMs":6000,"cwd":"/w"})"},
      {"background, running", text(running),
       R"({"id":"cmd-1","command":"make","cwd":"/w","status":"running","durationMs":40})"},
      {"background, exited with output", text(exited),
       R"({"id":"cmd-2","command":"ls","cwd":"/w","status":"exited","exitCode":2,"durationMs":5,"output":"x\n",)"
       R"("omittedBytes":3})"},
      {"file chunk", text(FileChunk{"a.png", "image/png", "AAEC", 3, true}),
       R"({"name":"a.png","mimeType":"image/png","data":"AAEC","nextOffset":3,"done":true})"},
      {"local import", text(LocalImportStatus{2, 0, false}),
       R"({"availableChats":2,"availableSpaces":0,"importedBefore":false})"},
      {"title settings, default model", text(TitleSettings{proto::HarnessId::Kind::Codex, std::nullopt}),
       R"({"harness":"codex","model":null})"},
      {"login callback without location", text(AgentLoginCallbackReply{200, std::nullopt}), R"({"status":200})"},
      {"login callback redirecting", text(AgentLoginCallbackReply{302, "/done"}),
       R"({"status":302,"location":"/done"})"},
      {"native subagents", text(NativeSubagents{{proto::HarnessId::Kind::ClaudeCode}, {}}),
       R"({"switchable":["claude-code"],"off":[]})"},
      {"queued message, plain", json::write(doc::queued_message_to_json(plain)),
       R"({"id":"q1","text":"go","issuedBy":"d1","issuedAt":1000})"},
      {"queued message, full", json::write(doc::queued_message_to_json(full)),
       R"({"id":"q1","text":"go","attachments":["a1"],"holdForTurnEnd":true,"issuedBy":"d1","issuedAt":1000,)"
       R"("editedAt":2000,"deliveryGate":{"kind":"reviewRequired","previousLeaseId":"l1","ownerDeviceId":"d2",)"
       R"("sinceMs":3,"baseTextHash":"h"}})"},
      {"window header without pending input", json::write(doc::window_info_to_json({40, 10, std::nullopt})),
       R"({"total":40,"start":10})"},
  });
}

TEST(HarnessRecords, WrittenForms) {
  HarnessUpdateStatus never;
  never.harness = proto::HarnessId::Kind::Codex;
  HarnessUpdateStatus busy = never;
  busy.installed_version = "1.0";
  busy.latest_version = "1.1";
  busy.progress = proto::HarnessUpdateProgress{10, 100, std::nullopt};
  busy.checked_at = -5;
  busy.can_apply = true;
  busy.wait_reason = "a turn is running";
  SkillEntry skill{"pdf", "/s/pdf.md", "Reads PDFs", true, proto::SkillCommand{"pdf", proto::HarnessId::Kind::ClaudeCode}};
  ProjectActionList actions{"s1", {{"a1", "Run", "npm start", proto::ProjectActionIcon::kPlay, false}}, {}, std::nullopt};
  check({
      {"update never checked", text(never),
       R"({"harness":"codex","source":"unknown","policy":"notify","phase":"dormant","canApply":false})"},
      {"update waiting", text(busy),
       R"({"harness":"codex","installedVersion":"1.0","latestVersion":"1.1","source":"unknown","policy":"notify",)"
       R"("phase":"dormant","progress":{"completedBytes":10,"totalBytes":100},"checkedAt":-5,"canApply":true,)"
       R"("waitReason":"a turn is running"})"},
      {"skill with command", text(std::vector<SkillEntry>{skill}),
       R"([{"name":"pdf","path":"/s/pdf.md","description":"Reads PDFs","enabled":true,)"
       R"("command":{"name":"pdf","harness":"claude-code"}}])"},
      {"slash command without hint", text(SlashCommand{"review", "Reviews", std::nullopt}),
       R"({"name":"review","description":"Reviews"})"},
      {"reset credit", text(ConsumeCodexResetCreditResult{"consumed"}), R"({"outcome":"consumed"})"},
      {"terminal without host replies", text(OpenedTerminal{"t1", "/w", "bash", false}),
       R"({"id":"t1","cwd":"/w","shell":"bash"})"},
      {"terminal with host replies", text(OpenedTerminal{"t1", "/w", "bash", true}),
       R"({"id":"t1","cwd":"/w","shell":"bash","hostReplies":true})"},
      {"busy state", text(TerminalBusyState{true, false}), R"({"busy":true,"exited":false})"},
      {"project actions without issue", text(actions),
       R"({"spaceId":"s1","actions":[{"id":"a1","name":"Run","command":"npm start","icon":"play",)"
       R"("runOnWorktreeCreate":false}],"importableActions":[],"projectFileIssue":null})"},
      {"action run", text(ProjectActionRun{"a1", "Run", {"t2", "/w", "zsh", false}}),
       R"({"actionId":"a1","actionName":"Run","terminal":{"id":"t2","cwd":"/w","shell":"zsh"}})"},
      {"tool output without exit code", text(ToolOutput{"ok", 2, true, 2, 1, false, std::nullopt}),
       R"({"text":"ok","nextOffset":2,"done":true,"bytes":2,"lines":1,"trimmed":false})"},
      {"background task output", text(proto::BackgroundTaskOutput{"out", true}), R"({"text":"out","truncated":true})"},
  });
}

TEST(StatusRecords, WrittenForms) {
  UpdateStatus current;
  current.current_version = "2.0.0";
  UpdateStatus offered = current;
  offered.latest_version = "2.1.0";
  offered.update_available = true;
  offered.switch_channel = true;
  offered.can_apply_remotely = false;
  PreviewSnapshot remote{{}, 4100, std::nullopt, std::nullopt, true};
  AuthUser user{"u1", "a@b.c", std::nullopt};
  check({
      {"update status, nothing known", text(current), R"({"currentVersion":"2.0.0","updateAvailable":false})"},
      {"update status, offered", text(offered),
       R"({"currentVersion":"2.0.0","latestVersion":"2.1.0","updateAvailable":true,"switch":true,)"
       R"("canApplyRemotely":false})"},
      {"previews of a remote chat", text(remote),
       R"({"services":[],"proxyPort":4100,"error":null,"projectName":null,"remote":true})"},
      {"signed out", text(AuthStateRecord{AuthStateRecord::SignedOut{}}), R"({"state":"signedOut"})"},
      {"needs organization", text(AuthStateRecord{AuthStateRecord::NeedsOrganization{user}}),
       R"({"state":"needsOrganization","user":{"id":"u1","email":"a@b.c","name":null}})"},
      {"signed in without organization", text(AuthStateRecord{AuthStateRecord::SignedIn{user, std::nullopt}}),
       R"({"state":"signedIn","user":{"id":"u1","email":"a@b.c","name":null},"orgId":null})"},
  });
  for (const char* t : {R"({"state":"signedOut"})", R"({"state":"signedIn","user":{"id":"u","email":"e"},"orgId":"o"})"}) {
    auto back = json::from_str<AuthStateRecord>(t);
    ASSERT_TRUE(back.has_value()) << t;
  }
  EXPECT_EQ(json::from_str<AuthStateRecord>(R"({"state":"gone"})").error().message,
            "unknown variant `gone`, expected one of `signedOut`, `needsOrganization`, `signedIn`");
}

TEST(SyncStatusReport, ChatObjectsAndTheReport) {
  RoomStatus room;
  room.connected = true;
  room.cursor = 7;
  room.pending_pushes = 2;
  SyncStatusReport report;
  report.device_id = "d1";
  report.now_ms = 1234;
  report.chats = chat_sync_entries({{"c1", std::nullopt}, {"c2", room}, {"c3", RoomStatus{}}},
                                   [](const std::string& chat) {
                                     if (chat == "c1") return proto::ChatSyncStateKind::kLocal;
                                     if (chat == "c2") return proto::ChatSyncStateKind::kStorageError;
                                     return proto::ChatSyncStateKind::kUnknown;
                                   });
  report.resources = json::Value(json::Object{{"openDocuments", 3}});
  EXPECT_EQ(text(report),
            R"({"deviceId":"d1","nowMs":1234,"workspace":null,"chats":[)"
            R"({"chat":"c1","room":null,"state":"local"},)"
            R"({"chat":"c2","room":{"connected":true,"cursor":7,"headSeq":0,"seqFloor":0,"checkpointSeq":0,)"
            R"("checkpointSize":0,"rowCount":0,"rowBytes":0,"pendingPushes":2,"rejoins":0,"disconnects":0,)"
            R"("rejected":0,"serverResets":0},"state":"storageError"},)"
            R"({"chat":"c3","room":{"connected":false,"cursor":0,"headSeq":0,"seqFloor":0,"checkpointSeq":0,)"
            R"("checkpointSize":0,"rowCount":0,"rowBytes":0,"pendingPushes":0,"rejoins":0,"disconnects":0,)"
            R"("rejected":0,"serverResets":0},"state":"unknown"}],"resources":{"openDocuments":3}})");
  SyncStatusReport bare;
  bare.workspace = WorkspaceSyncStatus{true, true, 10, 11, 0, 1, 0, 0, 0};
  EXPECT_EQ(text(bare),
            R"({"deviceId":null,"nowMs":0,"workspace":{"connected":true,"synced":true,"lastPushedMs":10,)"
            R"("lastAckMs":11,"rejoins":0,"probes":1,"fullResyncs":0,"disconnects":0,"rejected":0},"chats":[],)"
            R"("resources":null})");
}

}  // namespace
}  // namespace quarn::engine::rpc
