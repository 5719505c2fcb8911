#include "harness/model_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agentproc/executable.h"
#include "agentproc/version.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "harness/bounded_file.h"

extern char** environ;

namespace quarn::harness::model_context {

namespace {

using Kind = proto::HarnessId::Kind;
namespace fs = std::filesystem;

// A field: its length as a little-endian u64, then the bytes.
void field(base::Sha256& h, std::string_view bytes) {
  std::uint64_t n = bytes.size();
  char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  h.update(std::string_view(len, 8));
  h.update(bytes);
}

void marker(base::Sha256& h, std::uint8_t m) {
  const char c = static_cast<char>(m);
  h.update(std::string_view(&c, 1));
}

fs::path dir_or(const Environment& env, std::string_view var, const fs::path& fallback) {
  auto v = env.var(var);
  if (v && !v->empty()) return fs::path(*v);
  return fallback;
}

std::string hex(const base::Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

std::optional<std::string> Environment::var(std::string_view name) const {
  for (const auto& [k, v] : vars) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Environment Environment::of_process() {
  Environment env;
  env.home = agentproc::home_or_current_dir();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) env.current_dir = std::move(cwd);
  env.version = [](const std::string& path) -> std::optional<std::string> {
    auto v = agentproc::binary_version(path);
    if (!v) return std::nullopt;
    return v->to_string();
  };
  return env;
}

std::expected<std::vector<fs::path>, HarnessError> credential_files(proto::HarnessId kind, const Environment& env) {
  const fs::path& home = env.home;
  std::vector<fs::path> files;
  switch (kind.kind()) {
    case Kind::ClaudeCode: {
      const fs::path dir = dir_or(env, "CLAUDE_CONFIG_DIR", home / ".claude");
      files = {dir / "settings.json", dir / ".credentials.json"};
      break;
    }
    case Kind::Codex:
      files = {dir_or(env, "CODEX_HOME", home / ".codex") / "auth.json"};
      break;
    case Kind::Cursor:
      files = {home / ".cursor/sdk/auth.json"};
      break;
    case Kind::Devin:
      files = {dir_or(env, "XDG_DATA_HOME", home / ".local/share") / "devin/credentials.toml",
               home / "Library/Application Support/devin/credentials.toml"};
      break;
    case Kind::Grok: {
      const fs::path dir = dir_or(env, "GROK_HOME", home / ".grok");
      files = {dir / "auth.json", dir / "config.toml"};
      break;
    }
    case Kind::Hermes: {
      const fs::path dir = dir_or(env, "HERMES_HOME", home / ".hermes");
      files = {dir / "auth.json", dir / ".env", dir / "config.yaml"};
      break;
    }
    case Kind::Fx:
      files = {home / ".fx/auth.json", home / ".fx/settings.json", home / ".fx/api-key", home / ".fx/chatgpt-auth.json",
               home / ".fx/grok-auth.json"};
      break;
    case Kind::Pi:
      files = {dir_or(env, "PI_CODING_AGENT_DIR", home / ".pi/agent") / "auth.json"};
      break;
    case Kind::Opencode: {
      files.push_back(dir_or(env, "XDG_DATA_HOME", home / ".local/share") / "opencode/auth.json");
      const fs::path config = dir_or(env, "XDG_CONFIG_HOME", home / ".config");
      files.push_back(config / "opencode/opencode.json");
      files.push_back(config / "opencode/opencode.jsonc");
      if (!env.current_dir) {
        return std::unexpected(
            HarnessError::io(std::make_error_code(std::errc::no_such_file_or_directory), "current directory unavailable"));
      }
      for (fs::path dir = *env.current_dir;; dir = dir.parent_path()) {
        files.push_back(dir / "opencode.json");
        files.push_back(dir / "opencode.jsonc");
        files.push_back(dir / ".opencode/opencode.json");
        files.push_back(dir / ".opencode/opencode.jsonc");
        if (!dir.has_relative_path() || dir.parent_path() == dir) break;
      }
      if (auto v = env.var("OPENCODE_CONFIG")) files.emplace_back(*v);
      break;
    }
    case Kind::Antigravity:
    case Kind::Muse:
    case Kind::Mock:
    case Kind::Registry:
      break;
  }
  return files;
}

std::vector<std::string_view> env_prefixes(proto::HarnessId kind) {
  switch (kind.kind()) {
    case Kind::ClaudeCode: return {"CLAUDE_", "ANTHROPIC_", "AWS_"};
    case Kind::Codex: return {"CODEX_", "OPENAI_"};
    case Kind::Cursor: return {"CURSOR_"};
    case Kind::Devin: return {"DEVIN_"};
    case Kind::Grok: return {"GROK_", "XAI_"};
    case Kind::Hermes: return {"HERMES_", "OPENAI_", "ANTHROPIC_"};
    case Kind::Fx: return {"FX_", "AI_GATEWAY_", "OPENAI_", "ANTHROPIC_"};
    case Kind::Pi: return {"PI_", "OPENAI_", "ANTHROPIC_"};
    case Kind::Opencode: return {"OPENCODE_", "OPENAI_", "ANTHROPIC_", "GOOGLE_"};
    case Kind::Antigravity: return {"GEMINI_", "GOOGLE_"};
    case Kind::Muse:
    case Kind::Mock:
    case Kind::Registry: return {};
  }
  return {};
}

std::expected<ModelContext, HarnessError> credentials_fingerprint(proto::HarnessId kind, const fs::path& executable,
                                                                  const std::vector<fs::path>& extra,
                                                                  const Environment& env) {
  auto listed = credential_files(kind, env);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<fs::path> files = std::move(*listed);
  files.insert(files.end(), extra.begin(), extra.end());

  std::error_code ec;
  fs::path resolved = fs::canonical(executable, ec);
  if (ec) resolved = executable;
  std::optional<std::string> version = env.version ? env.version(resolved.string()) : std::nullopt;

  base::Sha256 h;
  field(h, resolved.native());
  field(h, version.value_or("unknown"));
  struct stat st{};
  if (::stat(resolved.c_str(), &st) == 0) {
    field(h, std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec));
  }
  for (const auto& file : files) {
    field(h, file.native());
    auto bytes = bounded_file::read(file.string(), kCredentialLimit);
    if (bytes) {
      marker(h, 0x01);
      field(h, *bytes);
    } else if (bytes.error().is_not_found()) {
      marker(h, 0x00);
    } else if (bytes.error().code == std::errc::file_too_large ||
               (bytes.error().code == std::errc::invalid_argument && bytes.error().description == "not a regular file")) {
      marker(h, 0x02);
    } else {
      return std::unexpected(HarnessError::io(std::move(bytes.error())));
    }
  }
  const auto prefixes = env_prefixes(kind);
  std::vector<std::pair<std::string, std::string>> picked;
  for (const auto& [name, value] : env.vars) {
    const std::string lossy = base::from_utf8_lossy(name);
    if (std::ranges::any_of(prefixes, [&](std::string_view p) { return lossy.starts_with(p); })) {
      picked.emplace_back(name, value);
    }
  }
  std::ranges::sort(picked);
  for (const auto& [name, value] : picked) {
    field(h, name);
    field(h, value);
  }
  return ModelContext{hex(h.finish()), resolved.string(), std::move(version)};
}

std::expected<ModelContext, HarnessError> credentials_fingerprint(proto::HarnessId kind, const fs::path& executable,
                                                                  const std::vector<fs::path>& extra) {
  return credentials_fingerprint(kind, executable, extra, Environment::of_process());
}

}  // namespace quarn::harness::model_context
