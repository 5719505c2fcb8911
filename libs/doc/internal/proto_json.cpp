#include "doc/internal/proto_json.h"

#include "base/json/codec.h"

namespace quarn::doc::internal {

namespace {
template <class T>
std::optional<T> read_opt(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (!r) return std::nullopt;
  return std::move(*r);
}
}  // namespace

json::Value tool_call_to_json(const proto::ToolCall& call) { return json::to_value(call); }
std::optional<proto::ToolCall> tool_call_from_json(const json::Value& v) { return read_opt<proto::ToolCall>(v); }

json::Value tool_diff_to_json(const proto::ToolDiff& diff) { return json::to_value(diff); }
std::optional<proto::ToolDiff> tool_diff_from_json(const json::Value& v) { return read_opt<proto::ToolDiff>(v); }

json::Value tool_review_to_json(const proto::ToolReview& review) { return json::to_value(review); }
std::optional<proto::ToolReview> tool_review_from_json(const json::Value& v) { return read_opt<proto::ToolReview>(v); }

json::Value questions_to_json(const std::vector<proto::UserInputQuestion>& questions) {
  return json::to_value(questions);
}
std::optional<std::vector<proto::UserInputQuestion>> questions_from_json(const json::Value& v) {
  return read_opt<std::vector<proto::UserInputQuestion>>(v);
}

json::Value answers_to_json(const std::vector<proto::UserInputAnswer>& answers) { return json::to_value(answers); }
std::optional<std::vector<proto::UserInputAnswer>> answers_from_json(const json::Value& v) {
  return read_opt<std::vector<proto::UserInputAnswer>>(v);
}

}  // namespace quarn::doc::internal
