#include "adapters/claude/mcp_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <spdlog/logger.h>

#include "agentproc/executable.h"
#include "base/json/parse.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/utf8.h"
#include "harness/bounded_file.h"
#include "harness/claude/mcp_servers.h"

namespace quarn::claude {

namespace fs = std::filesystem;

namespace {

const auto& mcp_config_log() {
  static const auto logger = log::logger("quarn_harness::claude");
  return logger;
}

constexpr uint64_t kUserFileLimit = 16 * 1024 * 1024;
constexpr uint64_t kFileLimit = 1024 * 1024;
constexpr size_t kMaxServers = 512;

json::Object string_map(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

json::Value server_object(const proto::McpServer& s) {
  json::Object o;
  if (s.http) {
    o["type"] = "http";
    o["url"] = s.http->url;
    o["headers"] = string_map(s.http->headers);
  } else {
    o["command"] = s.command;
    json::Array args;
    for (const auto& a : s.args) args.emplace_back(json::String(a));
    o["args"] = std::move(args);
    o["env"] = string_map(s.env);
  }
  return json::Value(std::move(o));
}

std::optional<McpDocument> document_of(const std::vector<const proto::McpServer*>& servers) {
  if (servers.empty()) return std::nullopt;
  json::Object list;
  bool token = false;
  for (const auto* s : servers) {
    list[s->name] = server_object(*s);  // a repeated name keeps its first place
    token = token || carries_token(*s);
  }
  json::Object doc;
  doc["mcpServers"] = std::move(list);
  return McpDocument{json::write(doc), token};
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void add_unique(std::vector<fs::path>& dirs, const fs::path& p) {
  for (const auto& d : dirs)
    if (same_path(d, p)) return;
  dirs.push_back(p);
}

std::optional<ConfiguredMcpServer> stdio_server_command(const json::Value& v, const VarLookup& lookup) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  if (const auto* type = o.if_contains("type"); type != nullptr && type->is_string() && type->get_string() != "stdio")
    return std::nullopt;
  if (o.size() > 1 && o.contains("url")) return std::nullopt;
  const auto* command = o.if_contains("command");
  if (command == nullptr || !command->is_string()) return std::nullopt;
  ConfiguredMcpServer out;
  out.command = expand_vars(std::string_view(command->get_string()), lookup);
  if (const auto* args = o.if_contains("args"); args != nullptr && args->is_array()) {
    for (const auto& a : args->get_array())
      if (a.is_string()) out.args.push_back(expand_vars(std::string_view(a.get_string()), lookup));
  }
  return out;
}

void add_servers(std::vector<ConfiguredMcpServer>& out, const json::Value* servers, const VarLookup& lookup) {
  if (servers == nullptr || !servers->is_object()) return;
  for (const auto& kv : servers->get_object()) {
    auto s = stdio_server_command(kv.value(), lookup);
    if (!s) continue;
    if (out.size() >= kMaxServers) return;
    out.push_back(std::move(*s));
  }
}

using json::member;

// Servers of a file: its "mcpServers" when present, else the whole object.
void add_file_servers(std::vector<ConfiguredMcpServer>& out, const json::Value& file, const VarLookup& lookup) {
  const json::Value* servers = member(file, "mcpServers");
  add_servers(out, servers != nullptr ? servers : &file, lookup);
}

std::string path_text(const fs::path& p) { return base::from_utf8_lossy(p.native()); }

}  // namespace

bool carries_token(const proto::McpServer& server) {
  return server.http.has_value() || server.env.contains("MIRRAVEL_LIGHT_MCP_TOKEN");
}

std::optional<McpDocument> mcp_config_document(const std::optional<proto::McpServer>& mcp,
                                               const std::vector<proto::McpServer>& extra) {
  std::vector<const proto::McpServer*> servers;
  for (const auto& s : extra) servers.push_back(&s);
  if (mcp) servers.push_back(&*mcp);
  return document_of(servers);
}

McpFallback mcp_config_fallback(const std::optional<proto::McpServer>& mcp,
                                const std::vector<proto::McpServer>& extra) {
  std::vector<proto::McpServer> all = extra;
  if (mcp) all.push_back(*mcp);
  const std::vector<proto::McpServer> kept = harness::claude::servers_without_token(all);
  std::vector<const proto::McpServer*> servers;
  for (const auto& s : kept) servers.push_back(&s);
  return McpFallback{document_of(servers), all.size() - kept.size()};
}

std::expected<PrivateMcpFile, harness::IoError> write_private_mcp_config(std::string_view document) {
  auto dir = harness::scratch::ScratchDir::create("claude-mcp");
  if (!dir) return std::unexpected(std::move(dir.error()));
  fs::path path = dir->path() / "mcp.json";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(harness::IoError{std::error_code(errno, std::generic_category()), {}});
  size_t done = 0;
  while (done < document.size()) {
    ssize_t n = ::write(fd, document.data() + done, document.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(harness::IoError{std::error_code(err, std::generic_category()), {}});
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return PrivateMcpFile{std::move(*dir), std::move(path)};
}

std::string expand_vars(std::string_view text, const VarLookup& lookup) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("${", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    std::string_view inner = text.substr(open + 2, close - open - 2);
    size_t sep = inner.find(":-");
    std::string_view name = inner.substr(0, sep);
    if (auto v = lookup(name)) {
      out.append(*v);
    } else if (sep != std::string_view::npos) {
      out.append(inner.substr(sep + 2));
    }
    i = close + 1;
  }
  return out;
}

std::optional<json::Value> read_config_json(const fs::path& path, uint64_t limit) {
  auto text = harness::bounded_file::read(path.string(), limit);
  if (!text) {
    if (!text.error().is_not_found()) {
      mcp_config_log()->debug(log::event("MCP config not read", {{"path", path.string()}, {"error", text.error().message()}}));
    }
    return std::nullopt;
  }
  auto value = json::parse_value(*text);
  if (!value) {
    mcp_config_log()->debug(log::event("MCP config unreadable", {{"path", path.string()}, {"error", value.error().text()}}));
    return std::nullopt;
  }
  return std::move(*value);
}

std::vector<ConfiguredMcpServer> configured_mcp_servers(const std::map<std::string, std::string>& env,
                                                        const fs::path& dir, const fs::path& managed_dir) {
  VarLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    if (auto it = env.find(std::string(name)); it != env.end()) {
      if (it->second.empty()) return std::nullopt;
      return it->second;
    }
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0' || !base::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  fs::path home;
  if (auto h = lookup("HOME")) {
    home = *h;
  } else if (auto h2 = agentproc::home_dir()) {
    home = *h2;
  } else {
    home = agentproc::home_or_current_dir();
  }
  auto config_var = lookup("CLAUDE_CONFIG_DIR");
  fs::path user_file = config_var ? fs::path(*config_var) / ".claude.json" : home / ".claude.json";
  fs::path config = config_var ? fs::path(*config_var) : home / ".claude";

  std::vector<fs::path> projects;
  projects.push_back(dir);
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (!ec) add_unique(projects, canonical);
  for (fs::path p = dir;;) {
    if (fs::exists(fs::symlink_status(p / ".git", ec))) {
      add_unique(projects, p);
      break;
    }
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = parent;
  }

  std::vector<ConfiguredMcpServer> out;
  if (auto user = read_config_json(user_file, kUserFileLimit)) {
    add_servers(out, member(*user, "mcpServers"), lookup);
    if (const auto* by_project = member(*user, "projects")) {
      for (const auto& d : projects) {
        if (const auto* entry = member(*by_project, path_text(d))) add_servers(out, member(*entry, "mcpServers"), lookup);
      }
    }
  }

  std::vector<json::Value> settings;
  auto add_settings = [&](const fs::path& p) {
    if (auto v = read_config_json(p, kFileLimit)) settings.push_back(std::move(*v));
  };
  add_settings(config / "settings.json");
  for (auto it = projects.rbegin(); it != projects.rend(); ++it) {
    add_settings(*it / ".claude" / "settings.json");
    add_settings(*it / ".claude" / "settings.local.json");
  }
  add_settings(managed_dir / "managed-settings.json");

  std::vector<std::string> disabled;
  std::map<std::string, bool> enabled;
  for (const auto& s : settings) {
    if (const auto* names = member(s, "disabledMcpjsonServers"); names != nullptr && names->is_array()) {
      for (const auto& n : names->get_array())
        if (n.is_string()) disabled.emplace_back(n.get_string());
    }
    if (const auto* plugins = member(s, "enabledPlugins"); plugins != nullptr && plugins->is_object()) {
      for (const auto& kv : plugins->get_object())
        if (kv.value().is_bool()) enabled[std::string(kv.key())] = kv.value().get_bool();
    }
  }

  for (const auto& d : projects) {
    auto file = read_config_json(d / ".mcp.json", kFileLimit);
    if (!file) continue;
    const auto* servers = member(*file, "mcpServers");
    if (servers == nullptr || !servers->is_object()) continue;
    json::Object kept;
    for (const auto& kv : servers->get_object()) {
      if (std::find(disabled.begin(), disabled.end(), std::string_view(kv.key())) != disabled.end()) continue;
      kept[kv.key()] = kv.value();
    }
    json::Value copy(std::move(kept));
    add_servers(out, &copy, lookup);
  }

  if (!enabled.empty()) {
    auto installed = read_config_json(config / "plugins" / "installed_plugins.json", kFileLimit);
    const json::Value* plugins = installed ? member(*installed, "plugins") : nullptr;
    if (plugins != nullptr && plugins->is_object()) {
      for (const auto& kv : plugins->get_object()) {
        auto on = enabled.find(std::string(kv.key()));
        if (on == enabled.end() || !on->second || !kv.value().is_array()) continue;
        for (const auto& record : kv.value().get_array()) {
          if (!record.is_object()) continue;
          if (const auto* project = member(record, "projectPath"); project != nullptr && project->is_string()) {
            fs::path p(std::string(project->get_string()));
            bool matches = false;
            for (const auto& d : projects) matches = matches || same_path(d, p);
            if (!matches) continue;
          }
          const auto* install = member(record, "installPath");
          if (install == nullptr || !install->is_string()) continue;
          fs::path root(std::string(install->get_string()));
          std::string root_text = path_text(root);
          VarLookup plugin_lookup = [&](std::string_view name) -> std::optional<std::string> {
            if (name == "CLAUDE_PLUGIN_ROOT") return root_text;
            return lookup(name);
          };
          if (auto file = read_config_json(root / ".mcp.json", kFileLimit)) add_file_servers(out, *file, plugin_lookup);
          auto manifest = read_config_json(root / ".claude-plugin" / "plugin.json", kFileLimit);
          const json::Value* listed = manifest ? member(*manifest, "mcpServers") : nullptr;
          if (listed == nullptr) continue;
          std::vector<const json::Value*> elements;
          if (listed->is_array()) {
            for (const auto& e : listed->get_array()) elements.push_back(&e);
          } else {
            elements.push_back(listed);
          }
          for (const auto* e : elements) {
            if (e->is_string()) {
              fs::path named(std::string(e->get_string()));
              if (auto file = read_config_json(named.is_absolute() ? named : root / named, kFileLimit)) {
                add_file_servers(out, *file, plugin_lookup);
              }
            } else {
              add_servers(out, e, plugin_lookup);
            }
          }
        }
      }
    }
  }

  if (auto managed = read_config_json(managed_dir / "managed-mcp.json", kFileLimit)) {
    add_servers(out, member(*managed, "mcpServers"), lookup);
  }

  std::vector<ConfiguredMcpServer> unique;
  for (auto& s : out) {
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(std::move(s));
  }
  return unique;
}

}  // namespace quarn::claude
