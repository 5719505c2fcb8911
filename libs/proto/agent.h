// What a run hands an agent: MCP servers, the models a harness offers, and
// the run request itself, with their exact JSON forms.
//
//   auto req = json::from_str<RunRequest>(R"({"prompt":"p","cwd":"/w","sandbox":"read-only"})");
//   json::to_string(*req)
//   // {"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w",
//   //  "sandbox":"read-only","autoApprove":false,"resume":null}
//
// Plain values: copy freely, one owner at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/json_support.h"

namespace quarn::proto {

// How an MCP server is reached over HTTP.
struct McpHttp {
  std::string url;
  std::map<std::string, std::string> headers;  // written in key order

  friend bool operator==(const McpHttp&, const McpHttp&) = default;
};

// One MCP server given to an agent.
struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // written in key order
  std::optional<McpHttp> http;

  // "MIRRAVEL_LIGHT_SIDE_CHATS_ONLY" is "1".
  [[nodiscard]] bool side_chats_only() const;
  // "MIRRAVEL_LIGHT_CHAT_ID" is non-empty and "MIRRAVEL_LIGHT_WAITS_ON_BACKGROUND" is "1".
  [[nodiscard]] bool waits_on_background() const;

  friend bool operator==(const McpServer&, const McpServer&) = default;
};

struct ModelProvider {
  std::string id;
  std::string name;
  friend bool operator==(const ModelProvider&, const ModelProvider&) = default;
};

struct ModelOptionChoice {
  std::string id;
  std::string label;
  friend bool operator==(const ModelOptionChoice&, const ModelOptionChoice&) = default;
};

// A further per-model option (for example a speed setting).
struct ModelOption {
  std::string id;
  std::string label;
  std::vector<ModelOptionChoice> choices;
  std::string default_choice;  // id of the choice used when none is made
  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};

// A model a harness offers.
struct Model {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  std::optional<ModelProvider> provider;
  std::vector<ReasoningLevel> reasoning_levels;
  std::vector<ModelOption> options;
  bool is_default = false;  // "default"
  friend bool operator==(const Model&, const Model&) = default;
};

// A worktree to create for a run.
struct WorktreeSpec {
  std::string repo_path;
  std::string base;
  std::optional<std::string> space_id;
  friend bool operator==(const WorktreeSpec&, const WorktreeSpec&) = default;
};

// What one run asks of a harness.
struct RunRequest {
  std::string prompt;
  std::optional<HarnessId> harness;
  std::optional<std::string> model;
  std::optional<ReasoningLevel> reasoning;
  json::Object model_options;  // option id to value, in the map's own order
  std::string cwd;
  SandboxLevel sandbox = SandboxLevel::kWorkspaceWrite;
  bool auto_approve = false;
  AccessMode access = AccessMode::kFullAccess;  // written only when not full-access
  bool plan = false;
  std::optional<std::string> resume;
  std::vector<std::string> attachments;
  std::optional<WorktreeSpec> worktree;
  std::optional<McpServer> mcp;
  std::vector<McpServer> extra_mcp;
  // Variables the engine sets for this run's child (a saved account's HOME or
  // CLAUDE_CONFIG_DIR, ...); applied last. Not part of the JSON form.
  std::map<std::string, std::string> env;
  friend bool operator==(const RunRequest&, const RunRequest&) = default;
};

// Bytes of command output an agent event keeps.
inline constexpr std::size_t kCommandOutputCap = 32768;

// The output to keep of a command: absent when empty, else at most the last
// 32,768 bytes, starting on a character boundary.
[[nodiscard]] std::optional<std::string> command_output_cap(std::string_view output);

}  // namespace quarn::proto

namespace quarn::json {

template <>
struct Codec<proto::McpHttp> : Record<proto::McpHttp> {
  using T = proto::McpHttp;
  static constexpr std::string_view kName = "McpHttp";
  static constexpr auto kFields = fields(field("url", &T::url), field("headers", &T::headers).or_default());
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::McpServer> : Record<proto::McpServer> {
  using T = proto::McpServer;
  static constexpr std::string_view kName = "McpServer";
  static constexpr auto kFields = fields(
      field("name", &T::name),
      field("command", &T::command),
      field("args", &T::args).or_default(),
      field("env", &T::env).or_default(),
      field("http", &T::http).skip_if_none());
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::ModelProvider> : Record<proto::ModelProvider> {
  using T = proto::ModelProvider;
  static constexpr std::string_view kName = "ModelProvider";
  static constexpr auto kFields = fields(field("id", &T::id), field("name", &T::name));
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::ModelOptionChoice> : Record<proto::ModelOptionChoice> {
  using T = proto::ModelOptionChoice;
  static constexpr std::string_view kName = "ModelOptionChoice";
  static constexpr auto kFields = fields(field("id", &T::id), field("label", &T::label));
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::ModelOption> : Record<proto::ModelOption> {
  using T = proto::ModelOption;
  static constexpr std::string_view kName = "ModelOption";
  static constexpr auto kFields = fields(field("id", &T::id), field("label", &T::label),
                                         field("choices", &T::choices), field("defaultChoice", &T::default_choice));
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::Model> : Record<proto::Model> {
  using T = proto::Model;
  static constexpr std::string_view kName = "Model";
  static constexpr auto kFields = fields(
      field("id", &T::id),
      field("label", &T::label),
      field("description", &T::description).skip_if_none(),
      field("provider", &T::provider).skip_if_none(),
      field("reasoningLevels", &T::reasoning_levels).or_default(),
      field("options", &T::options).or_default(),
      field("default", &T::is_default).or_default().skip_if_false());
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::WorktreeSpec> : Record<proto::WorktreeSpec> {
  using T = proto::WorktreeSpec;
  static constexpr std::string_view kName = "WorktreeSpec";
  static constexpr auto kFields = fields(field("repoPath", &T::repo_path), field("base", &T::base),
                                         field("spaceId", &T::space_id).skip_if_none());
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::RunRequest> : Record<proto::RunRequest> {
  using T = proto::RunRequest;
  // "access" is left out exactly when it is full access, so a stored request
  // without the key reads back as full access.
  static constexpr bool is_full_access(const proto::AccessMode& a) {
    return a == proto::AccessMode::kFullAccess;
  }
  static constexpr std::string_view kName = "RunRequest";
  static constexpr auto kFields = fields(
      field("prompt", &T::prompt),
      field("harness", &T::harness).skip_if_none(),
      field("model", &T::model),
      field("reasoning", &T::reasoning),
      field("modelOptions", &T::model_options).or_default(),
      field("cwd", &T::cwd),
      field("sandbox", &T::sandbox),
      field("autoApprove", &T::auto_approve).or_default(),
      field("access", &T::access).or_default().skip_if(&is_full_access),
      field("plan", &T::plan).or_default().skip_if_false(),
      field("resume", &T::resume),
      field("attachments", &T::attachments).or_default().skip_if_empty(),
      field("worktree", &T::worktree).skip_if_none(),
      field("mcp", &T::mcp).skip_if_none(),
      field("extraMcp", &T::extra_mcp).or_default().skip_if_empty());
  QUARN_PROTO_RECORD_IO(T);
};

}  // namespace quarn::json
