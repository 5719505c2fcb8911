// Parameter records of chats, workspaces, repositories and accounts, reply
// parts and the remote plugins' refusals; the queue, command and mutation
// records are in records_test.cpp.
#include <gtest/gtest.h>

#include "records_support.h"
#include "doc/queue.h"
#include "proto/entities.h"
#include "proto/update_records.h"
#include "rpc/records/account_params.h"
#include "rpc/records/chat_params.h"
#include "rpc/records/command_params.h"
#include "rpc/records/queue_params.h"
#include "rpc/records/remote_plugins.h"
#include "rpc/records/repo_params.h"
#include "rpc/records/workspace_params.h"

namespace quarn::rpc::records {
namespace {

using testing::check;
using testing::read_ok;
using testing::reply;
using testing::Row;
using testing::value_of;

TEST(ParamsReading, ChatLifecycleAndOutputs) {
  check({
      {reply<PostNotificationParams>, R"(["s"])", "bad params: invalid length 1, expected struct Params with 4 elements"},
      {reply<PostNotificationParams>, R"(["s","t"])", ""},
      {reply<SetViewportFocusParams>, R"({"viewportId":"v"})", "bad params: missing field `focused`"},
      {reply<SetViewportFocusParams>, R"({"viewportId":"v","focused":null})",
       "bad params: invalid type: null, expected a boolean"},
      {reply<ChatParams>, R"({"chatId":7})", "bad params: invalid type: integer `7`, expected a string"},
      {reply<StopWaitingParams>, R"("c")",
       "bad params: invalid type: string \"c\", expected struct StopWaitingParams"},
      {reply<ReadToolOutputParams>, R"(["c","t"])", ""},
      {reply<ReadToolOutputParams>, R"({"chatId":"c","toolId":"t","offset":-1})",
       "bad params: invalid value: integer `-1`, expected u64"},
      {reply<ReadToolOutputParams>, R"({"chatId":"c","toolId":"t","offset":null})",
       "bad params: invalid type: null, expected u64"},
      {reply<PublishImageParams>, R"({"chatId":"c","name":"n"})", "bad params: missing field `data`"},
      {reply<PublishVisualParams>, R"({"chatId":"c","title":"t","script":"s","assets":null})",
       "bad params: invalid type: null, expected a map"},
      {reply<UploadChunkParams>, R"({"uploadId":"u","data":"","seq":-1})",
       "bad params: invalid value: integer `-1`, expected u64"},
      {reply<UploadCommitParams>, R"(["u"])",
       "bad params: invalid length 1, expected struct UploadCommitParams with 2 elements"},
      {reply<TranscriptWindow>, R"({"limit":-1})", "bad params: invalid value: integer `-1`, expected usize"},
  });
  auto warm = read_ok<WarmStartParams>(R"({"chatId":"c","request":{"prompt":"","cwd":"/","sandbox":"read-only"}})");
  EXPECT_FALSE(warm.typed);
  auto visual = read_ok<PublishVisualParams>(R"({"chatId":"c","title":"t","script":"s","assets":{"b":"Qg==","a":""}})");
  ASSERT_EQ(visual.assets.size(), 2u);
  EXPECT_EQ(visual.assets.begin()->first, "a");
}

TEST(ParamsReading, WorkspaceTargets) {
  check({
      {reply<ReadWorkspaceFileRequest>, R"(["a.txt"])",
       "bad params: invalid type: sequence, expected struct ReadWorkspaceFileRequest"},
      {reply<ReadWorkspaceFileRequest>, "", "bad params: invalid type: null, expected struct ReadWorkspaceFileRequest"},
      {reply<ReadWorkspaceFileRequest>, R"({"chatId":"c"})", "bad params: missing field `path`"},
      {reply<ReadWorkspaceFileRequest>, R"({"path":"a","spaceId":7})",
       "bad params: invalid type: integer `7`, expected a string"},
      {reply<ReadWorkspaceFileRequest>, R"({"spaceId":7})", "bad params: missing field `path`"},
      {reply<ListWorkspaceDirectoryRequest>, R"({"spaceId":"s","directory":null})",
       "bad params: invalid type: null, expected a string"},
      {reply<SearchWorkspaceFilesRequest>, R"({"query":"q","limit":70000})",
       "bad params: invalid value: integer `70000`, expected u16"},
      {reply<SearchWorkspaceContentRequest>, R"({"query":"q","perFileLimit":2.5})",
       "bad params: invalid type: floating point `2.5`, expected u16"},
      {reply<ReadWorkspaceImageRequest>, R"({"path":"a","expectedCheckoutId":"k"})", "bad params: missing field `offset`"},
      {reply<WriteWorkspaceFileRequest>,
       R"({"expectedCheckoutId":"k","path":"a","text":"t","expectedContentHash":"h","encoding":"UTF8","lineEnding":"lf"})",
       "bad params: unknown variant `UTF8`, expected `utf8` or `utf8Bom`"},
      {reply<CreateWorkspaceEntryRequest>, R"({"operationId":"o","expectedCheckoutId":"k","path":"p","kind":"link"})",
       "bad params: unknown variant `link`, expected one of `file`, `directory`, `symlink`"},
      {reply<DeleteWorkspaceEntryRequest>, "[]",
       "bad params: invalid type: sequence, expected struct DeleteWorkspaceEntryRequest"},
      {reply<WarmWorkspaceSearchRequest>, "{}", ""},
  });
  auto read = read_ok<ReadWorkspaceFileRequest>(R"({"path":"a","chatId":null,"spaceId":"s","x":1})");
  EXPECT_FALSE(read.target.chat_id);
  EXPECT_EQ(read.target.space_id, "s");
}

TEST(ParamsReading, RepositoriesAndAccounts) {
  check({
      {reply<RepoPathParams>, R"({"repo":"/r"})", ""},
      {reply<RepoPathParams>, R"({"repo":"/r","repoPath":"/r"})", "bad params: duplicate field `repoPath`"},
      {reply<DeleteWorktreeParams>, R"({"repoPath":"/r","path":"/w","worktreePath":"/w"})",
       "bad params: duplicate field `worktreePath`"},
      {reply<SwitchRefParams>, R"({"repo":"/r","refName":"main"})", "bad params: missing field `repoPath`"},
      {reply<CreateWorktreeParams>, R"(["/r"])",
       "bad params: invalid length 1, expected struct CreateWorktreeParams with 3 elements"},
      {reply<CloneRepoParams>, "[]", "bad params: invalid length 0, expected struct P with 2 elements"},
      {reply<WorktreeSettingsParams>, R"({"useCustomDirectory":null})",
       "bad params: invalid type: null, expected a boolean"},
      {reply<AddRepoParams>, R"({"repo":"/r"})", "bad params: missing field `path`"},
      {reply<ChangeRequestPageParams>, R"({"repository":"o/r","filter":"mine"})",
       "bad params: unknown variant `mine`, expected one of `authored`, `all`, `reviewing`"},
      {reply<ChangeRequestPageParams>, R"({"repository":"o/r","filter":null})",
       "bad params: invalid type: null, expected string or map"},
      {reply<GitHistoryParams>, R"({"cwd":"/","cursor":null})", "bad params: invalid type: null, expected usize"},
      {reply<GitAvatarsParams>, R"({"cwd":"/","authors":[["s"]]})",
       "bad params: invalid length 1, expected struct GitAvatarAuthor with 2 elements"},
      {reply<StartAgentLoginParams>, R"({"harness":"claude"})",
       "bad params: unknown variant `claude`, expected one of `claude-code`, `codex`, `cursor`, `devin`, `grok`, "
       "`hermes`, `fx`, `pi`, `opencode`, `antigravity`, `muse`, `mock`, `acp.<registry id>`"},
      {reply<AgentAccountParams>, R"(["codex"])",
       "bad params: invalid length 1, expected struct AgentAccountParams with 2 elements"},
      {reply<RelayAgentLoginCallbackParams>, R"({"loginId":"l","path":"/"})",
       "bad params: missing field `requesterDeviceId`"},
      {reply<SetHarnessUpdatePolicyParams>, R"({"harness":"codex","policy":"always"})",
       "bad params: unknown variant `always`, expected one of `notify`, `auto-when-idle`, `off`"},
      {reply<SetCommitCreditParams>, "[]", "bad params: invalid length 0, expected struct Params with 1 element"},
      {reply<OpenTerminalParams>, R"(["c",80])",
       "bad params: invalid length 2, expected struct OpenTerminalParams with 4 elements"},
      {reply<OpenTerminalParams>, R"({"chatId":"c","cols":65536,"rows":1})",
       "bad params: invalid value: integer `65536`, expected u16"},
      {reply<OpenTerminalParams>, R"({"chatId":"c","rows":1})", "bad params: missing field `cols`"},
      {reply<AwaitBackgroundParams>, R"({"chatId":"c","taskIds":5})",
       "bad params: invalid type: integer `5`, expected a sequence"},
      {reply<UpsertProjectActionParams>, R"(["s"])",
       "bad params: invalid length 2, expected struct UpsertProjectActionParams with 3 elements"},
      {reply<UpsertProjectActionParams>, R"(["s",["n","c","play"]])",
       "bad params: invalid type: sequence, expected a string"},
      {reply<UpsertProjectActionParams>, R"(["s",null,["n","c","play"]])", ""},
      {reply<UpsertProjectActionParams>, R"({"spaceId":"s","action":{"name":"n","command":"c","icon":"Play"}})",
       "bad params: unknown variant `Play`, expected one of `play`, `test`, `lint`, `configure`, `build`, `debug`"},
  });
  auto start = read_ok<StartAgentLoginParams>(R"(["pi",null,"anthropic"])");
  EXPECT_EQ(start.provider, "anthropic");
  EXPECT_FALSE(start.requester_device_id);
  EXPECT_TRUE(include_registry(value_of(R"({"includeRegistry":true})")));
  EXPECT_FALSE(include_registry(value_of(R"({"includeRegistry":"true"})")));
}

TEST(ParamsReading, ChecksAfterReading) {
  EXPECT_TRUE(valid_pr_repository("owner/repo.js"));
  for (const char* bad : {"owner", "a/b/c", "/r", "o/", "./r", "o/..", "o r/x", "\u00e9/r"})
    EXPECT_FALSE(valid_pr_repository(bad)) << bad;
  EXPECT_TRUE(valid_page_cursor(std::string(256, 'a')));
  for (const std::string& bad : {std::string(257, 'a'), std::string(), std::string("a b"), std::string("a.b")})
    EXPECT_FALSE(valid_page_cursor(bad)) << bad;
  EXPECT_TRUE(valid_comment_body(std::string(60000, 'x')));
  EXPECT_FALSE(valid_comment_body(std::string(60001, ' ') + "x"));
  EXPECT_FALSE(valid_comment_body(" \n\u3000"));
  std::vector<GitAvatarAuthor> authors(250, GitAvatarAuthor{"s", "e"});
  authors[1].sha.assign(65, 'a');
  authors[2].email.assign(513, 'a');
  EXPECT_EQ(avatar_authors(authors).size(), 198u);
}

TEST(ParamsReading, ApiKeyMisfitNeverQuotesTheKey) {
  const RpcError misfit = RpcError::bad_params("expected {harness, provider, key}");
  for (const char* params : {"", R"({"harness":"codex","provider":"p"})", R"({"harness":"codex","provider":"p","key":{"sk-secret":1}})"}) {
    auto r = parse_add_api_key(value_of(params));
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error(), misfit) << params;
  }
  auto key = parse_add_api_key(value_of(R"({"harness":"codex","provider":"p","key":"k","targetDeviceId":null})"));
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->target_device_id);
}

TEST(ReplyParts, WrittenForms) {
  proto::RunRequest run;
  run.prompt = "p";
  run.cwd = "/w";
  EXPECT_EQ(json::to_string(run),
            R"({"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"workspace-write","autoApprove":false,"resume":null})");
  auto back = json::from_value<proto::RunRequest>(json::to_value(run));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->plan);
  EXPECT_EQ(*back, run);

  proto::ChatConfig config;
  config.harness = proto::HarnessId::from_slug("codex").value();
  EXPECT_EQ(json::to_string(config),
            R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"workspace-write"})");

  doc::QueueDeliveryGate editing{doc::GateEditing{"l", "d", "", 1, 60001, "h"}};
  EXPECT_EQ(json::write(doc::gate_to_json(editing)),
            R"({"kind":"editing","leaseId":"l","ownerDeviceId":"d","ownerInstanceId":"","acquiredAtMs":1,"expiresAtMs":60001,"baseTextHash":"h"})");

  EXPECT_EQ(json::to_string(proto::TransactionReport{"t", "0.3.7", "0.3.8", proto::TransactionReportState::kRolledBack,
                                                     std::string("disk"), std::nullopt}),
            R"({"id":"t","fromVersion":"0.3.7","targetVersion":"0.3.8","state":"rolledBack","reason":"disk"})");
  proto::PreviewService service;
  EXPECT_EQ(json::to_string(service),
            R"({"id":"","projectId":"","projectName":"","projectCwd":"","deviceId":"","deviceName":"","hostname":"","name":"","port":0,"pid":0,"cwd":"","startedAt":0,"quarnOwned":false,"chatId":null,"process":""})");
  EXPECT_EQ(json::to_string(proto::HarnessUpdateProgress{}), "{}");
  EXPECT_EQ(json::to_string(proto::HarnessCompatibility{proto::HarnessCompatibilityStatus::kBroken, "1", "m", std::nullopt}),
            R"({"status":"broken","version":"1","message":"m"})");
  EXPECT_EQ(json::to_string(CreatedWorktree{"/r", "/w", "b", "n", std::nullopt, std::nullopt, std::nullopt}),
            R"({"repoPath":"/r","path":"/w","branch":"b","name":"n"})");
  EXPECT_EQ(json::to_string(TitleSettings{}), R"({"harness":null,"model":null})");
  auto output = json::from_value<proto::BackgroundTaskOutput>(value_of(R"({"text":"t"})"));
  ASSERT_TRUE(output);
  EXPECT_FALSE(output->truncated);
}

TEST(RemotePlugins, OnlyOldEnginesRefusalsOfPluginMethodsAreTranslated) {
  const std::string hint(kRemotePluginsTooOld);
  struct C {
    const char* method;
    RpcError error;
    bool translated;
  };
  const C cases[] = {
      {"StagePluginPackage", RpcError::unknown_method("StagePluginPackage"), true},
      {"StagePluginPackage", RpcError::plain("UNKNOWN Method here"), true},
      {"InstallPlugin", RpcError::plain("UNKNOWN Method here"), false},
      {"InstallPlugin", RpcError::bad_params("Give a package file (`path`) or a link (`url`)"), true},
      {"InstallPlugin", RpcError::bad_params("Give a package file (`path`), a link (`url`) or a file sent here (`upload`)"),
       false},
      {"ReviewPlugin", RpcError::plain("ReviewPlugin is only answered over this device's local IPC"), true},
      {"ReviewPlugin", RpcError::plain("ReviewPlugin is only answered over this device's local ipc"), false},
      {"DecidePlugin", RpcError::plain("only this device's own window can do that"), true},
      {"ListThemes", RpcError::unknown_method("ListThemes"), false},
  };
  for (const auto& c : cases) {
    RpcError out = translate_remote_error("d2", c.method, c.error);
    if (c.translated) {
      EXPECT_EQ(out, RpcError::plain(hint)) << c.method << " " << c.error.message();
    } else {
      EXPECT_EQ(out, c.error) << c.method << " " << c.error.message();
    }
  }
}

}  // namespace
}  // namespace quarn::rpc::records
