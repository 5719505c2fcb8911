// The normaliser: turns Claude Code's frames into the engine's AgentEvents.
//
// One Normalizer belongs to one Claude session and lives across its turns.
// The run loop hands it every frame in arrival order and sends on the events
// it answers, in order:
//
//   claude::Normalizer n;
//   for (auto& e : n.normalize(std::move(frame), /*interrupted=*/false)) send(e);
//
// Subagent events come wrapped in `subagent` events under their chip id: the
// tool-use id of the "Task"/"Agent" call that started them, or
// "forked-command-<name>-<task>" for a slash command run as a forked agent.
//
// Not thread-safe: owned by the run loop's task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/claude/wire.h"
#include "base/json/value.h"
#include "proto/agent_event.h"
#include "proto/tool_call.h"

namespace quarn::claude {

enum class ReplayState : uint8_t { kPending, kMatched, kUnmatched };

// A slash command Claude Code runs as a forked agent, while it is open.
struct TypedFork {
  std::string id;        // "forked-command-<name>-<task id>"
  std::string agent_id;  // Claude Code's task id; names the transcript file
  std::string session_id;
  std::optional<std::string> prompt;
  std::set<std::string> seen;  // uuids of transcript records already shown
  ReplayState replay = ReplayState::kPending;
  std::optional<proto::DoneStatus> status;
};

// What a resumed session's transcript held.
enum class TranscriptKind : uint8_t { kConversation, kEmpty, kUnknown };

class Normalizer {
 public:
  Normalizer();

  // Events for one frame; `interrupted` is set once the run loop has asked
  // Claude Code to stop the turn (it matters to result frames only).
  [[nodiscard]] std::vector<proto::AgentEvent> normalize(Frame frame, bool interrupted);

  // Closes the open typed fork (its `done` and its chip's tool result) with
  // the status Claude Code reported, or `fallback`. Empty without a fork.
  [[nodiscard]] std::vector<proto::AgentEvent> settle_typed_fork(proto::DoneStatus fallback);

  // Ends the current assistant message id: (previous, new).
  std::pair<std::string, std::string> rotate_for_steer();

  // Events of one record of the open fork's transcript (user/assistant lines).
  [[nodiscard]] std::vector<proto::AgentEvent> fork_record(const json::Value& record);

  struct ForkToFollow {
    std::string id;
    std::string session_id;
    std::string agent_id;
  };
  // The open fork whose transcript should be followed, if any.
  [[nodiscard]] std::optional<ForkToFollow> fork_to_follow() const;

  // A Normalizer that knows the subagents of a resumed session, read from
  // its transcript under `config_root`/projects/*/<session>.jsonl.
  [[nodiscard]] static std::pair<Normalizer, TranscriptKind> restore_spawns(const std::filesystem::path& config_root,
                                                                            std::string_view session_id);

  // The chip a "parent_tool_use_id" belongs to.
  [[nodiscard]] std::string chip_for(std::string_view parent_tool_use_id) const;

  const std::string& assistant_message_id() const { return assistant_message_id_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::optional<std::string>& model() const { return model_; }
  const std::optional<TypedFork>& typed_fork() const { return typed_fork_; }
  const std::set<std::string>& spawns() const { return spawns_; }
  const std::map<std::string, std::string>& task_owners() const { return task_owners_; }
  bool reads_fork_transcripts() const { return read_fork_transcripts_; }
  // True once the session's "init" system frame was read.
  bool init_seen() const { return init_seen_; }

 private:
  using Events = std::vector<proto::AgentEvent>;

  Events system(SystemFrame f);
  Events stream_event(StreamEventFrame f);
  Events assistant(MessageFrame f);
  Events user(MessageFrame f);
  Events rate_limit(const RateLimitFrame& f);
  Events result(ResultFrame f, bool interrupted);
  Events api_retry(const SystemFrame& f);
  Events task_started(SystemFrame f);
  Events task_notification(const SystemFrame& f);

  void note_bash_calls(const MessageFrame& f);
  Events subagent_message(const std::string& chip, const MessageFrame& f);
  Events tool_results(const MessageFrame& f, bool forget_skill_inputs);
  // Moves the open fork's replay state; true when the frame is to be dropped.
  bool replay_drops(const MessageFrame& f);
  bool keep_user_text(const ContentBlock& block, bool fork_prompt_takes_part);

  std::string assistant_message_id_;
  std::optional<std::string> model_;
  std::optional<TypedFork> typed_fork_;
  std::optional<std::string> session_id_;
  std::map<std::string, std::string> task_owners_;
  std::map<std::string, std::string> aliases_;
  std::map<std::string, json::Value> skill_inputs_;
  std::set<std::string> spawns_;
  std::map<std::string, std::string> file_names_;
  std::map<std::string, bool> bash_calls_;
  bool init_seen_ = false;
  bool read_fork_transcripts_ = true;
  bool limit_reported_ = false;
  bool retry_warned_ = false;
};

// ----- pure pieces, exposed for tests -----------------------------------------

[[nodiscard]] proto::ToolCall tool_call(std::string_view name, const json::Value& input);
[[nodiscard]] proto::ToolCall skill_call(json::Value input);
void remember_file_name(std::map<std::string, std::string>& file_names, const std::string& id,
                        const proto::ToolCall& call);
// The Base64 text without white space, or none when it is not Base64 or is
// empty or longer than about 10 MiB of data.
[[nodiscard]] std::optional<std::string> clean_base64(std::string_view text);

[[nodiscard]] std::optional<std::string> terminal_message(std::string_view terminal_reason);
[[nodiscard]] std::string subtype_message(std::string_view subtype);
[[nodiscard]] std::string api_error_message(std::string_view kind);
[[nodiscard]] std::optional<std::string> result_error_message(const ResultFrame& frame);
[[nodiscard]] std::string rate_limit_label(std::string_view rate_limit_type);

// A safe id: non-empty, ASCII letters, digits, "-" and "_" only.
[[nodiscard]] bool is_safe_id(std::string_view id);

}  // namespace quarn::claude
