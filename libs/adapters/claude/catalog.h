// The Claude models the adapter knows without asking Claude Code, the model
// names the person set in Claude Code's settings, and the ultrathink prompt
// rewrite.
//
//   auto models = claude::catalog::models_with_overrides();   // static rows + settings names
//   claude::catalog::retain_supported(models, "2.1.200", {});
//   prompt = claude::catalog::apply_ultrathink(level, prompt);
//
// The catalog order and the minimum Claude Code version of each model come
// from the harness core's Claude model list unless a caller passes others.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness/claude/models.h"
#include "proto/agent.h"
#include "proto/run_settings.h"

namespace quarn::claude::catalog {

// Orders models by the catalog order, in place and stable.
using SortModels = std::function<void(std::vector<proto::Model>&)>;
// True when the installed Claude Code (optional version text) is too old for a model id.
using RequiresNewer = std::function<bool(std::string_view id, std::optional<std::string_view> installed)>;

// "contextWindow": "200k" (200K) then "1m" (1M), default "200k".
[[nodiscard]] proto::ModelOption context_window_option();

// The ten static rows, Opus 5.5 the default.
[[nodiscard]] std::vector<proto::Model> static_models();

// The static rows plus the usable new names of the settings file
// ("model", then six "env" keys), sorted with `sort`. Never fails.
[[nodiscard]] std::vector<proto::Model> models_with_overrides(
    const SortModels& sort = harness::claude::order_claude_models);

// "opus", "sonnet", "haiku", "fable" or "default", with or without "[1m]".
[[nodiscard]] bool is_model_alias(std::string_view name);

// Keeps reported models and those the installed version supports; order kept.
void retain_supported(std::vector<proto::Model>& models, const std::optional<std::string>& installed,
                      const std::set<std::string>& reported,
                      const RequiresNewer& requires_newer = harness::claude::requires_newer_claude);

// "Ultrathink:\n" before the prompt for the ultrathink level, except before a
// slash command.
[[nodiscard]] std::string apply_ultrathink(proto::ReasoningLevel level, std::string_view prompt);

}  // namespace quarn::claude::catalog
