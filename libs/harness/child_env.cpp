#include "harness/child_env.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "agentproc/executable.h"
#include "base/utf8.h"

namespace quarn::harness {

namespace {

std::vector<std::string_view> split_colon(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t c = s.find(':', start);
    out.push_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

// The folder of the executable, by path components; none for a bare name.
std::optional<std::string> executable_folder(std::string_view executable) {
  std::string_view p = executable;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return std::nullopt;
  std::string parent = std::filesystem::path(std::string(p)).parent_path().string();
  if (parent.empty()) return std::nullopt;
  return parent;
}

void compose(rt::Command& cmd, std::vector<std::string> leading, const EnvSource& source, bool login_vars) {
  std::optional<std::string> login_path;
  if (source.login) login_path = source.login->path;
  const auto entries = child_path_entries(leading, source.engine_var("PATH"), login_path);
  const bool joinable =
      std::none_of(entries.begin(), entries.end(), [](const std::string& e) { return e.find(':') != std::string::npos; });
  if (joinable) {
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) joined += ':';
      joined += entries[i];
    }
    set_env(cmd, "PATH", joined);
  }
  if (login_vars) apply_login_env(cmd, source);
}

}  // namespace

EnvSource EnvSource::from_process() {
  EnvSource s;
  s.engine = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.login = agentproc::shell_env::login_env();
  return s;
}

std::optional<std::string> EnvSource::engine_var(std::string_view name) const {
  return engine ? engine(name) : std::nullopt;
}

void set_env(rt::Command& cmd, std::string_view name, std::string_view value) {
  std::erase(cmd.env_remove, std::string(name));
  for (auto& [k, v] : cmd.env) {
    if (k == name) {
      v = value;
      return;
    }
  }
  cmd.env.emplace_back(std::string(name), std::string(value));
}

void remove_env(rt::Command& cmd, std::string_view name) {
  std::erase_if(cmd.env, [&](const auto& kv) { return kv.first == name; });
  if (std::find(cmd.env_remove.begin(), cmd.env_remove.end(), name) == cmd.env_remove.end()) {
    cmd.env_remove.emplace_back(name);
  }
}

bool env_configured(const rt::Command& cmd, std::string_view name) {
  return std::any_of(cmd.env.begin(), cmd.env.end(), [&](const auto& kv) { return kv.first == name; }) ||
         std::find(cmd.env_remove.begin(), cmd.env_remove.end(), name) != cmd.env_remove.end();
}

std::optional<std::string> env_value(const rt::Command& cmd, std::string_view name) {
  for (auto it = cmd.env.rbegin(); it != cmd.env.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

void apply_run_env(rt::Command& cmd, const std::map<std::string, std::string>& run_env) {
  for (const auto& [k, v] : run_env) set_env(cmd, k, v);
}

std::vector<std::string> child_path_entries(const std::vector<std::string>& leading,
                                            const std::optional<std::string>& engine_path,
                                            const std::optional<std::string>& login_path) {
  std::vector<std::string_view> all(leading.begin(), leading.end());
  auto add = [&](const std::optional<std::string>& source) {
    if (!source) return;
    for (std::string_view e : split_colon(*source)) all.push_back(e);
  };
  if (agentproc::is_default_system_path(engine_path)) {
    add(login_path);
    add(engine_path);
  } else {
    add(engine_path);
    add(login_path);
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view e : all) {
    std::string key = base::from_utf8_lossy(agentproc::path_key(e));
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.emplace_back(e);
  }
  return out;
}

void compose_child_path(rt::Command& cmd, std::string_view executable) {
  compose_child_path(cmd, executable, EnvSource::from_process());
}

void compose_child_path(rt::Command& cmd, std::string_view executable, const EnvSource& source) {
  compose_child_path_ahead(cmd, executable, {}, source);
}

void compose_child_path_ahead(rt::Command& cmd, std::string_view executable, const std::vector<std::string>& ahead) {
  compose_child_path_ahead(cmd, executable, ahead, EnvSource::from_process());
}

void compose_child_path_ahead(rt::Command& cmd, std::string_view executable, const std::vector<std::string>& ahead,
                              const EnvSource& source) {
  std::vector<std::string> leading;
  if (auto folder = executable_folder(executable)) leading.push_back(std::move(*folder));
  leading.insert(leading.end(), ahead.begin(), ahead.end());
  compose(cmd, std::move(leading), source, true);
}

void apply_login_env(rt::Command& cmd) { apply_login_env(cmd, EnvSource::from_process()); }

void apply_login_env(rt::Command& cmd, const EnvSource& source) {
  auto engine_has = [&](std::string_view name) {
    auto v = source.engine_var(name);
    return v && !v->empty();
  };
  std::vector<std::pair<std::string, std::string>> candidates;
  if (source.login) {
    for (const auto& [name, value] : source.login->vars) {
      if (!value.empty() && !engine_has(name)) candidates.emplace_back(name, value);
    }
  }
  constexpr std::string_view kLocale[] = {"LANG", "LC_ALL", "LC_CTYPE"};
  const bool engine_locale = std::any_of(std::begin(kLocale), std::end(kLocale), engine_has);
  const bool login_locale = std::any_of(candidates.begin(), candidates.end(), [&](const auto& kv) {
    return std::find(std::begin(kLocale), std::end(kLocale), kv.first) != std::end(kLocale);
  });
  if (!engine_locale && !login_locale) candidates.emplace_back("LC_CTYPE", "en_US.UTF-8");
  for (const auto& [name, value] : candidates) {
    if (!env_configured(cmd, name)) set_env(cmd, name, value);
  }
}

void apply_child_path(rt::Command& cmd) { apply_child_path(cmd, EnvSource::from_process()); }

void apply_child_path(rt::Command& cmd, const EnvSource& source) { compose(cmd, {}, source, false); }

}  // namespace quarn::harness
