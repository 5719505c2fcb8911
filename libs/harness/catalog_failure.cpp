#include "harness/catalog_failure.h"

#include <array>

#include "base/text.h"
#include "harness/harness_error.h"

namespace quarn::harness {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether a maximal run of ASCII letters and digits is exactly one of the
// status codes; "4031" or "x401" are not.
bool has_auth_status_token(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && is_ascii_alnum(text[i])) ++i;
    std::string_view run = text.substr(start, i - start);
    if (run == "401" || run == "403") return true;
  }
  return false;
}

}  // namespace

std::string_view wire_name(CatalogFailureCode code) {
  static constexpr std::array<std::string_view, 4> kNames = {"timeout", "failed", "missing_executable",
                                                             "auth_required"};
  return kNames[static_cast<std::size_t>(code)];
}

std::string CatalogFailure::display() const {
  std::string out = "model discovery ";
  out += wire_name(code);
  out += ": ";
  out += message;
  return out;
}

CatalogFailureCode CatalogFailure::classify(const HarnessError& error) {
  using Code = CatalogFailureCode;
  switch (error.kind()) {
    case HarnessError::Kind::BinaryNotFound:
      return Code::MissingExecutable;
    case HarnessError::Kind::ModelDiscovery:
      return error.catalog_failure()->code;
    case HarnessError::Kind::Io:
      if (error.cause()->is_not_found()) return Code::MissingExecutable;
      if (error.cause()->is_timed_out()) return Code::Timeout;
      break;
    default:
      break;
  }
  const std::string text = base::to_ascii_lower(error.message());
  if (contains_any(text, {"enoent", "harness binary not found", "no such file or directory"})) {
    return Code::MissingExecutable;
  }
  if (has_auth_status_token(text)) return Code::AuthRequired;
  if (contains_any(text, {"not logged in", "authentication", "unauthenticated", "not authenticated", "unauthorized",
                          "auth_required", "api key"})) {
    return Code::AuthRequired;
  }
  if (contains_any(text, {"timeout", "timed out", "deadline has elapsed", "did not complete within"})) {
    return Code::Timeout;
  }
  return Code::Failed;
}

CatalogFailure CatalogFailure::from(HarnessError error) {
  if (const CatalogFailure* own = error.catalog_failure()) return *own;
  return CatalogFailure{classify(error), error.message()};
}

bool needs_cooldown(std::string_view message) {
  const std::string text = base::to_ascii_lower(message);
  return contains_any(text, {"rate limit", "rate-limit", "429", "unauthenticated", "unauthorized",
                             "not authenticated", "isn't signed in", "auth_required", "401", "api key"});
}

}  // namespace quarn::harness
