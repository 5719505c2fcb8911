// Records of harnesses, terminals, project actions and output reads: skills
// and slash commands, a harness program's update status, the Codex reset
// credit outcome, an opened terminal and its busy state, a project's actions
// and an action's run, a tool's output page.
//
// Their tables are declared here and defined once in harness_records.cpp.
// Plain values: copy freely, one owner at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/harness_id.h"
#include "proto/harness_updates.h"
#include "proto/invocation.h"
#include "proto/json_support.h"
#include "proto/workspace_records.h"

namespace quarn::engine::rpc {

// A skill as listed for the app: "enabled" says whether it can be invoked.
struct SkillEntry {
  std::string name;
  std::string path;
  std::string description;
  bool enabled = true;
  std::optional<proto::SkillCommand> command;
  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

struct SlashCommand {
  std::string name;
  std::string description;
  std::optional<std::string> input_hint;
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

// One harness program's update state.
struct HarnessUpdateStatus {
  proto::HarnessId harness = proto::HarnessId::Kind::ClaudeCode;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> channel;
  proto::HarnessInstallSource source = proto::HarnessInstallSource::kUnknown;
  proto::HarnessUpdatePolicy policy = proto::HarnessUpdatePolicy::kNotify;
  proto::HarnessUpdatePhase phase{};
  std::optional<proto::HarnessUpdateProgress> progress;
  std::optional<std::int64_t> checked_at;  // ms since the Unix epoch
  std::optional<proto::HarnessUpdateError> error;
  bool can_apply = false;
  std::optional<std::string> manual_command;
  std::optional<std::string> wait_reason;
  std::optional<proto::HarnessCompatibility> compatibility;
  std::optional<proto::HarnessCompatibility> held_back;
  friend bool operator==(const HarnessUpdateStatus&, const HarnessUpdateStatus&) = default;
};

struct ConsumeCodexResetCreditResult {
  std::string outcome;
  friend bool operator==(const ConsumeCodexResetCreditResult&, const ConsumeCodexResetCreditResult&) = default;
};

// "hostReplies" is written only when true.
struct OpenedTerminal {
  std::string id;
  std::string cwd;
  std::string shell;
  bool host_replies = false;
  friend bool operator==(const OpenedTerminal&, const OpenedTerminal&) = default;
};

struct TerminalBusyState {
  bool busy = false;
  bool exited = false;
  friend bool operator==(const TerminalBusyState&, const TerminalBusyState&) = default;
};

// A project's actions and the ones its own files offer for import.
struct ProjectActionList {
  std::string space_id;
  std::vector<proto::ProjectAction> actions;
  std::vector<proto::ProjectActionDraft> importable_actions;
  std::optional<std::string> project_file_issue;
  friend bool operator==(const ProjectActionList&, const ProjectActionList&) = default;
};

struct ProjectActionRun {
  std::string action_id;
  std::string action_name;
  OpenedTerminal terminal;
  friend bool operator==(const ProjectActionRun&, const ProjectActionRun&) = default;
};

// One page of a tool's stored output.
struct ToolOutput {
  std::string text;
  std::uint64_t next_offset = 0;
  bool done = false;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  bool trimmed = false;
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

}  // namespace quarn::engine::rpc

namespace quarn::json {

QUARN_PROTO_RECORD(proto::SkillCommand, "SkillCommand", field("name", &T::name), field("harness", &T::harness));
QUARN_PROTO_RECORD(engine::rpc::SkillEntry, "Skill", field("name", &T::name), field("path", &T::path),
                   field("description", &T::description), field("enabled", &T::enabled),
                   field("command", &T::command).skip_if_none());
QUARN_PROTO_RECORD(engine::rpc::SlashCommand, "SlashCommand", field("name", &T::name),
                   field("description", &T::description), field("inputHint", &T::input_hint).skip_if_none());
QUARN_PROTO_RECORD(engine::rpc::HarnessUpdateStatus, "HarnessUpdateStatus", field("harness", &T::harness),
                   field("installedVersion", &T::installed_version).skip_if_none(),
                   field("latestVersion", &T::latest_version).skip_if_none(),
                   field("channel", &T::channel).skip_if_none(), field("source", &T::source),
                   field("policy", &T::policy), field("phase", &T::phase),
                   field("progress", &T::progress).skip_if_none(), field("checkedAt", &T::checked_at).skip_if_none(),
                   field("error", &T::error).skip_if_none(), field("canApply", &T::can_apply),
                   field("manualCommand", &T::manual_command).skip_if_none(),
                   field("waitReason", &T::wait_reason).skip_if_none(),
                   field("compatibility", &T::compatibility).skip_if_none(),
                   field("heldBack", &T::held_back).skip_if_none());
QUARN_PROTO_RECORD(engine::rpc::ConsumeCodexResetCreditResult, "ConsumeCodexResetCreditResult",
                   field("outcome", &T::outcome));
QUARN_PROTO_RECORD(engine::rpc::OpenedTerminal, "OpenedTerminal", field("id", &T::id), field("cwd", &T::cwd),
                   field("shell", &T::shell), field("hostReplies", &T::host_replies).or_default().skip_if_false());
QUARN_PROTO_RECORD(engine::rpc::TerminalBusyState, "TerminalBusyState", field("busy", &T::busy),
                   field("exited", &T::exited));
QUARN_PROTO_RECORD(engine::rpc::ProjectActionList, "ProjectActionList", field("spaceId", &T::space_id),
                   field("actions", &T::actions), field("importableActions", &T::importable_actions),
                   field("projectFileIssue", &T::project_file_issue));
QUARN_PROTO_RECORD(engine::rpc::ProjectActionRun, "ProjectActionRun", field("actionId", &T::action_id),
                   field("actionName", &T::action_name), field("terminal", &T::terminal));
QUARN_PROTO_RECORD(engine::rpc::ToolOutput, "ToolOutput", field("text", &T::text),
                   field("nextOffset", &T::next_offset), field("done", &T::done), field("bytes", &T::bytes),
                   field("lines", &T::lines), field("trimmed", &T::trimmed),
                   field("exitCode", &T::exit_code).skip_if_none());

}  // namespace quarn::json
