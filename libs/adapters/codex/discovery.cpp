#include "adapters/codex/discovery.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaited calls are bound to a local first: g++ 12 may destroy the temporaries
// of a co_await expression twice.

#include <algorithm>

#include "adapters/codex/app_server.h"
#include "adapters/codex/internal/read.h"
#include "agentproc/owned.h"
#include "agentproc/registry.h"
#include "agentproc/tree.h"
#include "base/text.h"
#include "harness/adapter_helpers.h"
#include "rt/time.h"

namespace quarn::codex {

using harness::HarnessError;
using proto::ReasoningLevel;

namespace {

// A trimmed text that is not empty.
std::optional<std::string> trimmed(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = base::trim(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string tier_id(std::string_view id) { return id == "priority" ? std::string("fast") : std::string(id); }

std::optional<proto::ModelOption> tier_option(const json::Value& entry) {
  proto::ModelOption option = builtin_service_tier_option();
  option.choices.resize(1);
  std::set<std::string> used{"default"};
  auto add = [&](std::string_view raw, std::optional<std::string> name) {
    std::string id = tier_id(raw);
    if (!used.insert(id).second) return;
    option.choices.push_back({std::move(id), name ? std::move(*name) : service_tier_label(raw)});
  };
  if (const auto* tiers = internal::member(entry, "serviceTiers"); tiers && tiers->is_array()) {
    for (const auto& tier : tiers->get_array()) {
      const auto id = internal::any_text(internal::member(tier, "id"));
      if (id) add(*id, internal::text(tier, "name"));
    }
  }
  if (const auto* extra = internal::member(entry, "additionalSpeedTiers"); extra && extra->is_array()) {
    for (const auto& tier : extra->get_array())
      if (tier.is_string()) add(std::string_view(tier.get_string()), std::nullopt);
  }
  if (used.size() == 1) return std::nullopt;
  option.default_choice = "default";
  if (auto chosen = internal::any_text(internal::member(entry, "defaultServiceTier"))) {
    std::string id = tier_id(*chosen);
    if (used.contains(id)) option.default_choice = std::move(id);
  }
  return option;
}

std::optional<proto::Model> model_of(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  if (const auto* hidden = internal::member(entry, "hidden"); hidden && hidden->is_bool() && hidden->get_bool())
    return std::nullopt;
  const auto* model = internal::member(entry, "model");
  auto id = trimmed(model && model->is_string() ? model : internal::member(entry, "id"));
  if (!id) return std::nullopt;
  proto::Model out;
  out.id = *id;
  out.label = trimmed(internal::member(entry, "displayName")).value_or(*id);
  out.description = trimmed(internal::member(entry, "description"));
  if (auto upgrade = internal::text(entry, "upgrade")) {
    const std::string note = "(upgrade: " + *upgrade + ")";
    out.description = out.description ? *out.description + " " + note : note;
  }
  if (const auto* efforts = internal::member(entry, "supportedReasoningEfforts"); efforts && efforts->is_array()) {
    for (const auto& e : efforts->get_array()) {
      auto text = e.is_string() ? std::optional<std::string>(std::string(e.get_string()))
                                : internal::any_text(internal::member(e, "reasoningEffort"));
      if (!text) continue;
      if (auto level = proto::parse_reasoning_level(*text)) out.reasoning_levels.push_back(*level);
    }
  }
  if (auto option = tier_option(entry)) out.options.push_back(std::move(*option));
  return out;
}

proto::Model builtin(std::string id, std::string label, std::string description, bool ultra, bool max, bool tiers) {
  using enum ReasoningLevel;
  proto::Model m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.description = std::move(description);
  m.reasoning_levels = {kLow, kMedium, kHigh, kXhigh};
  if (max) m.reasoning_levels.push_back(kMax);
  if (ultra) m.reasoning_levels.push_back(kUltra);
  if (tiers) m.options.push_back(builtin_service_tier_option());
  return m;
}

bool valid_skill_path(std::string_view path) {
  if (path.empty()) return false;
  // Control characters: below U+0020, U+007F, and U+0080..U+009F (UTF-8 C2 80..C2 9F).
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < path.size()) {
      const auto n = static_cast<unsigned char>(path[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace

std::string service_tier_label(std::string_view id) {
  if (id == "fast" || id == "priority") return "Fast";
  if (id == "flex") return "Flex";
  if (id == "ultrafast") return "Ultra Fast";
  return std::string(id);
}

ModelPage parse_model_list_page(const json::Value& result) {
  ModelPage page;
  if (const auto* data = internal::member(result, "data"); data && data->is_array()) {
    for (const auto& entry : data->get_array()) {
      auto model = model_of(entry);
      if (!model) continue;
      const auto flag = internal::bool_of(internal::member(entry, "isDefault"));
      page.models.emplace_back(std::move(*model), flag.value_or(false));
    }
  }
  page.next_cursor = internal::any_text(internal::member(result, "nextCursor"));
  return page;
}

bool legacy_model_page(const json::Value& result) {
  const auto* data = internal::member(result, "data");
  if (!data || !data->is_array() || data->get_array().empty()) return false;
  return std::none_of(data->get_array().begin(), data->get_array().end(),
                      [](const json::Value& e) { return e.is_object() && e.get_object().contains("hidden"); });
}

std::optional<std::string> ModelPager::add(const ModelPage& page) {
  for (const auto& [model, is_default] : page.models) {
    if (!ids_.insert(model.id).second) continue;
    if (is_default && !default_id_) default_id_ = model.id;
    models_.push_back(model);
  }
  if (!page.next_cursor || page.next_cursor->empty() || !cursors_.insert(*page.next_cursor).second)
    return std::nullopt;
  return page.next_cursor;
}

std::vector<proto::Model> ModelPager::finish() {
  if (default_id_) {
    auto it = std::find_if(models_.begin(), models_.end(), [&](const proto::Model& m) { return m.id == *default_id_; });
    if (it != models_.end()) std::rotate(models_.begin(), it, it + 1);
  }
  return std::move(models_);
}

proto::ModelOption builtin_service_tier_option() {
  return proto::ModelOption{"serviceTier", "Service Tier", {{"default", "Standard"}, {"fast", "Fast"}}, "default"};
}

std::vector<proto::Model> builtin_models() {
  return {
      builtin("gpt-6-astra", "GPT-6-Astra", "Our most capable model for complex, demanding work.", true, true, true),
      builtin("gpt-5.6-sol", "GPT-5.6-Sol", "Frontier reasoning flagship", true, true, true),
      builtin("gpt-5.6-terra", "GPT-5.6-Terra", "Deep multi-step agentic work", true, true, true),
      builtin("gpt-5.6-luna", "GPT-5.6-Luna", "Fast frontier model", false, true, true),
      builtin("gpt-daybreak-blue-latest", "Daybreak Blue", "Frontier model for defensive cybersecurity work", true,
              true, false),
      builtin("gpt-5.5", "GPT-5.5", "Previous generation flagship", false, false, true),
      builtin("gpt-5.4", "GPT-5.4", "Reliable general coding", false, false, true),
      builtin("gpt-5.4-mini", "GPT-5.4-Mini", "Small, fast and capable", false, false, true),
      builtin("gpt-5.3-codex-spark", "GPT-5.3-Codex-Spark", "Ultra-fast lightweight coding", false, false, true),
  };
}

std::optional<proto::Skill> skill_from_entry(SeenSkills& seen, const json::Value& entry) {
  const auto name = internal::any_text(internal::member(entry, "name"));
  const auto path = internal::any_text(internal::member(entry, "path"));
  if (!name || !path || !proto::valid_invocation_name(*name) || !valid_skill_path(*path)) return std::nullopt;
  if (!seen.emplace(*name, *path).second) return std::nullopt;
  proto::Skill skill;
  skill.name = *name;
  skill.path = *path;
  if (const auto* s = internal::at_pointer(entry, "/interface/shortDescription"); s && s->is_string()) {
    skill.description = std::string(s->get_string());
  } else {
    skill.description = internal::any_text(internal::member(entry, "description")).value_or("");
  }
  skill.user_invocable = internal::bool_of(internal::member(entry, "enabled")).value_or(true);
  return skill;
}

std::vector<proto::Skill> skill_records(const json::Value& data) {
  std::vector<proto::Skill> out;
  if (!data.is_array()) return out;
  SeenSkills seen;
  for (const auto& entry : data.get_array()) {
    const auto* skills = internal::member(entry, "skills");
    if (!skills || !skills->is_array()) continue;
    for (const auto& value : skills->get_array()) {
      if (auto skill = skill_from_entry(seen, value)) out.push_back(std::move(*skill));
    }
  }
  return out;
}

std::vector<proto::SlashCommand> codex_commands() {
  return {
      proto::SlashCommand{"compact", "Compact this conversation's context", std::nullopt},
      proto::SlashCommand{"review", "Review uncommitted changes, or supply review instructions",
                          std::string("optional instructions")},
  };
}

json::Object skills_list_params(const std::optional<std::string>& cwd) {
  json::Object params;
  if (!cwd) return params;
  params["cwds"] = json::Array{json::Value(*cwd)};
  params["forceReload"] = true;
  return params;
}

namespace {

boost::asio::awaitable<std::expected<void, HarnessError>> handshake_then(harness::jsonrpc::RpcClient client,
                                                                       std::string version, Exchange exchange) {
  json::Object params = initialize_params(false, version);
  auto initializing = client.request("initialize", json::Value(std::move(params)));
  auto ready = co_await std::move(initializing);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  auto notifying = client.notify("initialized");
  (void)co_await std::move(notifying);
  auto running = exchange(client);
  auto done = co_await std::move(running);
  co_return done;
}

}  // namespace

boost::asio::awaitable<std::expected<void, HarnessError>> on_discovery_server(std::string exe,
                                                                            std::optional<std::string> cwd,
                                                                            std::string version,
                                                                            std::string timed_out,
                                                                            std::chrono::milliseconds grace,
                                                                            Exchange exchange) {
  const rt::Handle handle = rt::Handle::current();
  rt::Command cmd = app_server_command(exe, cwd);
  cmd.stderr_mode = rt::Stdio::null;
  auto started = agentproc::registry::spawn(handle, cmd);
  if (!started) co_return std::unexpected(harness::spawn_error(started.error(), cmd.cwd, exe));
  agentproc::owned::Child child(handle, std::move(*started));
  auto rpc = harness::jsonrpc::RpcClient::for_child(handle, child.inner());
  std::expected<void, HarnessError> outcome = std::unexpected(HarnessError::protocol("codex child has no stdio"));
  if (rpc) {
    auto& clock = rt::current_clock();
    auto talking = rt::timeout(clock, kDiscoveryLimit, handshake_then(rpc->client, std::move(version), std::move(exchange)));
    auto timed = co_await std::move(talking);
    outcome = timed ? std::move(*timed) : std::unexpected(HarnessError::protocol(std::move(timed_out)));
    rpc->client.stop();
  }
  co_await agentproc::terminate_child(grace, child.inner());
  co_return outcome;
}

}  // namespace quarn::codex
