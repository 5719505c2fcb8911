#include "engine/rpc/methods.h"

#include <algorithm>
#include <array>

namespace quarn::engine::rpc {
namespace {

constexpr std::array kMethods = std::to_array<MethodInfo>({
    {"AccessToken", Reply::value, Route::sign_in, Fwd::none, "sign-in"},
    {"ActivateAgentAccount", Reply::value, Route::table, Fwd::unary, "agent accounts"},
    {"AddAcpAgent", Reply::value, Route::acp, Fwd::unary, "ACP agents"},
    {"AddAgentApiKey", Reply::value, Route::table, Fwd::none, "agent accounts"},
    {"AddOwnAgent", Reply::value, Route::acp, Fwd::unary, "ACP agents"},
    {"AddRepo", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"ApplyHarnessUpdate", Reply::value, Route::table, Fwd::unary, "updates"},
    {"ApplyUpdate", Reply::value, Route::table, Fwd::unary, "updates"},
    {"AuthStatus", Reply::value, Route::sign_in, Fwd::none, "sign-in"},
    {"AwaitBackground", Reply::value, Route::table, Fwd::none, "background commands"},
    {"BeginQueuedMessageEdit", Reply::value, Route::table, Fwd::unary, "message queue"},
    {"BillingCheckout", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"BillingPortal", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"BillingStatus", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CallPluginService", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"CallPluginTool", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"CancelAgentLogin", Reply::value, Route::table, Fwd::unary, "agent accounts"},
    {"CancelHarnessUpdate", Reply::value, Route::table, Fwd::unary, "updates"},
    {"CancelInstall", Reply::value, Route::table, Fwd::unary, "harnesses"},
    {"CancelVoiceAttemptV2", Reply::value, Route::voice, Fwd::unary, "voice"},
    {"CheckHarnessUpdates", Reply::value, Route::table, Fwd::unary, "updates"},
    {"CheckPluginKey", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"CheckPluginUpdates", Reply::value, Route::plugins, Fwd::unary, "plugins"},
    {"CheckTemplateUpdates", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"CloneRepo", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"CloseTerminal", Reply::value, Route::table, Fwd::unary, "terminals"},
    {"CloudDelete", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CloudEnable", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CloudSessionDelete", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CloudSessionRetry", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CloudSessionSetReach", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CloudSessionSleep", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CloudSessionWake", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CloudSessions", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CloudSetMachine", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CloudSetReach", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CloudStatus", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CloudUsage", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"CompleteAgentLogin", Reply::value, Route::table, Fwd::unary, "agent accounts"},
    {"CompleteSignIn", Reply::value, Route::sign_in, Fwd::none, "sign-in"},
    {"ConfirmVoiceMediaV2", Reply::value, Route::voice, Fwd::unary, "voice"},
    {"ConsumeCodexResetCredit", Reply::value, Route::table, Fwd::unary, "agent accounts"},
    {"CreateOrg", Reply::value, Route::sign_in, Fwd::none, "sign-in"},
    {"CreateRepo", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"CreateTemplate", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"CreateTheme", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"CreateWorkspaceEntry", Reply::value, Route::table, Fwd::unary, "workspace files"},
    {"CreateWorktree", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"DecidePlugin", Reply::value, Route::plugins, Fwd::unary, "plugins"},
    {"DecideTemplate", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"DeleteAccount", Reply::value, Route::sign_in, Fwd::none, "sign-in"},
    {"DeleteProjectAction", Reply::value, Route::table, Fwd::unary, "folders and project actions"},
    {"DeleteTemplate", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"DeleteTheme", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"DeleteWorkspaceEntry", Reply::value, Route::table, Fwd::unary, "workspace files"},
    {"DeleteWorktree", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"DescribeApp", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"DescribeElements", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"DeviceStats", Reply::value, Route::device_stats, Fwd::none, "device statistics"},
    {"DiscardWorkingTree", Reply::value, Route::table, Fwd::unary, "checkout diffs"},
    {"DismissHarnessUpdate", Reply::value, Route::table, Fwd::unary, "updates"},
    {"EngineInfo", Reply::value, Route::table, Fwd::none, "engine status"},
    {"EngineReady", Reply::value, Route::table, Fwd::none, "engine status"},
    {"ExportPlugin", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"ExportTemplate", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"FetchAll", Reply::value, Route::table, Fwd::unary, "engine status"},
    {"FetchToolBlob", Reply::value, Route::table, Fwd::none, "lists and transcripts"},
    {"FinishQueuedMessageEdit", Reply::value, Route::table, Fwd::unary, "message queue"},
    {"FocusChat", Reply::value, Route::table, Fwd::none, "lists and transcripts"},
    {"ForgetAgentAccount", Reply::value, Route::table, Fwd::unary, "agent accounts"},
    {"ForkSideChat", Reply::value, Route::table, Fwd::unary, "chats"},
    {"GetAcpAgentEnv", Reply::value, Route::acp, Fwd::unary, "ACP agents"},
    {"GetAcpAgentSignIn", Reply::value, Route::acp, Fwd::unary, "ACP agents"},
    {"GetChangeRequest", Reply::value, Route::table, Fwd::unary, "change requests"},
    {"GetChangeRequestDiff", Reply::value, Route::table, Fwd::unary, "change requests"},
    {"GetChangeRequestRepository", Reply::value, Route::table, Fwd::unary, "change requests"},
    {"GetCheckoutDiff", Reply::value, Route::table, Fwd::unary, "checkout diffs"},
    {"GetCheckoutFileDiffText", Reply::value, Route::table, Fwd::unary, "checkout diffs"},
    {"GetCommitCredit", Reply::value, Route::table, Fwd::unary, "change requests"},
    {"GetNativeSubagents", Reply::value, Route::table, Fwd::unary, "harnesses"},
    {"GetTheme", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"GetTitleSettings", Reply::value, Route::table, Fwd::unary, "harnesses"},
    {"GetWorktreeSettings", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"GithubAccountActivate", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"GithubAccountForget", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"GithubAccounts", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"GithubConnectPoll", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"GithubConnectStart", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"ImportLocalWorkspace", Reply::stream, Route::table, Fwd::none, "folders and project actions"},
    {"ImportTemplate", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"InstallHarness", Reply::value, Route::table, Fwd::unary, "harnesses"},
    {"InstallPlugin", Reply::value, Route::plugins, Fwd::unary, "plugins"},
    {"ListAcpRegistry", Reply::value, Route::acp, Fwd::unary, "ACP agents"},
    {"ListAgentAccounts", Reply::value, Route::table, Fwd::unary, "agent accounts"},
    {"ListBackgroundCommands", Reply::value, Route::table, Fwd::unary, "background commands"},
    {"ListBranches", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"ListChangeRequestPage", Reply::value, Route::table, Fwd::unary, "change requests"},
    {"ListCloudBranches", Reply::value, Route::table, Fwd::none, "repositories"},
    {"ListCommands", Reply::value, Route::table, Fwd::unary, "chat commands"},
    {"ListDrives", Reply::value, Route::table, Fwd::unary, "engine status"},
    {"ListFolders", Reply::value, Route::table, Fwd::unary, "folders and project actions"},
    {"ListGitHistory", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"ListGithubRepos", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"ListHarnesses", Reply::value, Route::table, Fwd::unary, "harnesses"},
    {"ListModels", Reply::value, Route::table, Fwd::unary, "harnesses"},
    {"ListOrgs", Reply::value, Route::sign_in, Fwd::none, "sign-in"},
    {"ListPluginTools", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"ListPlugins", Reply::value, Route::plugins, Fwd::unary, "plugins"},
    {"ListProjectActions", Reply::value, Route::table, Fwd::unary, "folders and project actions"},
    {"ListRefs", Reply::value, Route::table, Fwd::unary, "engine status"},
    {"ListRepos", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"ListSkills", Reply::value, Route::table, Fwd::unary, "harnesses"},
    {"ListTemplates", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"ListThemes", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"ListWorkspaceDirectory", Reply::value, Route::table, Fwd::unary, "workspace files"},
    {"LocalDevice", Reply::value, Route::table, Fwd::none, "devices and previews"},
    {"LocalImportStatus", Reply::value, Route::table, Fwd::none, "folders and project actions"},
    {"MoveQueuedMessage", Reply::value, Route::table, Fwd::unary, "message queue"},
    {"MoveWorkspaceEntry", Reply::value, Route::table, Fwd::unary, "workspace files"},
    {"Mutate", Reply::value, Route::table, Fwd::none, "chats"},
    {"NegotiateVoiceV2", Reply::value, Route::voice, Fwd::unary, "voice"},
    {"NewPlugin", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"OpenTerminal", Reply::value, Route::table, Fwd::unary, "terminals"},
    {"OwnVoiceV2", Reply::stream, Route::voice, Fwd::stream, "voice"},
    {"PluginAgents", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"PluginDeliver", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"PluginSend", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"PluginSigningKey", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"PluginStatus", Reply::value, Route::plugins, Fwd::unary, "plugins"},
    {"PluginToolResult", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"PollAgentLogin", Reply::value, Route::table, Fwd::unary, "agent accounts"},
    {"PostChangeRequestComment", Reply::value, Route::table, Fwd::unary, "change requests"},
    {"PostChangeRequestReviewComment", Reply::value, Route::table, Fwd::unary, "change requests"},
    {"PostNotification", Reply::value, Route::table, Fwd::none, "engine status"},
    {"PrepareVoiceV2", Reply::value, Route::voice, Fwd::unary, "voice"},
    {"ProbeSync", Reply::value, Route::table, Fwd::none, "engine status"},
    {"PublishImage", Reply::value, Route::table, Fwd::none, "uploads"},
    {"PublishVisual", Reply::value, Route::table, Fwd::none, "visuals"},
    {"QueueCommand", Reply::value, Route::table, Fwd::unary, "chat commands"},
    {"QueueMessage", Reply::value, Route::table, Fwd::unary, "message queue"},
    {"ReadAttachmentChunk", Reply::value, Route::table, Fwd::unary, "uploads"},
    {"ReadBackgroundTaskOutput", Reply::value, Route::table, Fwd::unary, "background commands"},
    {"ReadChatImageChunk", Reply::value, Route::table, Fwd::unary, "uploads"},
    {"ReadCommandOutput", Reply::value, Route::table, Fwd::unary, "background commands"},
    {"ReadToolOutput", Reply::value, Route::table, Fwd::unary, "tool output"},
    {"ReadWorkspaceFile", Reply::value, Route::table, Fwd::unary, "workspace files"},
    {"ReadWorkspaceImage", Reply::value, Route::table, Fwd::unary, "workspace files"},
    {"RelayAgentLoginCallback", Reply::value, Route::table, Fwd::unary, "agent accounts"},
    {"RelayCommand", Reply::value, Route::table, Fwd::none, "chat commands"},
    {"ReleaseHomeFolderSearch", Reply::value, Route::table, Fwd::unary, "folders and project actions"},
    {"RemoveAcpAgent", Reply::value, Route::acp, Fwd::unary, "ACP agents"},
    {"RemoveHeldSend", Reply::value, Route::table, Fwd::none, "message queue"},
    {"RemovePlugin", Reply::value, Route::plugins, Fwd::unary, "plugins"},
    {"RemoveQueuedMessage", Reply::value, Route::table, Fwd::unary, "message queue"},
    {"RenameAgentAccount", Reply::value, Route::table, Fwd::unary, "agent accounts"},
    {"RenewQueuedMessageEdit", Reply::value, Route::table, Fwd::unary, "message queue"},
    {"ReplyChangeRequestThread", Reply::value, Route::table, Fwd::unary, "change requests"},
    {"ReportVoiceMediaV2", Reply::value, Route::voice, Fwd::unary, "voice"},
    {"ResizeTerminal", Reply::value, Route::table, Fwd::unary, "terminals"},
    {"ResolveChangeRequestThread", Reply::value, Route::table, Fwd::unary, "change requests"},
    {"ResolveGitAvatars", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"RetryDelivery", Reply::value, Route::table, Fwd::none, "message queue"},
    {"ReviewPlugin", Reply::value, Route::plugins, Fwd::unary, "plugins"},
    {"ReviewTemplate", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"RunCommand", Reply::value, Route::table, Fwd::unary, "background commands"},
    {"RunProjectAction", Reply::value, Route::table, Fwd::unary, "folders and project actions"},
    {"SearchFiles", Reply::value, Route::table, Fwd::unary, "workspace files"},
    {"SearchGitHistory", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"SearchHomeFolders", Reply::value, Route::table, Fwd::unary, "folders and project actions"},
    {"SearchWorkspaceContent", Reply::value, Route::table, Fwd::unary, "workspace files"},
    {"SearchWorkspaceFiles", Reply::value, Route::table, Fwd::unary, "workspace files"},
    {"SelectOrg", Reply::value, Route::sign_in, Fwd::none, "sign-in"},
    {"SendQueuedMessageNow", Reply::value, Route::table, Fwd::unary, "message queue"},
    {"ServePluginAgents", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"ServePluginCall", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"ServePluginTools", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"SetAcpAgentEnv", Reply::value, Route::acp, Fwd::unary, "ACP agents"},
    {"SetAcpAgentKey", Reply::value, Route::acp, Fwd::unary, "ACP agents"},
    {"SetBuiltinPlugins", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"SetCommitCredit", Reply::value, Route::table, Fwd::unary, "change requests"},
    {"SetHarnessEnabled", Reply::value, Route::table, Fwd::unary, "harnesses"},
    {"SetHarnessUpdatePolicy", Reply::value, Route::table, Fwd::unary, "updates"},
    {"SetNativeSubagents", Reply::value, Route::table, Fwd::unary, "harnesses"},
    {"SetPluginOff", Reply::value, Route::plugins, Fwd::unary, "plugins"},
    {"SetTitleSettings", Reply::value, Route::table, Fwd::unary, "harnesses"},
    {"SetViewportFocus", Reply::value, Route::table, Fwd::none, "lists and transcripts"},
    {"SetWorktreeSettings", Reply::value, Route::table, Fwd::unary, "repositories"},
    {"SignIn", Reply::value, Route::sign_in, Fwd::none, "sign-in"},
    {"SignInHeadless", Reply::value, Route::sign_in, Fwd::none, "sign-in"},
    {"SignOut", Reply::value, Route::sign_in, Fwd::none, "sign-in"},
    {"SignOutAcpAgent", Reply::value, Route::acp, Fwd::unary, "ACP agents"},
    {"SignPlugin", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"StagePluginPackage", Reply::value, Route::plugins, Fwd::unary, "plugins"},
    {"StartAgentLogin", Reply::value, Route::table, Fwd::unary, "agent accounts"},
    {"SteerQueuedMessageNow", Reply::value, Route::table, Fwd::unary, "message queue"},
    {"StepUp", Reply::value, Route::sign_in, Fwd::none, "sign-in"},
    {"StopBackgroundTask", Reply::value, Route::table, Fwd::unary, "background commands"},
    {"StopCommand", Reply::value, Route::table, Fwd::unary, "background commands"},
    {"StopVoiceV2", Reply::value, Route::voice, Fwd::unary, "voice"},
    {"StopWaiting", Reply::value, Route::table, Fwd::unary, "message queue"},
    {"SubscribeTerminal", Reply::stream, Route::table, Fwd::stream, "terminals"},
    {"SwitchRef", Reply::value, Route::table, Fwd::unary, "engine status"},
    {"SyncStatus", Reply::value, Route::table, Fwd::none, "engine status"},
    {"TakeProjectActionSetup", Reply::value, Route::table, Fwd::unary, "folders and project actions"},
    {"TemplateStatus", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"TerminalStatus", Reply::value, Route::table, Fwd::unary, "terminals"},
    {"UpdatePlugin", Reply::value, Route::plugins, Fwd::unary, "plugins"},
    {"UpdateQueuedMessage", Reply::value, Route::table, Fwd::unary, "message queue"},
    {"UpdateStatus", Reply::stream, Route::table, Fwd::stream, "updates"},
    {"UpdateTemplate", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"UpdateTheme", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"UploadChunk", Reply::value, Route::table, Fwd::unary, "uploads"},
    {"UploadCommit", Reply::value, Route::table, Fwd::unary, "uploads"},
    {"UpsertProjectAction", Reply::value, Route::table, Fwd::unary, "folders and project actions"},
    {"UseTemplate", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"UseTheme", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"VaultAuthorize", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"VaultConnectClaude", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"VaultConnectCodex", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"VaultDisconnect", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"VaultPutApiKey", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"VaultRevokeDevice", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"VaultStatus", Reply::value, Route::cloud, Fwd::none, "Cloud"},
    {"VerifyPlugin", Reply::value, Route::plugins, Fwd::none, "plugins"},
    {"VoiceCapabilitiesV2", Reply::value, Route::voice, Fwd::unary, "voice"},
    {"WarmStart", Reply::value, Route::table, Fwd::none, "harnesses"},
    {"WarmStop", Reply::value, Route::table, Fwd::none, "harnesses"},
    {"WarmWorkspaceSearch", Reply::value, Route::table, Fwd::unary, "workspace files"},
    {"WatchBackgroundCommands", Reply::stream, Route::table, Fwd::stream, "background commands"},
    {"WatchChats", Reply::stream, Route::table, Fwd::none, "lists and transcripts"},
    {"WatchCheckoutChangeRequest", Reply::stream, Route::table, Fwd::stream, "change requests"},
    {"WatchCheckoutDiffs", Reply::stream, Route::table, Fwd::stream, "checkout diffs"},
    {"WatchConnectivity", Reply::stream, Route::table, Fwd::none, "devices and previews"},
    {"WatchDevices", Reply::stream, Route::table, Fwd::none, "devices and previews"},
    {"WatchDocMessages", Reply::stream, Route::table, Fwd::stream, "lists and transcripts"},
    {"WatchHarnessUpdates", Reply::stream, Route::table, Fwd::stream, "updates"},
    {"WatchHeldSends", Reply::stream, Route::table, Fwd::none, "message queue"},
    {"WatchPluginChannel", Reply::stream, Route::plugins, Fwd::none, "plugins"},
    {"WatchPluginTools", Reply::stream, Route::plugins, Fwd::none, "plugins"},
    {"WatchPlugins", Reply::stream, Route::plugins, Fwd::stream, "plugins"},
    {"WatchPreviews", Reply::stream, Route::table, Fwd::none, "devices and previews"},
    {"WatchQueue", Reply::stream, Route::table, Fwd::stream, "message queue"},
    {"WatchSessions", Reply::stream, Route::table, Fwd::none, "lists and transcripts"},
    {"WatchSidebarPreferences", Reply::stream, Route::table, Fwd::none, "lists and transcripts"},
    {"WatchSpaces", Reply::stream, Route::table, Fwd::none, "lists and transcripts"},
    {"WatchThemes", Reply::stream, Route::plugins, Fwd::none, "plugins"},
    {"WatchTransfers", Reply::stream, Route::table, Fwd::none, "message queue"},
    {"WatchWaitingMessages", Reply::stream, Route::table, Fwd::none, "message queue"},
    {"WatchWorkspaceFiles", Reply::stream, Route::table, Fwd::stream, "workspace files"},
    {"WatchWorkspaceGitStatus", Reply::stream, Route::table, Fwd::stream, "checkout diffs"},
    {"WriteTerminal", Reply::value, Route::table, Fwd::unary, "terminals"},
    {"WriteWorkspaceFile", Reply::value, Route::table, Fwd::unary, "workspace files"},
});

constexpr bool sorted_unique() {
  for (std::size_t i = 1; i < kMethods.size(); ++i)
    if (!(kMethods[i - 1].name < kMethods[i].name)) return false;
  return true;
}
static_assert(kMethods.size() == 252);
static_assert(sorted_unique(), "the method table is kept in byte order of the names");

constexpr std::array<std::string_view, 4> kConfirmedStreams = {
    "OwnVoiceV2", "WatchHarnessUpdates", "WatchWorkspaceGitStatus", "WatchCheckoutChangeRequest"};

constexpr std::array<std::string_view, 7> kAgentAccountMethods = {
    "PollAgentLogin",     "StartAgentLogin",    "CancelAgentLogin",    "ListAgentAccounts",
    "ForgetAgentAccount", "CompleteAgentLogin", "ActivateAgentAccount"};

struct Deadline {
  std::string_view name;
  int seconds;
};
constexpr auto kDeadlines = std::to_array<Deadline>({
    {"ApplyHarnessUpdate", 2400},
    {"FetchAll", 900},
    {"CloneRepo", 900},
    {"ApplyUpdate", 900},
    {"AddAcpAgent", 900},
    {"InstallHarness", 900},
    {"RunCommand", 630},
    {"CheckHarnessUpdates", 240},
    {"CreateWorktree", 120},
    {"ListModels", 100},
    {"ListCommands", 100},
    {"NegotiateVoiceV2", 95},
    {"SignOutAcpAgent", 90},
    {"GetAcpAgentSignIn", 90},
    {"PrepareVoiceV2", 65},
    {"ListAcpRegistry", 60},
});

bool routed(std::string_view name, Route route) {
  const MethodInfo* m = find_method(name);
  return m != nullptr && m->route == route;
}

}  // namespace

std::span<const MethodInfo> methods() { return kMethods; }

const MethodInfo* find_method(std::string_view name) {
  auto it = std::lower_bound(kMethods.begin(), kMethods.end(), name,
                             [](const MethodInfo& m, std::string_view n) { return m.name < n; });
  return it != kMethods.end() && it->name == name ? &*it : nullptr;
}

bool is_device_method(std::string_view name) {
  const MethodInfo* m = find_method(name);
  return m != nullptr && m->fwd != Fwd::none;
}

bool is_stream_method(std::string_view name) {
  const MethodInfo* m = find_method(name);
  return m != nullptr && m->fwd == Fwd::stream;
}

bool is_confirmed_stream_method(std::string_view name) {
  return std::ranges::find(kConfirmedStreams, name) != kConfirmedStreams.end();
}

std::chrono::seconds forward_deadline(std::string_view name) {
  for (const Deadline& d : kDeadlines)
    if (d.name == name) return std::chrono::seconds(d.seconds);
  return std::chrono::seconds(30);
}

bool is_voice_method(std::string_view name) { return routed(name, Route::voice); }
bool is_cloud_method(std::string_view name) { return routed(name, Route::cloud); }
bool is_acp_method(std::string_view name) { return routed(name, Route::acp); }
bool is_sign_in_method(std::string_view name) { return routed(name, Route::sign_in); }
bool is_plugin_method(std::string_view name) { return routed(name, Route::plugins); }

bool is_agent_account_method(std::string_view name) {
  return std::ranges::find(kAgentAccountMethods, name) != kAgentAccountMethods.end();
}

}  // namespace quarn::engine::rpc
