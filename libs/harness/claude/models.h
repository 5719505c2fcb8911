// Claude Code's model list: the built-in models merged with what the program
// reports in its initialize reply, the minimum program versions of newer
// models, and the fixed order of the list.
//
//   auto models = claude::merge_claude_models(builtin, reply, "2.1.120");
//   // fails with "Claude returned an empty model catalog" when nothing usable is reported
//
// Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "harness/harness_error.h"
#include "proto/agent.h"

namespace quarn::harness::claude {

// Whether the model needs a newer Claude Code than `version`; false without a
// (semantic) version or for a model without a known minimum.
[[nodiscard]] bool requires_newer_claude(std::string_view model_id, std::optional<std::string_view> version);

// Stable order: family (fable, opus, sonnet, haiku, others), then version
// numbers in the id descending, then the previous position.
void order_claude_models(std::vector<proto::Model>& models);

[[nodiscard]] std::expected<std::vector<proto::Model>, HarnessError> merge_claude_models(
    std::vector<proto::Model> builtin, const json::Value& reply, std::optional<std::string_view> version);

}  // namespace quarn::harness::claude
