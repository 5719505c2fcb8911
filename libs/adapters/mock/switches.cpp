#include "adapters/mock/switches.h"

#include <stdlib.h>

#include <limits>

#include "base/utf8.h"

namespace quarn::mock {

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = ::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> switch_raw(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  return env(std::string(name));
}

bool switch_on(const EnvLookup& env, std::string_view name) {
  const auto value = switch_raw(env, name);
  return value && base::is_valid_utf8(*value) && !value->empty() && *value != "0";
}

std::optional<std::uint64_t> switch_number(const EnvLookup& env, std::string_view name) {
  const auto value = switch_raw(env, name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return parse_number(*value);
}

}  // namespace quarn::mock
