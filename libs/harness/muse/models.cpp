#include "harness/muse/models.h"

#include "base/text.h"

namespace quarn::harness::muse {

namespace {

using proto::ReasoningLevel;

std::optional<ReasoningLevel> variant_level(std::string_view name) {
  if (name == "minimal") return ReasoningLevel::kMinimal;
  if (name == "low") return ReasoningLevel::kLow;
  if (name == "medium") return ReasoningLevel::kMedium;
  if (name == "high") return ReasoningLevel::kHigh;
  if (name == "xhigh") return ReasoningLevel::kXhigh;
  if (name == "max") return ReasoningLevel::kMax;
  if (name == "ultra") return ReasoningLevel::kUltra;
  return std::nullopt;
}

const json::Value* member(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

}  // namespace

std::string label_from_id(std::string_view id) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = id.find('-', start);
    std::string part(id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (!part.empty() && part[0] >= 'a' && part[0] <= 'z') part[0] = static_cast<char>(part[0] - 'a' + 'A');
    if (start > 0) out += ' ';
    out += part;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

std::optional<std::pair<bool, proto::Model>> model_from_entry(const json::Value& entry, std::set<std::string>& taken) {
  if (!entry.is_object()) return std::nullopt;
  const auto& o = entry.as_object();
  const json::Value* id_value = member(o, "modelId");
  if (id_value == nullptr || !id_value->is_string()) return std::nullopt;
  const std::string id(base::trim(std::string_view(id_value->as_string())));
  if (id.empty()) return std::nullopt;
  if (!taken.insert(id).second) return std::nullopt;

  proto::Model m;
  m.id = id;
  const json::Value* label = member(o, "displayLabel");
  std::string trimmed = label != nullptr && label->is_string() ? std::string(base::trim(std::string_view(label->as_string()))) : "";
  if (trimmed.empty() || (trimmed == id && id.starts_with("muse-"))) {
    m.label = label_from_id(id);
  } else {
    m.label = std::move(trimmed);
  }

  std::vector<std::string_view> names;
  const json::Value* variants = member(o, "variants");
  if (variants != nullptr && variants->is_array()) {
    for (const auto& v : variants->as_array()) {
      if (v.is_string()) names.emplace_back(v.as_string());
    }
  } else {
    names = {"low", "medium", "high", "xhigh", "max"};
  }
  for (auto name : names) {
    if (auto level = variant_level(name)) m.reasoning_levels.push_back(*level);
  }

  const json::Value* description = member(o, "description");
  if (description != nullptr && description->is_string() && !base::is_blank(std::string_view(description->as_string()))) {
    m.description = std::string(description->as_string());
  }
  const json::Value* is_default = member(o, "isDefault");
  const bool flag = is_default != nullptr && is_default->is_bool() && is_default->as_bool();
  return std::make_pair(flag, std::move(m));
}

}  // namespace quarn::harness::muse
