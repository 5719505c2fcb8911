#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "proto/cloud.h"
#include "proto/entities.h"
#include "proto/sidebar_pins.h"
#include "proto/workspace_records.h"
#include "record_text.h"

namespace quarn::proto {
namespace {

using test::read_error;
using test::roundtrip;

TEST(ChatTest, MinimalAndFullForms) {
  auto chat = json::from_str<Chat>(R"({"id":"c1","deviceId":"d1","archived":false,"createdAt":"2025-03-01T07:00:00Z"})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->config.harness, HarnessId(HarnessId::Kind::ClaudeCode));
  EXPECT_EQ(chat->room_gen, 0u);
  EXPECT_EQ(json::to_string(*chat),
            R"({"id":"c1","deviceId":"d1","title":null,"archived":false,"cwd":null,"branch":null,"checkoutId":null,)"
            R"("config":{"harness":"claude-code","model":null,"reasoning":null,"modelOptions":{},"sandbox":"workspace-write"},)"
            R"("lastMessagePreview":null,"lastMessageAt":null,"createdAt":"2025-03-01T07:00:00Z"})");
  const char* full =
      R"({"id":"c1","deviceId":"d1","title":"T","archived":true,"cwd":"/w","branch":"main","checkoutId":"k",)"
      R"("sourceContext":{"checkoutId":"k","repoRoot":"/r","cwd":"/w","branch":"b","headSha":"abc","observedAt":"2025-03-01T07:00:00.123Z"},)"
      R"("config":{"harness":"codex","model":"m","reasoning":"low","modelOptions":{"a":1},"sandbox":"read-only","access":"auto","plan":true},)"
      R"("lastMessagePreview":"hi","lastMessageAt":"2025-03-01T07:00:00.000001Z","createdAt":"2025-03-01T07:00:00Z",)"
      R"("harnessSessionId":"s","harnessSessionCwd":"/w","harnessSessionHarness":"codex","spaceId":"sp",)"
      R"("lastSeenAt":"2025-03-01T07:00:01Z","roomGen":3,"parentChatId":"p","childKind":"subagent",)"
      R"("sleep":{"until":"2025-03-02T00:00:00Z","at":"2025-03-01T00:00:00Z","wokeAt":"2025-03-01T12:00:00Z"}})";
  EXPECT_EQ(roundtrip<Chat>(full), full);
  for (const char* key : {"id", "deviceId", "archived", "createdAt"}) {
    auto v = *json::parse_value(full);
    v.as_object().erase(key);
    auto r = json::from_value<Chat>(v);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, "missing field `" + std::string(key) + "`");
  }
}

TEST(SessionTest, Forms) {
  const char* minimal = R"({"lastCompletedTurn":null,"chatId":"c","deviceId":"d","status":"awaitingInput",)"
                        R"("startedAt":null,"updatedAt":"2025-03-01T07:00:00Z","runningSubagents":0})";
  auto s = json::from_str<Session>(minimal);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->background_tasks.empty());
  EXPECT_EQ(json::to_string(*s), minimal);
  const char* full =
      R"({"lastTurnOutcome":{"status":"interrupted","finishedAt":"2025-03-01T07:00:00Z"},)"
      R"("terminalActivity":{"terminalId":"t","report":{"id":"p","state":"blocked","kind":"permission","progress":40,"app":"vim","title":"x","message":"m"},"updatedAt":"2025-03-01T07:00:00Z"},)"
      R"("lastCompletedTurn":"u","chatId":"c","deviceId":"d","status":"working","startedAt":"2025-03-01T06:00:00Z",)"
      R"("updatedAt":"2025-03-01T07:00:00Z","runningSubagents":2,)"
      R"("backgroundTasks":[{"id":"b","command":"npm run dev","description":null,"startedAt":"2025-03-01T06:30:00Z"}],)"
      R"("waiting":{"since":"2025-03-01T06:59:00Z","on":[{"id":"w","kind":"process","label":"build"}]}})";
  EXPECT_EQ(roundtrip<Session>(full), full);
  EXPECT_EQ(roundtrip<SessionWaiting>(R"({"since":"2025-03-01T06:59:00Z"})"), R"({"since":"2025-03-01T06:59:00Z"})");
  EXPECT_EQ(read_error<ProgramStatus>(R"({"id":"p","state":"running"})"),
            "unknown variant `running`, expected one of `idle`, `working`, `done`, `blocked`, `error`");
}

TEST(SpaceTest, FormsAndDisplayName) {
  const char* text = R"({"id":"s","deviceId":"d","path":"/w/app","gitDetected":true,"icon":{"hue":"teal"},)"
                     R"("createdAt":"2025-03-01T07:00:00Z"})";
  EXPECT_EQ(roundtrip<Space>(text), text);
  Space s;
  s.path = "/Users/me/code/app/";
  s.name = "  ";
  EXPECT_EQ(s.display_name(), "app");
  s.path = "C:\\Users\\me\\proj";
  EXPECT_EQ(s.display_name(), "proj");
  s.path = "/";
  EXPECT_EQ(s.display_name(), "/");
  s.name = " Mine ";
  EXPECT_EQ(s.display_name(), " Mine ");
}

TEST(SpaceIconTest, Normalized) {
  auto icon = [](std::optional<std::string> e, std::optional<std::string> i, std::optional<std::string> h) {
    return SpaceIcon{std::move(e), std::move(i), std::move(h)}.normalized();
  };
  auto only_hue = icon("  ", std::nullopt, " teal ");
  ASSERT_TRUE(only_hue);
  EXPECT_EQ(**only_hue, (SpaceIcon{std::nullopt, std::nullopt, "teal"}));
  EXPECT_EQ(*icon(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(icon(std::nullopt, "http://x.io/a.png", std::nullopt).error(), "image");
  EXPECT_EQ(icon(std::nullopt, "https://x.io/a b.png", std::nullopt).error(), "image");
  EXPECT_EQ(icon(std::string(65, 'x'), std::nullopt, std::nullopt).error(), "emoji");
  EXPECT_EQ(icon(std::nullopt, std::nullopt, "Teal").error(), "hue");
  EXPECT_EQ(icon("\xF0\x9F\x8E\x89", "https://x.io/a.png", std::nullopt).error(), "both");
  EXPECT_EQ(icon("a\x01", std::nullopt, "BAD").error(), "emoji");
  EXPECT_TRUE(icon("\xF0\x9F\x8E\x89", std::nullopt, "teal"));
}

TEST(DeviceAndAccountTest, Forms) {
  EXPECT_EQ(roundtrip<Device>(R"({"id":"d","name":"Mac","platform":"macos"})"),
            R"({"id":"d","name":"Mac","platform":"macos","lastSeenAt":null,"createdAt":null})");
  const char* engine = R"({"deviceId":"d","workspaceScope":"synced","cursorSdkVersion":null,"capabilities":["projectless-scratch-v1"]})";
  EXPECT_EQ(roundtrip<EngineInfo>(engine), engine);
  const char* account =
      R"({"id":"a","harness":"acp.grok-cli","email":null,"planLabel":"Pro","active":true,)"
      R"("usageWindows":[{"label":"Week","usedFraction":0.25,"resetsAt":null}],"usageFetchedAt":1700000000000,)"
      R"("codexResetCredits":{"availableCount":1,"credits":[{"id":"r","title":"T","description":null,"expiresAt":null}]},)"
      R"("authKind":"api-key","switchable":false,"provider":"xai"})";
  EXPECT_EQ(roundtrip<AgentAccount>(account), account);
  EXPECT_EQ(roundtrip<AgentLoginStart>(R"({"loginId":"l","url":"u","mode":"paste-code"})"),
            R"({"loginId":"l","url":"u","mode":"paste-code"})");
  EXPECT_EQ(roundtrip<AgentLoginPoll>(R"({"status":"done","callbackPort":8080})"),
            R"({"status":"done","callbackPort":8080})");
  EXPECT_EQ(read_error<AgentLoginStart>(R"({"loginId":"l","url":"u","mode":"browser","callbackPort":70000})"),
            "invalid value: integer `70000`, expected u16");
}

TEST(KeepsChatsLocalTest, ChecksTheMarkerEntry) {
  auto dir = std::filesystem::temp_directory_path() / ("quarn-proto-keep-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(workspace::keeps_chats_local(dir.string()));
  std::filesystem::create_directory(dir / "keep-chats-local");
  EXPECT_TRUE(workspace::keeps_chats_local(dir.string()));
  EXPECT_FALSE(workspace::keeps_chats_local((dir / "missing").string()));
  std::filesystem::remove_all(dir);
}

TEST(WorkspaceRecordsTest, Forms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case entries[] = {
      {R"({"path":"a","name":"a","kind":"file","ignored":false,"readOnly":true})",
       R"({"path":"a","name":"a","kind":"file","ignored":false,"readOnly":true})"},
      {R"({"mutationRevision":"r","path":"a","name":"a","kind":"symlink","size":3,"modifiedAt":"2025-03-01T07:00:00Z","ignored":true,"readOnly":false})",
       nullptr},
  };
  for (const auto& c : entries) EXPECT_EQ(roundtrip<WorkspaceEntry>(c.in), c.out ? c.out : c.in);
  EXPECT_EQ(roundtrip<TerminalEvent>(R"({"type":"exit","seq":4,"exitCode":null})"), R"({"type":"exit","seq":4,"exitCode":null})");
  EXPECT_EQ(roundtrip<TerminalEvent>(R"({"type":"exit","seq":4,"exitCode":0,"signal":"SIGINT"})"),
            R"({"type":"exit","seq":4,"exitCode":0,"signal":"SIGINT"})");
  EXPECT_EQ(roundtrip<TerminalEvent>(R"({"data":"x","type":"data","seq":1})"), R"({"type":"data","seq":1,"data":"x"})");
  const char* status = R"({"checkoutId":"k","deviceId":"d","revision":"r","complete":true,"files":[{"path":"a","oldPath":null,"index":"typeChanged","worktree":"untracked"}]})";
  EXPECT_EQ(roundtrip<CheckoutGitStatus>(status), status);
  const char* cr =
      R"({"checkoutId":"k","deviceId":"d","cwd":"/w","branch":"b","changeRequest":{"provider":"github","number":7,"title":"T","url":"u",)"
      R"("state":"merged","baseRef":null,"headRef":"h","signals":{"reviewDecision":"changesRequested","reviewRequestedOfViewer":true,"ci":"unknown"}},)"
      R"("updatedAt":"2025-03-01T07:00:00Z"})";
  EXPECT_EQ(roundtrip<CheckoutChangeRequestStatus>(cr), cr);
  const char* waiting = R"({"id":"h","chatId":"c","prompt":"p","issuedBy":"d","sentAt":5})";
  EXPECT_EQ(roundtrip<WaitingMessage>(waiting), waiting);
  const char* held = R"({"id":"h","chatId":"c","messageId":"m","prompt":"p","queueRow":true,"createdAt":5})";
  EXPECT_EQ(roundtrip<HeldSendStatus>(held), held);
  EXPECT_EQ(roundtrip<WaitingMessage>(R"({"id":"h","chatId":"c","prompt":"p","issuedBy":"d","sentAt":5,"held":true,"expiresAt":9})"),
            R"({"id":"h","chatId":"c","prompt":"p","issuedBy":"d","sentAt":5,"expiresAt":9,"held":true})");
  const char* prefs = R"({"revision":2,"synced":true,"initialized":true,"pinnedSessionIds":["a"],"sections":[{"id":"s","name":"Work","session_ids":["b"],"collapsed":false}]})";
  EXPECT_EQ(roundtrip<SidebarPreferencesState>(prefs), prefs);
  const char* conn = R"({"state":"reconnecting","retryAtMs":10,"chats":[{"chatId":"c","syncState":"storageError","connected":false,"deliveryLive":false,"pendingPushes":2}]})";
  EXPECT_EQ(roundtrip<Connectivity>(conn), conn);
}

TEST(ChangeRequestCiTest, FromChecks) {
  auto check = [](std::string conclusion, std::optional<std::string> state, std::string status) {
    return ChangeRequestCheck{"n", "c", std::move(status), std::move(conclusion), std::move(state), std::nullopt, std::nullopt};
  };
  using Ci = ChangeRequestCi;
  EXPECT_EQ(change_request_ci_from_checks({}), Ci::kNoChecks);
  std::vector<ChangeRequestCheck> passed = {check("success", std::nullopt, ""), check("SKIPPED", std::nullopt, "")};
  EXPECT_EQ(change_request_ci_from_checks(passed), Ci::kPassed);
  std::vector<ChangeRequestCheck> neutral = {check("neutral", std::nullopt, ""), check("Skipped", std::nullopt, "")};
  EXPECT_EQ(change_request_ci_from_checks(neutral), Ci::kSkipped);
  std::vector<ChangeRequestCheck> failing = {check("", "IN_PROGRESS", ""), check("failure", std::nullopt, "")};
  EXPECT_EQ(change_request_ci_from_checks(failing), Ci::kFailed);
  failing.pop_back();
  EXPECT_EQ(change_request_ci_from_checks(failing), Ci::kPending);
  std::vector<ChangeRequestCheck> completed = {check("", std::nullopt, "COMPLETED")};
  EXPECT_EQ(change_request_ci_from_checks(completed), Ci::kPending);
}

TEST(CloudRecordsTest, Forms) {
  EXPECT_EQ(parse_vault_provider("anthropic-key"), VaultProvider::kAnthropicKey);
  for (const char* bad : {"Anthropic-key", "anthropic", "openai", " codex"}) EXPECT_FALSE(parse_vault_provider(bad)) << bad;
  const char* session = R"({"chatId":"c","deviceId":"d","spaceId":"s","state":"pnxx_clnsvco","createdAt":1})";
  EXPECT_EQ(roundtrip<CloudSession>(session), session);
  const char* full = R"({"chatId":"c","deviceId":"d","spaceId":"s","repo":"o/r","state":"ready","createdAt":1,)"
                     R"("machine":"m","reach":"isolated","disk":{"usedGiB":1.5,"capacityGiB":10.0,"level":"ok"},)"
                     R"("wakeBlocked":{"reason":"disk","neededGiB":2.0},"expiresAt":1.5})";
  EXPECT_EQ(roundtrip<CloudSession>(full), full);
  EXPECT_EQ(roundtrip<GithubRepo>(R"({"fullName":"o/r","cloneUrl":"u","defaultBranch":"main","private":true,"pushedAt":3})"),
            R"({"fullName":"o/r","cloneUrl":"u","defaultBranch":"main","private":true,"pushedAt":3})");
  EXPECT_EQ(roundtrip<VaultConnection>(R"({"provider":"openai-key","status":"needsReconnect","authorizedDevices":[],"updatedAt":1,"accounts":2,"hasActive":true})"),
            R"({"provider":"openai-key","status":"needsReconnect","authorizedDevices":[],"updatedAt":1,"accounts":2,"hasActive":true})");
}

TEST(SidebarPinChangeJsonTest, Forms) {
  EXPECT_EQ(roundtrip<SidebarPinChange>(R"({"action":"pin","sessionId":"a","after":"b"})"),
            R"({"action":"pin","sessionId":"a","after":"b","before":null})");
  EXPECT_EQ(roundtrip<SidebarPinChange>(R"({"action":"unpin","sessionId":"a"})"), R"({"action":"unpin","sessionId":"a"})");
  auto section = json::from_str<SidebarPinChange>(R"({"action":"section","change":{"action":"assign","sessionId":"x"}})");
  ASSERT_TRUE(section);
  std::vector<std::string> pins = {"x", "y"};
  section->project(pins);
  EXPECT_EQ(pins, std::vector<std::string>{"y"});
  EXPECT_EQ(read_error<SidebarPinChange>(R"({"action":"move"})"), "missing field `sessionId`");
  EXPECT_EQ(read_error<SidebarPinChange>(R"({"action":"drop"})"),
            "unknown variant `drop`, expected one of `pin`, `move`, `unpin`, `section`");
}

}  // namespace
}  // namespace quarn::proto
