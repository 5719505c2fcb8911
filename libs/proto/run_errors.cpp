#include "proto/run_errors.h"

#include <array>
#include <string>

#include "proto/internal/text.h"

namespace quarn::proto {
namespace {

constexpr std::array<std::string_view, 2> kCloudCredits = {"out of credits", "cloud credits"};

constexpr std::array<std::string_view, 24> kLoginPhrases = {
    "isn't signed in", "is not signed in", "not signed in", "not logged in", "please run /login",
    "run `claude login`", "run codex login", "authentication failed", "authentication_error",
    "sign in to claude again", "sign in again", "log in again", "invalid api key", "invalid x-api-key",
    "oauth token has expired", "token has expired", "token expired", "refresh token", "unauthorized",
    "http 401", "status 401", "(401)", "401 ", "logged out"};

constexpr std::array<std::string_view, 12> kLimitPhrases = {
    "usage limit", "limit reached", "rate limit", "rate-limit", "you've hit your", "you have hit your",
    "hit your limit", "quota", "http 429", "status 429", "(429)", "too many requests"};

template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& phrases) {
  for (auto p : phrases) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<ProviderProblem> provider_problem(std::string_view error_text) {
  std::string lower = internal::ascii_lower(error_text);
  if (contains_any(lower, kCloudCredits)) return std::nullopt;
  if (contains_any(lower, kLoginPhrases)) return ProviderProblem::kLoginExpired;
  if (contains_any(lower, kLimitPhrases)) return ProviderProblem::kLimitHit;
  return std::nullopt;
}

}  // namespace quarn::proto
