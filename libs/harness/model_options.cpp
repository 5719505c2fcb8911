#include "harness/model_options.h"

#include <optional>
#include <string>

#include "base/json/writer.h"

namespace quarn::harness {
namespace {

// The option's text, or none when it counts as not set.
std::optional<std::string> normalise(const json::Object& options, std::string_view name) {
  const json::Value* v = options.if_contains(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_string()) {
    if (v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
  }
  return json::write(*v);
}

bool same_for_names_of(const json::Object& names, const json::Object& a, const json::Object& b) {
  for (const auto& member : names) {
    if (normalise(a, member.key()) != normalise(b, member.key())) return false;
  }
  return true;
}

}  // namespace

bool same_model_options(const json::Object& a, const json::Object& b) {
  return same_for_names_of(a, a, b) && same_for_names_of(b, a, b);
}

}  // namespace quarn::harness
