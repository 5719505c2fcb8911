// The normalised tool call every harness reports, and the records that travel
// with tool calls: to-do items, diffs, reviews, diff statistics and the
// questions an agent asks.
//
// JSON: a ToolCall is one object tagged by "kind" ("exec", "readFile", ...),
// followed by its kind's keys; optional keys are left out when absent.
//
//   ToolCall call{ToolCall::Exec{"ls -la"}};
//   json::to_string(call)  // {"kind":"exec","command":"ls -la"}
//
// Plain values: copy freely, one owner at a time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/json_support.h"

namespace quarn::proto {

enum class TodoStatus : uint8_t { kPending, kInProgress, kCompleted };

// One entry of a "todo" tool call.
struct TodoItem {
  std::string text;
  bool done = false;
  std::optional<TodoStatus> status;
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

// A tool call, one of twelve kinds.
struct ToolCall {
  struct Exec {
    std::string command;
    friend bool operator==(const Exec&, const Exec&) = default;
  };
  struct ReadFile {
    std::string path;
    friend bool operator==(const ReadFile&, const ReadFile&) = default;
  };
  struct WriteFile {
    std::string path;
    std::optional<std::string> content;
    friend bool operator==(const WriteFile&, const WriteFile&) = default;
  };
  struct EditFile {
    std::string path;
    std::optional<std::string> old_string;
    std::optional<std::string> new_string;
    friend bool operator==(const EditFile&, const EditFile&) = default;
  };
  struct ApplyPatch {
    std::optional<std::string> path;
    friend bool operator==(const ApplyPatch&, const ApplyPatch&) = default;
  };
  struct Search {
    std::string pattern;
    std::optional<std::string> path;
    friend bool operator==(const Search&, const Search&) = default;
  };
  struct Glob {
    std::string pattern;
    friend bool operator==(const Glob&, const Glob&) = default;
  };
  struct WebFetch {
    std::string url;
    std::optional<std::string> prompt;
    friend bool operator==(const WebFetch&, const WebFetch&) = default;
  };
  struct WebSearch {
    std::string query;
    friend bool operator==(const WebSearch&, const WebSearch&) = default;
  };
  struct Todo {
    std::vector<TodoItem> items;
    friend bool operator==(const Todo&, const Todo&) = default;
  };
  struct Mcp {
    std::string server;
    std::string tool;
    std::optional<json::Value> input;
    friend bool operator==(const Mcp&, const Mcp&) = default;
  };
  struct Unknown {
    std::string name;  // the tool's own name
    std::optional<json::Value> input;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  using Kind = std::variant<Exec, ReadFile, WriteFile, EditFile, ApplyPatch, Search, Glob, WebFetch, WebSearch,
                            Todo, Mcp, Unknown>;
  Kind kind;

  // The "kind" tags in variant order.
  static constexpr std::array<std::string_view, 12> kKinds = {
      "exec", "readFile", "writeFile", "editFile", "applyPatch", "search",
      "glob", "webFetch", "webSearch", "todo",     "mcp",        "unknown"};

  // The "kind" text of this call.
  [[nodiscard]] std::string_view kind_name() const;

  // True for an "mcp" call whose tool, or an "unknown" call whose name, is
  // "Agent" or starts with "Agent: ": such a call starts a sub-agent.
  [[nodiscard]] bool is_agent_call() const;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The change a tool made to one file.
struct ToolDiff {
  std::string path;
  std::optional<std::string> old_text;  // absent for a new file
  std::string new_text;
  friend bool operator==(const ToolDiff&, const ToolDiff&) = default;
};

// One file's diff statistics.
struct ToolDiffStat {
  std::string path;
  uint64_t additions = 0;
  uint64_t deletions = 0;
  friend bool operator==(const ToolDiffStat&, const ToolDiffStat&) = default;
};

enum class ToolReviewStatus : uint8_t { kReviewing, kApproved, kDenied, kTimedOut };

// The verdict on a tool call.
struct ToolReview {
  ToolReviewStatus status = ToolReviewStatus::kReviewing;
  std::optional<std::string> risk;
  std::optional<std::string> reason;
  friend bool operator==(const ToolReview&, const ToolReview&) = default;
};

// One question of an input request.
struct UserInputQuestion {
  std::string id;
  std::string header;
  std::string question;
  std::vector<std::string> options;
  bool multi_select = false;
  std::optional<std::string> prefill;
  bool multiline = false;
  friend bool operator==(const UserInputQuestion&, const UserInputQuestion&) = default;
};

// The answer to one question.
struct UserInputAnswer {
  std::string question_id;
  std::vector<std::string> labels;
  friend bool operator==(const UserInputAnswer&, const UserInputAnswer&) = default;
};

// The call as a transcript keeps it: file contents, edit texts, fetch prompts
// and tool inputs dropped (an agent call keeps its model keys).
[[nodiscard]] ToolCall sanitize_tool_call(const ToolCall& call);

// The input to keep of an "mcp" or "unknown" call: for an agent call, an
// object with its non-blank "model", "modelId", "model_id", "subagent_model"
// and "subagent_type" strings, trimmed; otherwise absent.
[[nodiscard]] std::optional<json::Value> agent_input_summary(const ToolCall& call);

// A tool part's "diffStats" value: the list when it is an array of diff
// statistics, absent for anything else.
[[nodiscard]] std::optional<std::vector<ToolDiffStat>> read_diff_stats(const json::Value& value);

// To-do lists in Cursor's shape, entry by entry. Never fails.
[[nodiscard]] std::vector<TodoItem> cursor_todo_items(std::span<const json::Value> entries);

// To-do lists in Codex's shape, entry by entry. Never fails.
[[nodiscard]] std::vector<TodoItem> codex_todo_items(std::span<const json::Value> entries);

}  // namespace quarn::proto

namespace quarn::json {

template <>
struct Codec<proto::TodoStatus> : EnumCodec<proto::TodoStatus> {
  using E = proto::TodoStatus;
  static constexpr std::array kNames = {std::pair{E::kPending, std::string_view("pending")},
                                        std::pair{E::kInProgress, std::string_view("inProgress")},
                                        std::pair{E::kCompleted, std::string_view("completed")}};
};

template <>
struct Codec<proto::ToolReviewStatus> : EnumCodec<proto::ToolReviewStatus> {
  using E = proto::ToolReviewStatus;
  static constexpr std::array kNames = {
      std::pair{E::kReviewing, std::string_view("reviewing")}, std::pair{E::kApproved, std::string_view("approved")},
      std::pair{E::kDenied, std::string_view("denied")}, std::pair{E::kTimedOut, std::string_view("timed-out")}};
};

template <>
struct Codec<proto::TodoItem> : Record<proto::TodoItem> {
  using T = proto::TodoItem;
  static constexpr std::string_view kName = "TodoItem";
  static constexpr auto kFields = fields(field("text", &T::text), field("done", &T::done),
                                         field("status", &T::status).skip_if_none());
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::ToolCall> {
  static Result<proto::ToolCall> read(const In& in);
  static Value write(const proto::ToolCall& call);
};

template <>
struct Codec<proto::ToolDiff> : Record<proto::ToolDiff> {
  using T = proto::ToolDiff;
  static constexpr std::string_view kName = "ToolDiff";
  static constexpr auto kFields = fields(field("path", &T::path), field("oldText", &T::old_text).skip_if_none(),
                                         field("newText", &T::new_text));
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::ToolDiffStat> : Record<proto::ToolDiffStat> {
  using T = proto::ToolDiffStat;
  static constexpr std::string_view kName = "ToolDiffStat";
  static constexpr auto kFields =
      fields(field("path", &T::path), field("additions", &T::additions), field("deletions", &T::deletions));
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::ToolReview> : Record<proto::ToolReview> {
  using T = proto::ToolReview;
  static constexpr std::string_view kName = "ToolReview";
  static constexpr auto kFields = fields(field("status", &T::status), field("risk", &T::risk).skip_if_none(),
                                         field("reason", &T::reason).skip_if_none());
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::UserInputQuestion> : Record<proto::UserInputQuestion> {
  using T = proto::UserInputQuestion;
  static constexpr std::string_view kName = "UserInputQuestion";
  static constexpr auto kFields = fields(
      field("id", &T::id),
      field("header", &T::header),
      field("question", &T::question),
      field("options", &T::options),
      field("multiSelect", &T::multi_select).or_default(),
      field("prefill", &T::prefill).or_default().skip_if_none(),
      field("multiline", &T::multiline).or_default());
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::UserInputAnswer> : Record<proto::UserInputAnswer> {
  using T = proto::UserInputAnswer;
  static constexpr std::string_view kName = "UserInputAnswer";
  static constexpr auto kFields = fields(field("questionId", &T::question_id), field("labels", &T::labels));
  QUARN_PROTO_RECORD_IO(T);
};

}  // namespace quarn::json
