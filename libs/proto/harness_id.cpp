#include "proto/harness_id.h"

#include <mutex>
#include <unordered_set>

namespace quarn::proto {
namespace {

// Process-wide set of interned "acp.<id>" texts. Node-based, so stored strings
// never move; the set only grows and is never destroyed.
struct InternSet {
  std::mutex mu;
  std::unordered_set<std::string> texts;
};

InternSet& intern_set() {
  static auto* set = new InternSet();
  return *set;
}

const std::string* intern(std::string full) {
  auto& set = intern_set();
  std::lock_guard lock(set.mu);
  return &*set.texts.insert(std::move(full)).first;
}

bool is_lower_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

const std::string kBareRegistry = "acp.";

}  // namespace

bool RegistryAgent::is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (unsigned char c : id) {
    if (!is_lower_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return is_lower_alnum(static_cast<unsigned char>(id.front()));
}

std::optional<RegistryAgent> RegistryAgent::create(std::string_view registry_id) {
  if (!is_valid_id(registry_id)) return std::nullopt;
  std::string full;
  full.reserve(4 + registry_id.size());
  full.append("acp.").append(registry_id);
  return RegistryAgent(intern(std::move(full)));
}

const std::array<std::string_view, HarnessId::kBuiltinCount + 1>& HarnessId::accepted_forms() {
  static const std::array<std::string_view, kBuiltinCount + 1> forms = [] {
    std::array<std::string_view, kBuiltinCount + 1> out{};
    for (std::size_t i = 0; i < kBuiltinCount; ++i) out[i] = kBuiltinSlugs[i];
    out[kBuiltinCount] = "acp.<registry id>";
    return out;
  }();
  return forms;
}

std::optional<HarnessId> HarnessId::from_slug(std::string_view text) {
  if (text.size() > 3 && text.starts_with("acp.")) {
    if (auto agent = RegistryAgent::create(text.substr(4))) return HarnessId(*agent);
  }
  for (std::size_t i = 0; i < kBuiltinCount; ++i) {
    if (text == kBuiltinSlugs[i]) return HarnessId(static_cast<Kind>(i));
  }
  return std::nullopt;
}

std::string HarnessId::unknown_variant_message(std::string_view text) {
  std::string msg = "unknown variant `";
  msg.append(text).append("`, expected one of ");
  bool first = true;
  for (auto form : accepted_forms()) {
    if (!first) msg.append(", ");
    first = false;
    msg.append("`").append(form).append("`");
  }
  return msg;
}

std::expected<HarnessId, std::string> HarnessId::parse(std::string_view text) {
  if (auto id = from_slug(text)) return *id;
  return std::unexpected(unknown_variant_message(text));
}

std::optional<RegistryAgent> HarnessId::registry_agent() const {
  if (kind_ != Kind::Registry || registry_ == nullptr) return std::nullopt;
  return RegistryAgent(registry_);
}

std::string_view HarnessId::slug() const {
  if (kind_ == Kind::Registry) return registry_ ? std::string_view(*registry_) : std::string_view(kBareRegistry);
  return kBuiltinSlugs[static_cast<std::size_t>(kind_)];
}

std::string_view HarnessId::variant_name(Kind kind) {
  static constexpr std::array<std::string_view, kBuiltinCount + 1> names = {
      "ClaudeCode", "Codex", "Cursor", "Devin",       "Grok", "Hermes",   "Fx",
      "Pi",         "Opencode", "Antigravity", "Muse", "Mock", "Registry"};
  return names[static_cast<std::size_t>(kind)];
}

std::string HarnessId::debug_string() const {
  std::string out(variant_name(kind_));
  if (kind_ == Kind::Registry) out.append("(").append(slug()).append(")");
  return out;
}

}  // namespace quarn::proto
