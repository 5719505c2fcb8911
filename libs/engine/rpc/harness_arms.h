// The arms that manage this device's agent harnesses: list them, switch
// them on and off, list their models and skills, the automatic-title and
// native sub-agent settings, and warm starts.
//
//   install_harness_arms(service, services);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/rpc/engine_rpc.h"
#include "engine/rpc/services.h"

namespace quarn::engine::rpc {

void install_harness_arms(EngineRpc& service, const Services& services);

// What a warm start request came to.
enum class WarmStartOutcome { kStarted, kRenewed, kUnsupported };

// {"outcome": "started" | "renewed" | "unsupported"}.
[[nodiscard]] json::Value warm_start_reply(WarmStartOutcome outcome);

// Whether a harness can run here without a sign-in step: Claude Code with a
// non-empty ANTHROPIC_API_KEY or ANTHROPIC_AUTH_TOKEN, Codex with a
// non-empty OPENAI_API_KEY or CODEX_API_KEY, or a usable account of the
// harness among `accounts` (the harnesses of this device's usable agent
// accounts). Without an account list every harness counts as having
// credentials; other harnesses always do.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] bool has_credentials(const proto::HarnessId& harness, const EnvLookup& env,
                                   const std::optional<std::vector<proto::HarnessId>>& accounts);

}  // namespace quarn::engine::rpc
