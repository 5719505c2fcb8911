// The account's shared nouns: chats, spaces, devices, the live state of a
// chat's session, terminal program status and saved agent accounts, with the
// JSON forms every writer and reader shares.
//
// Times are base::UtcTime written as RFC 3339 text ("2025-03-01T07:00:00Z").
// Plain values: copy freely, one owner at a time.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "proto/agent_event.h"
#include "proto/json_support.h"

namespace quarn::proto {

using base::UtcTime;

// The run configuration a chat keeps.
struct ChatConfig {
  HarnessId harness;
  std::optional<std::string> model;
  std::optional<ReasoningLevel> reasoning;
  json::Object model_options;
  SandboxLevel sandbox = SandboxLevel::kWorkspaceWrite;
  AccessMode access = AccessMode::kFullAccess;  // written only when not full access
  bool plan = false;
  friend bool operator==(const ChatConfig&, const ChatConfig&) = default;
};

// The git context a chat was started from.
struct ConversationSourceContext {
  std::string checkout_id;
  std::string repo_root;
  std::string cwd;
  std::string branch;
  std::optional<std::string> head_sha;
  UtcTime observed_at;
  friend bool operator==(const ConversationSourceContext&, const ConversationSourceContext&) = default;
};

struct ChatSleep {
  UtcTime until;
  UtcTime at;
  std::optional<UtcTime> woke_at;
  friend bool operator==(const ChatSleep&, const ChatSleep&) = default;
};

enum class ChildKind : uint8_t { kSide, kSubagent };

struct Chat {
  std::string id;
  std::string device_id;
  std::optional<std::string> title;
  bool archived = false;
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  std::optional<std::string> checkout_id;
  std::optional<ConversationSourceContext> source_context;
  ChatConfig config;
  std::optional<std::string> last_message_preview;
  std::optional<UtcTime> last_message_at;
  UtcTime created_at;
  std::optional<std::string> harness_session_id;
  std::optional<std::string> harness_session_cwd;
  std::optional<std::string> harness_session_harness;
  std::optional<std::string> space_id;
  std::optional<UtcTime> last_seen_at;
  uint32_t room_gen = 0;
  std::optional<std::string> parent_chat_id;
  std::optional<ChildKind> child_kind;
  std::optional<ChatSleep> sleep;
  friend bool operator==(const Chat&, const Chat&) = default;
};

// The icon of a space.
struct SpaceIcon {
  std::optional<std::string> emoji;
  std::optional<std::string> image;  // an "https://" address
  std::optional<std::string> hue;    // a colour name in lower-case letters

  // Trims and checks an icon a person or agent supplied. Gives the cleaned
  // icon (absent when nothing is left) or the offending field: "emoji",
  // "image", "hue" or "both".
  [[nodiscard]] std::expected<std::optional<SpaceIcon>, std::string> normalized() const;

  friend bool operator==(const SpaceIcon&, const SpaceIcon&) = default;
};

// A project folder on one device.
struct Space {
  std::string id;
  std::string device_id;
  std::string path;
  std::optional<std::string> name;
  bool git_detected = false;
  std::optional<UtcTime> git_checked_at;
  std::optional<std::string> checkout_id;
  std::optional<std::string> repository_id;
  std::optional<std::string> github_repo;
  std::optional<SpaceIcon> icon;
  UtcTime created_at;

  // The name when not blank, else the last component of the path.
  [[nodiscard]] std::string display_name() const;

  friend bool operator==(const Space&, const Space&) = default;
};

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<UtcTime> last_seen_at;
  std::optional<UtcTime> created_at;
  std::optional<std::string> version;
  std::optional<std::string> cursor_sdk_version;
  std::vector<std::string> capabilities;  // e.g. "projectless-scratch-v1"
  friend bool operator==(const Device&, const Device&) = default;
};

enum class WorkspaceScope : uint8_t { kLocal, kSynced, kDevelopment };

// What an engine reports about itself.
struct EngineInfo {
  std::string device_id;
  WorkspaceScope workspace_scope = WorkspaceScope::kLocal;
  std::optional<std::string> cursor_sdk_version;
  std::vector<std::string> capabilities;
  std::optional<std::string> build;
  friend bool operator==(const EngineInfo&, const EngineInfo&) = default;
};

enum class SessionStatus : uint8_t { kIdle, kWorking, kAwaitingInput, kErrored };
enum class WaitingKind : uint8_t { kAgent, kProcess, kOther };
enum class ProgramState : uint8_t { kIdle, kWorking, kDone, kBlocked, kError };
enum class ProgramInputKind : uint8_t { kPermission, kQuestion, kAuth };

// How the last turn of a session ended.
struct NativeTurnOutcome {
  DoneStatus status = DoneStatus::kCompleted;
  UtcTime finished_at;
  friend bool operator==(const NativeTurnOutcome&, const NativeTurnOutcome&) = default;
};

struct WaitingOn {
  std::string id;
  WaitingKind kind = WaitingKind::kOther;
  std::string label;
  friend bool operator==(const WaitingOn&, const WaitingOn&) = default;
};

struct SessionWaiting {
  UtcTime since;
  std::vector<WaitingOn> on;
  friend bool operator==(const SessionWaiting&, const SessionWaiting&) = default;
};

struct BackgroundTask {
  std::string id;
  std::string command;
  std::optional<std::string> description;
  UtcTime started_at;
  friend bool operator==(const BackgroundTask&, const BackgroundTask&) = default;
};

struct BackgroundTaskOutput {
  std::string text;
  bool truncated = false;
  friend bool operator==(const BackgroundTaskOutput&, const BackgroundTaskOutput&) = default;
};

struct WorktreeSettings {
  bool use_custom_directory = false;
  std::optional<std::string> custom_directory;
  friend bool operator==(const WorktreeSettings&, const WorktreeSettings&) = default;
};

// The status a program in a terminal reports.
struct ProgramStatus {
  std::string id;
  ProgramState state = ProgramState::kIdle;
  std::optional<ProgramInputKind> kind;
  std::optional<uint8_t> progress;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> message;
  friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;
};

struct TerminalActivity {
  std::string terminal_id;
  ProgramStatus report;
  UtcTime updated_at;
  friend bool operator==(const TerminalActivity&, const TerminalActivity&) = default;
};

// The live state of one chat's runs.
struct Session {
  std::optional<NativeTurnOutcome> last_turn_outcome;
  std::optional<TerminalActivity> terminal_activity;
  std::optional<std::string> last_completed_turn;
  std::string chat_id;
  std::string device_id;
  SessionStatus status = SessionStatus::kIdle;
  std::optional<UtcTime> started_at;
  UtcTime updated_at;
  uint32_t running_subagents = 0;
  std::vector<BackgroundTask> background_tasks;
  std::optional<SessionWaiting> waiting;
  friend bool operator==(const Session&, const Session&) = default;
};

struct CodexResetCredit {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::optional<UtcTime> expires_at;
  friend bool operator==(const CodexResetCredit&, const CodexResetCredit&) = default;
};

struct CodexResetCredits {
  uint64_t available_count = 0;
  std::vector<CodexResetCredit> credits;
  friend bool operator==(const CodexResetCredits&, const CodexResetCredits&) = default;
};

enum class AgentAuthKind : uint8_t { kOauth, kApiKey };

// A saved login of an agent vendor.
struct AgentAccount {
  std::string id;
  HarnessId harness;
  std::optional<std::string> email;
  std::optional<std::string> plan_label;
  bool active = false;
  std::vector<AgentUsageWindow> usage_windows;
  std::optional<int64_t> usage_fetched_at;  // milliseconds since the Unix epoch
  std::optional<std::string> usage_error;
  std::optional<CodexResetCredits> codex_reset_credits;
  std::optional<std::string> display_name;
  std::optional<std::string> organization;
  std::optional<AgentAuthKind> auth_kind;
  bool switchable = false;
  std::optional<int64_t> saved_at;  // milliseconds since the Unix epoch
  std::optional<std::string> provider;
  friend bool operator==(const AgentAccount&, const AgentAccount&) = default;
};

struct AgentAccountWarning {
  HarnessId harness;
  std::string message;
  friend bool operator==(const AgentAccountWarning&, const AgentAccountWarning&) = default;
};

struct AgentAccountsSnapshot {
  std::vector<AgentAccount> accounts;
  std::vector<AgentAccountWarning> warnings;
  friend bool operator==(const AgentAccountsSnapshot&, const AgentAccountsSnapshot&) = default;
};

enum class AgentLoginMode : uint8_t { kPasteCode, kBrowser };
enum class AgentLoginStatus : uint8_t { kPending, kDone, kError };

struct AgentLoginStart {
  std::string login_id;
  std::string url;
  AgentLoginMode mode = AgentLoginMode::kBrowser;
  std::optional<uint16_t> callback_port;
  friend bool operator==(const AgentLoginStart&, const AgentLoginStart&) = default;
};

struct AgentLoginPoll {
  AgentLoginStatus status = AgentLoginStatus::kPending;
  std::optional<std::string> message;
  std::optional<std::string> url;
  std::optional<uint16_t> callback_port;
  std::optional<std::string> code;
  friend bool operator==(const AgentLoginPoll&, const AgentLoginPoll&) = default;
};

namespace workspace {

// True when an entry named "keep-chats-local" exists directly inside the
// folder; false when it does not or cannot be inspected. Touches the file
// system; safe from any thread.
[[nodiscard]] bool keeps_chats_local(std::string_view folder);

}  // namespace workspace

}  // namespace quarn::proto

namespace quarn::json {

QUARN_PROTO_ENUM(proto::ChildKind, QUARN_PROTO_NAME(proto::ChildKind, kSide, "side"),
                 QUARN_PROTO_NAME(proto::ChildKind, kSubagent, "subagent"));
QUARN_PROTO_ENUM(proto::WorkspaceScope, QUARN_PROTO_NAME(proto::WorkspaceScope, kLocal, "local"),
                 QUARN_PROTO_NAME(proto::WorkspaceScope, kSynced, "synced"),
                 QUARN_PROTO_NAME(proto::WorkspaceScope, kDevelopment, "development"));
QUARN_PROTO_ENUM(proto::SessionStatus, QUARN_PROTO_NAME(proto::SessionStatus, kIdle, "idle"),
                 QUARN_PROTO_NAME(proto::SessionStatus, kWorking, "working"),
                 QUARN_PROTO_NAME(proto::SessionStatus, kAwaitingInput, "awaitingInput"),
                 QUARN_PROTO_NAME(proto::SessionStatus, kErrored, "errored"));
// A name this reader does not know (a newer writer's) reads as "other".
template <>
struct Codec<proto::WaitingKind> : EnumCodec<proto::WaitingKind> {
  static constexpr std::array kNames = {QUARN_PROTO_NAME(proto::WaitingKind, kAgent, "agent"),
                                        QUARN_PROTO_NAME(proto::WaitingKind, kProcess, "process"),
                                        QUARN_PROTO_NAME(proto::WaitingKind, kOther, "other")};
  static Result<proto::WaitingKind> read(const In& in);
};
QUARN_PROTO_ENUM(proto::ProgramState, QUARN_PROTO_NAME(proto::ProgramState, kIdle, "idle"),
                 QUARN_PROTO_NAME(proto::ProgramState, kWorking, "working"),
                 QUARN_PROTO_NAME(proto::ProgramState, kDone, "done"),
                 QUARN_PROTO_NAME(proto::ProgramState, kBlocked, "blocked"),
                 QUARN_PROTO_NAME(proto::ProgramState, kError, "error"));
QUARN_PROTO_ENUM(proto::ProgramInputKind, QUARN_PROTO_NAME(proto::ProgramInputKind, kPermission, "permission"),
                 QUARN_PROTO_NAME(proto::ProgramInputKind, kQuestion, "question"),
                 QUARN_PROTO_NAME(proto::ProgramInputKind, kAuth, "auth"));
QUARN_PROTO_ENUM(proto::AgentAuthKind, QUARN_PROTO_NAME(proto::AgentAuthKind, kOauth, "oauth"),
                 QUARN_PROTO_NAME(proto::AgentAuthKind, kApiKey, "api-key"));
QUARN_PROTO_ENUM(proto::AgentLoginMode, QUARN_PROTO_NAME(proto::AgentLoginMode, kPasteCode, "paste-code"),
                 QUARN_PROTO_NAME(proto::AgentLoginMode, kBrowser, "browser"));
QUARN_PROTO_ENUM(proto::AgentLoginStatus, QUARN_PROTO_NAME(proto::AgentLoginStatus, kPending, "pending"),
                 QUARN_PROTO_NAME(proto::AgentLoginStatus, kDone, "done"),
                 QUARN_PROTO_NAME(proto::AgentLoginStatus, kError, "error"));

QUARN_PROTO_RECORD(proto::ChatConfig, "ChatConfig", field("harness", &T::harness), field("model", &T::model),
                   field("reasoning", &T::reasoning), field("modelOptions", &T::model_options).or_default(),
                   field("sandbox", &T::sandbox),
                   field("access", &T::access).or_default().skip_if(+[](const proto::AccessMode& a) {
                     return a == proto::AccessMode::kFullAccess;
                   }),
                   field("plan", &T::plan).or_default().skip_if_false());
QUARN_PROTO_RECORD(proto::ConversationSourceContext, "ConversationSourceContext",
                   field("checkoutId", &T::checkout_id), field("repoRoot", &T::repo_root), field("cwd", &T::cwd),
                   field("branch", &T::branch), field("headSha", &T::head_sha).skip_if_none(),
                   field("observedAt", &T::observed_at));
QUARN_PROTO_RECORD(proto::ChatSleep, "ChatSleep", field("until", &T::until), field("at", &T::at),
                   field("wokeAt", &T::woke_at).skip_if_none());
QUARN_PROTO_RECORD(proto::Chat, "Chat", field("id", &T::id), field("deviceId", &T::device_id),
                   field("title", &T::title), field("archived", &T::archived), field("cwd", &T::cwd),
                   field("branch", &T::branch), field("checkoutId", &T::checkout_id),
                   field("sourceContext", &T::source_context).skip_if_none(), field("config", &T::config).or_default(),
                   field("lastMessagePreview", &T::last_message_preview), field("lastMessageAt", &T::last_message_at),
                   field("createdAt", &T::created_at), field("harnessSessionId", &T::harness_session_id).skip_if_none(),
                   field("harnessSessionCwd", &T::harness_session_cwd).skip_if_none(),
                   field("harnessSessionHarness", &T::harness_session_harness).skip_if_none(),
                   field("spaceId", &T::space_id).skip_if_none(), field("lastSeenAt", &T::last_seen_at).skip_if_none(),
                   field("roomGen", &T::room_gen).or_default().skip_if_default(),
                   field("parentChatId", &T::parent_chat_id).skip_if_none(),
                   field("childKind", &T::child_kind).skip_if_none(), field("sleep", &T::sleep).skip_if_none());
QUARN_PROTO_RECORD(proto::SpaceIcon, "SpaceIcon", field("emoji", &T::emoji).or_default().skip_if_none(),
                   field("image", &T::image).or_default().skip_if_none(),
                   field("hue", &T::hue).or_default().skip_if_none());
QUARN_PROTO_RECORD(proto::Space, "Space", field("id", &T::id), field("deviceId", &T::device_id),
                   field("path", &T::path), field("name", &T::name).skip_if_none(),
                   field("gitDetected", &T::git_detected), field("gitCheckedAt", &T::git_checked_at).skip_if_none(),
                   field("checkoutId", &T::checkout_id).skip_if_none(),
                   field("repositoryId", &T::repository_id).skip_if_none(),
                   field("githubRepo", &T::github_repo).skip_if_none(), field("icon", &T::icon).skip_if_none(),
                   field("createdAt", &T::created_at));
QUARN_PROTO_RECORD(proto::Device, "Device", field("id", &T::id), field("name", &T::name),
                   field("platform", &T::platform), field("lastSeenAt", &T::last_seen_at),
                   field("createdAt", &T::created_at), field("version", &T::version).skip_if_none(),
                   field("cursorSdkVersion", &T::cursor_sdk_version).skip_if_none(),
                   field("capabilities", &T::capabilities).or_default().skip_if_empty());
QUARN_PROTO_RECORD(proto::EngineInfo, "EngineInfo", field("deviceId", &T::device_id),
                   field("workspaceScope", &T::workspace_scope), field("cursorSdkVersion", &T::cursor_sdk_version),
                   field("capabilities", &T::capabilities), field("build", &T::build).skip_if_none());
QUARN_PROTO_RECORD(proto::NativeTurnOutcome, "NativeTurnOutcome", field("status", &T::status),
                   field("finishedAt", &T::finished_at));
QUARN_PROTO_RECORD(proto::WaitingOn, "WaitingOn", field("id", &T::id), field("kind", &T::kind),
                   field("label", &T::label));
QUARN_PROTO_RECORD(proto::SessionWaiting, "SessionWaiting", field("since", &T::since),
                   field("on", &T::on).or_default().skip_if_empty());
QUARN_PROTO_RECORD(proto::BackgroundTask, "BackgroundTask", field("id", &T::id), field("command", &T::command),
                   field("description", &T::description), field("startedAt", &T::started_at));
QUARN_PROTO_RECORD(proto::BackgroundTaskOutput, "BackgroundTaskOutput", field("text", &T::text),
                   field("truncated", &T::truncated).or_default());
QUARN_PROTO_RECORD(proto::WorktreeSettings, "WorktreeSettings", field("useCustomDirectory", &T::use_custom_directory),
                   field("customDirectory", &T::custom_directory));
QUARN_PROTO_RECORD(proto::ProgramStatus, "ProgramStatus", field("id", &T::id), field("state", &T::state),
                   field("kind", &T::kind).or_default().skip_if_none(),
                   field("progress", &T::progress).or_default().skip_if_none(),
                   field("app", &T::app).or_default().skip_if_none(),
                   field("title", &T::title).or_default().skip_if_none(),
                   field("message", &T::message).or_default().skip_if_none());
QUARN_PROTO_RECORD(proto::TerminalActivity, "TerminalActivity", field("terminalId", &T::terminal_id),
                   field("report", &T::report), field("updatedAt", &T::updated_at));
QUARN_PROTO_RECORD(proto::Session, "Session", field("lastTurnOutcome", &T::last_turn_outcome).skip_if_none(),
                   field("terminalActivity", &T::terminal_activity).skip_if_none(),
                   field("lastCompletedTurn", &T::last_completed_turn), field("chatId", &T::chat_id),
                   field("deviceId", &T::device_id), field("status", &T::status), field("startedAt", &T::started_at),
                   field("updatedAt", &T::updated_at), field("runningSubagents", &T::running_subagents),
                   field("backgroundTasks", &T::background_tasks).or_default().skip_if_empty(),
                   field("waiting", &T::waiting).skip_if_none());
QUARN_PROTO_RECORD(proto::CodexResetCredit, "CodexResetCredit", field("id", &T::id), field("title", &T::title),
                   field("description", &T::description), field("expiresAt", &T::expires_at));
QUARN_PROTO_RECORD(proto::CodexResetCredits, "CodexResetCredits", field("availableCount", &T::available_count),
                   field("credits", &T::credits));
QUARN_PROTO_RECORD(proto::AgentAccount, "AgentAccount", field("id", &T::id), field("harness", &T::harness),
                   field("email", &T::email), field("planLabel", &T::plan_label), field("active", &T::active),
                   field("usageWindows", &T::usage_windows),
                   field("usageFetchedAt", &T::usage_fetched_at).skip_if_none(),
                   field("usageError", &T::usage_error).skip_if_none(),
                   field("codexResetCredits", &T::codex_reset_credits).skip_if_none(),
                   field("displayName", &T::display_name).skip_if_none(),
                   field("organization", &T::organization).skip_if_none(),
                   field("authKind", &T::auth_kind).skip_if_none(), field("switchable", &T::switchable),
                   field("savedAt", &T::saved_at).skip_if_none(), field("provider", &T::provider).skip_if_none());
QUARN_PROTO_RECORD(proto::AgentAccountWarning, "AgentAccountWarning", field("harness", &T::harness),
                   field("message", &T::message));
QUARN_PROTO_RECORD(proto::AgentAccountsSnapshot, "AgentAccountsSnapshot", field("accounts", &T::accounts),
                   field("warnings", &T::warnings));
QUARN_PROTO_RECORD(proto::AgentLoginStart, "AgentLoginStart", field("loginId", &T::login_id), field("url", &T::url),
                   field("mode", &T::mode), field("callbackPort", &T::callback_port).skip_if_none());
QUARN_PROTO_RECORD(proto::AgentLoginPoll, "AgentLoginPoll", field("status", &T::status),
                   field("message", &T::message).skip_if_none(), field("url", &T::url).skip_if_none(),
                   field("callbackPort", &T::callback_port).skip_if_none(), field("code", &T::code).skip_if_none());

}  // namespace quarn::json
