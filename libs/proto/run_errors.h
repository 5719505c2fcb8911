// Classification of a failed run's error text: does it say the agent
// provider's account is signed out, or that a usage limit was hit?
// Pure function, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace quarn::proto {

enum class ProviderProblem {
  kLoginExpired,  // signed out, credentials invalid or expired
  kLimitHit,      // usage, rate or quota limit reached
};

// Reads an error text; absent when it reports neither problem. Messages about
// the product's own Cloud credits are never a provider problem.
[[nodiscard]] std::optional<ProviderProblem> provider_problem(std::string_view error_text);

}  // namespace quarn::proto
