// Parameter records of the terminal, shell command, background task and
// project action methods.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json_support.h"
#include "proto/workspace_records.h"

namespace quarn::rpc::records {

struct OpenTerminalParams {
  std::string chat_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
  friend bool operator==(const OpenTerminalParams&, const OpenTerminalParams&) = default;
};

struct RunCommandParams {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> chat_id;
  std::optional<std::uint64_t> timeout_ms;
  bool background = false;
  friend bool operator==(const RunCommandParams&, const RunCommandParams&) = default;
};

// ReadCommandOutput, StopCommand.
struct CommandIdParams {
  std::string id;
  bool tail = false;
  friend bool operator==(const CommandIdParams&, const CommandIdParams&) = default;
};

// StopBackgroundTask, ReadBackgroundTaskOutput.
struct BackgroundTaskParams {
  std::string chat_id;
  std::string task_id;
  friend bool operator==(const BackgroundTaskParams&, const BackgroundTaskParams&) = default;
};

// AwaitBackground; an absent or null "waiting" is taken as true.
struct AwaitBackgroundParams {
  std::string chat_id;
  std::vector<std::string> task_ids;
  std::optional<bool> waiting;
  friend bool operator==(const AwaitBackgroundParams&, const AwaitBackgroundParams&) = default;
};

inline constexpr std::string_view kAwaitTaskCount = "name 1 to 20 task ids";

struct ListProjectActionsParams {
  std::string space_id;
  friend bool operator==(const ListProjectActionsParams&, const ListProjectActionsParams&) = default;
};

struct UpsertProjectActionParams {
  std::string space_id;
  std::optional<std::string> action_id;
  proto::ProjectActionDraft action;
  friend bool operator==(const UpsertProjectActionParams&, const UpsertProjectActionParams&) = default;
};

struct DeleteProjectActionParams {
  std::string space_id;
  std::string action_id;
  friend bool operator==(const DeleteProjectActionParams&, const DeleteProjectActionParams&) = default;
};

struct RunProjectActionParams {
  std::string space_id;
  std::string chat_id;
  std::string action_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const RunProjectActionParams&, const RunProjectActionParams&) = default;
};

struct TakeProjectActionSetupParams {
  std::string chat_id;
  std::string command_id;
  friend bool operator==(const TakeProjectActionSetupParams&, const TakeProjectActionSetupParams&) = default;
};

}  // namespace quarn::rpc::records

namespace quarn::json {

QUARN_PROTO_RECORD(rpc::records::OpenTerminalParams, "OpenTerminalParams", field("chatId", &T::chat_id),
                   field("cols", &T::cols), field("rows", &T::rows), field("cwd", &T::cwd).or_default());
QUARN_PROTO_RECORD(rpc::records::RunCommandParams, "RunCommandParams", field("command", &T::command),
                   field("cwd", &T::cwd).or_default(), field("chatId", &T::chat_id).or_default(),
                   field("timeoutMs", &T::timeout_ms).or_default(), field("background", &T::background).or_default());
QUARN_PROTO_RECORD(rpc::records::CommandIdParams, "CommandIdParams", field("id", &T::id),
                   field("tail", &T::tail).or_default());
QUARN_PROTO_RECORD(rpc::records::BackgroundTaskParams, "BackgroundTaskParams", field("chatId", &T::chat_id),
                   field("taskId", &T::task_id));
QUARN_PROTO_RECORD(rpc::records::AwaitBackgroundParams, "AwaitBackgroundParams", field("chatId", &T::chat_id),
                   field("taskIds", &T::task_ids), field("waiting", &T::waiting).or_default());
QUARN_PROTO_RECORD(rpc::records::ListProjectActionsParams, "ListProjectActionsParams",
                   field("spaceId", &T::space_id));
QUARN_PROTO_RECORD(rpc::records::UpsertProjectActionParams, "UpsertProjectActionParams",
                   field("spaceId", &T::space_id), field("actionId", &T::action_id).or_default(),
                   field("action", &T::action));
QUARN_PROTO_RECORD(rpc::records::DeleteProjectActionParams, "DeleteProjectActionParams",
                   field("spaceId", &T::space_id), field("actionId", &T::action_id));
QUARN_PROTO_RECORD(rpc::records::RunProjectActionParams, "RunProjectActionParams", field("spaceId", &T::space_id),
                   field("chatId", &T::chat_id), field("actionId", &T::action_id), field("cols", &T::cols),
                   field("rows", &T::rows));
QUARN_PROTO_RECORD(rpc::records::TakeProjectActionSetupParams, "TakeProjectActionSetupParams",
                   field("chatId", &T::chat_id), field("commandId", &T::command_id));

}  // namespace quarn::json
