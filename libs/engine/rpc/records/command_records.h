// Records of shell commands, file chunks and small settings answers: the
// foreground command's result, a background command, a chunk of a chat image
// or attachment, the local-import status, the title and native-subagent
// settings, and the answer of a relayed sign-in callback.
//
// Their tables are declared here and defined once in command_records.cpp.
// Plain values: copy freely, one owner at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/commands/commands.h"
#include "proto/harness_id.h"
#include "proto/json_support.h"

namespace quarn::engine::rpc {

// A chunk of a stored file: "data" holds the chunk as the handler encoded it.
struct FileChunk {
  std::string name;
  std::string mime_type;
  std::string data;
  std::uint64_t next_offset = 0;
  bool done = false;
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

// What the local import could bring in, and whether it ran before.
struct LocalImportStatus {
  std::uint64_t available_chats = 0;
  std::uint64_t available_spaces = 0;
  bool imported_before = false;
  friend bool operator==(const LocalImportStatus&, const LocalImportStatus&) = default;
};

// The harness and model that write chat titles; no model means its default.
struct TitleSettings {
  proto::HarnessId harness = proto::HarnessId::Kind::ClaudeCode;
  std::optional<std::string> model;
  friend bool operator==(const TitleSettings&, const TitleSettings&) = default;
};

// Harnesses whose own subagents can be switched, and those switched off.
struct NativeSubagents {
  std::vector<proto::HarnessId> switchable;
  std::vector<proto::HarnessId> off;
  friend bool operator==(const NativeSubagents&, const NativeSubagents&) = default;
};

// What a sign-in's local callback answered: its status code and, when it
// redirects, where to.
struct AgentLoginCallbackReply {
  std::uint16_t status = 0;
  std::optional<std::string> location;
  friend bool operator==(const AgentLoginCallbackReply&, const AgentLoginCallbackReply&) = default;
};

}  // namespace quarn::engine::rpc

namespace quarn::json {

// Foreground result: "exitCode" (null without one), "output", "omittedBytes"
// (not 0), "timedOut", "durationMs", "cwd" (when known).
QUARN_PROTO_RECORD(engine::commands::CommandOutcome, "CommandOutcome", field("exitCode", &T::exit_code),
                   field("output", &T::output), field("omittedBytes", &T::omitted_bytes).or_default().skip_if_default(),
                   field("timedOut", &T::timed_out), field("durationMs", &T::duration_ms),
                   field("cwd", &T::cwd).skip_if_none());
// Background command: "exitCode" only once exited, "output" only when read,
// "omittedBytes" only when not 0.
QUARN_PROTO_RECORD(engine::commands::CommandStatus, "CommandStatus", field("id", &T::id),
                   field("command", &T::command), field("cwd", &T::cwd), field("status", &T::status),
                   field("exitCode", &T::exit_code).skip_if_none(), field("durationMs", &T::duration_ms),
                   field("output", &T::output).skip_if_none(),
                   field("omittedBytes", &T::omitted_bytes).or_default().skip_if_default());
QUARN_PROTO_RECORD(engine::rpc::FileChunk, "FileChunk", field("name", &T::name), field("mimeType", &T::mime_type),
                   field("data", &T::data), field("nextOffset", &T::next_offset), field("done", &T::done));
QUARN_PROTO_RECORD(engine::rpc::LocalImportStatus, "LocalImportStatus", field("availableChats", &T::available_chats),
                   field("availableSpaces", &T::available_spaces), field("importedBefore", &T::imported_before));
QUARN_PROTO_RECORD(engine::rpc::TitleSettings, "TitleSettings", field("harness", &T::harness),
                   field("model", &T::model));
QUARN_PROTO_RECORD(engine::rpc::AgentLoginCallbackReply, "AgentLoginCallbackReply", field("status", &T::status),
                   field("location", &T::location).skip_if_none());
QUARN_PROTO_RECORD(engine::rpc::NativeSubagents, "NativeSubagents", field("switchable", &T::switchable),
                   field("off", &T::off));

}  // namespace quarn::json
