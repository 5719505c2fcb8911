#include "quarn/engine_config.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "cli/env.h"
#include "cli/paths.h"
#include "quarn/engine_commands.h"

namespace quarn::app {
namespace {

// The variable when set and valid UTF-8, exactly as set.
std::optional<std::string> text_var(const cli::Environment& env, std::string_view name) {
  auto v = env.get(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

proto::HarnessId harness_from_env(const cli::Environment& env) {
  using Kind = proto::HarnessId::Kind;
  static constexpr std::array<std::pair<std::string_view, Kind>, 9> kTable = {{
      {"codex", Kind::Codex},
      {"cursor", Kind::Cursor},
      {"devin", Kind::Devin},
      {"grok", Kind::Grok},
      {"hermes", Kind::Hermes},
      {"pi", Kind::Pi},
      {"antigravity", Kind::Antigravity},
      {"muse", Kind::Muse},
      {"mock", Kind::Mock},
  }};
  auto v = text_var(env, "MIRRAVEL_LIGHT_HARNESS");
  if (!v) return Kind::ClaudeCode;
  const std::string_view word = base::trim(*v);
  for (const auto& [name, kind] : kTable)
    if (name == word) return kind;
  return Kind::ClaudeCode;
}

EngineConfig engine_config_from_env(const cli::Environment& env) {
  engine_commands::fill_engine_hooks();
  EngineConfig c;
  c.edge_token = text_var(env, "MIRRAVEL_LIGHT_EDGE_TOKEN");
  c.data_dir = cli::paths::data_dir(env);
  c.edge_url = cli::env::edge_url_from_env(env);
  c.ipc_port = cli::env::ipc_port_from_env(env);
  c.harness = harness_from_env(env);
  c.org_id = text_var(env, "MIRRAVEL_LIGHT_ORG_ID");
  c.workos_client_id = cli::env::workos_client_id_from_env(c.edge_token, env);
  return c;
}

}  // namespace quarn::app
