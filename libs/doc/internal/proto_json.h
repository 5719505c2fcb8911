// The JSON forms of the shared protocol records that transcript parts and
// command payloads carry, in one place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "proto/tool_call.h"

namespace quarn::doc::internal {

json::Value tool_call_to_json(const proto::ToolCall& call);
std::optional<proto::ToolCall> tool_call_from_json(const json::Value& v);

json::Value tool_diff_to_json(const proto::ToolDiff& diff);
std::optional<proto::ToolDiff> tool_diff_from_json(const json::Value& v);

json::Value tool_review_to_json(const proto::ToolReview& review);
std::optional<proto::ToolReview> tool_review_from_json(const json::Value& v);

json::Value questions_to_json(const std::vector<proto::UserInputQuestion>& questions);
// Absent unless the value is an array whose every element reads.
std::optional<std::vector<proto::UserInputQuestion>> questions_from_json(const json::Value& v);

json::Value answers_to_json(const std::vector<proto::UserInputAnswer>& answers);
std::optional<std::vector<proto::UserInputAnswer>> answers_from_json(const json::Value& v);

}  // namespace quarn::doc::internal
