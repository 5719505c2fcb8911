// Provider sign-in and API-key options per harness, and the labels that name
// a provider account. Constant tables; every function is pure and safe from
// any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/harness_id.h"

namespace quarn::proto {

// One sign-in choice of a harness.
struct LoginOption {
  std::string_view label;
  std::optional<std::string_view> provider;  // absent for a harness without provider choices

  friend bool operator==(const LoginOption&, const LoginOption&) = default;
};

// One provider whose API key a harness accepts.
struct ApiKeyOption {
  std::string_view provider;
  std::string_view label;

  friend bool operator==(const ApiKeyOption&, const ApiKeyOption&) = default;
};

// The sign-in choices of a harness, in display order (never empty).
[[nodiscard]] std::span<const LoginOption> login_options(HarnessId harness);

// The providers whose API keys a harness accepts (often none).
[[nodiscard]] std::span<const ApiKeyOption> api_key_options(HarnessId harness);

// The label of the group a provider account is listed under.
[[nodiscard]] std::string account_group_label(HarnessId harness, std::string_view provider_id);

// The short provider name used in messages about an account ("the provider"
// for unknown ids).
[[nodiscard]] std::string_view provider_display_name(std::string_view provider_id);

}  // namespace quarn::proto
