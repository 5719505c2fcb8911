// Parameter records: one row per quoted reading message or written form.
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "doc/queue.h"
#include "proto/update_records.h"
#include "rpc/records/account_params.h"
#include "rpc/records/chat_params.h"
#include "rpc/records/command_params.h"
#include "rpc/records/mutate_params.h"
#include "rpc/records/params.h"
#include "rpc/records/queue_params.h"
#include "rpc/records/remote_plugins.h"
#include "rpc/records/repo_params.h"
#include "rpc/records/workspace_params.h"

namespace quarn::rpc::records {
namespace {

json::Value value_of(std::string_view text) {
  if (text.empty()) return json::Value(nullptr);  // a request without params
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The reply text of a failed read, or "" when the record reads.
template <class T>
std::string reply(std::string_view params) {
  auto r = parse_params<T>(value_of(params));
  return r ? std::string() : r.error().message();
}

template <class T>
T read_ok(std::string_view params) {
  auto r = parse_params<T>(value_of(params));
  EXPECT_TRUE(r) << params << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

struct Row {
  std::string (*read)(std::string_view);
  const char* params;
  const char* reply;  // "" when it reads
};

void check(std::initializer_list<Row> rows) {
  for (const auto& row : rows) EXPECT_EQ(row.read(row.params), row.reply) << row.params;
}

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
