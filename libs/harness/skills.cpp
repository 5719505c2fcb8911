#include "harness/skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "agentproc/executable.h"
#include "base/json/parse.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "base/utf8.h"
#include "rt/mutex.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::harness::skills {

namespace {

namespace fs = std::filesystem;
using Kind = proto::HarnessId::Kind;

const auto& skills_log() {
  static const auto logger = log::logger("quarn_harness::skills");
  return logger;
}

void warn(std::string_view what, const fs::path& path, const std::string& error) {
  skills_log()->warn(log::event(what, {{"path", path.string()}, {"error", error}}));
}

std::mutex antigravity_mu;
std::function<std::optional<fs::path>()> antigravity_home;

struct Root {
  fs::path dir;
  std::string prefix;
};

std::vector<std::string_view> relative_folders(proto::HarnessId h) {
  switch (h.kind()) {
    case Kind::ClaudeCode: return {".agents/skills", ".claude/commands", ".claude/skills"};
    case Kind::Codex: return {".agents/skills", ".codex/skills"};
    case Kind::Cursor: return {".claude/skills", ".codex/skills", ".agents/skills", ".cursor/skills"};
    case Kind::Devin:
    case Kind::Hermes:
    case Kind::Registry: return {".agents/skills"};
    case Kind::Grok: return {".agents/skills", ".claude/skills", ".grok/skills"};
    case Kind::Fx: return {".agents/skills", ".claude/skills", ".fx/skills"};
    case Kind::Pi: return {".agents/skills", ".pi/skills"};
    case Kind::Opencode: return {".claude/skills", ".agents/skills", ".opencode/skills"};
    case Kind::Antigravity: return {".agents/skills", ".gemini/skills"};
    case Kind::Muse: return {".agents/skills", ".codex/skills", ".claude/skills"};
    case Kind::Mock: return {};
  }
  return {};
}

fs::path var_or(const EnvFn& env, const std::string& name, const fs::path& fallback) {
  auto v = env(name);
  return v ? fs::path(*v) : fallback;
}

bool at_or_below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Plugin folders listed in Claude Code's installed_plugins.json.
void plugin_roots(const fs::path& base, const std::optional<fs::path>& cwd, std::vector<Root>& roots) {
  const fs::path list = base / "plugins/installed_plugins.json";
  const int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 16u * 1024u * 1024u) break;
  }
  ::close(fd);
  auto parsed = json::parse_value(text);
  if (!parsed || !parsed->is_object()) return;
  auto pit = parsed->as_object().find("plugins");
  if (pit == parsed->as_object().end() || !pit->value().is_object()) return;
  for (const auto& [key, value] : pit->value().as_object()) {
    const std::string_view k(key);
    const std::string name(k.substr(0, k.find('@')));
    if (!value.is_array()) continue;
    for (const auto& install : value.as_array()) {
      if (!install.is_object()) continue;
      const auto& o = install.as_object();
      if (auto pp = o.find("projectPath"); pp != o.end() && pp->value().is_string()) {
        if (!cwd || !at_or_below(*cwd, fs::path(std::string(pp->value().as_string())))) continue;
      }
      if (auto ip = o.find("installPath"); ip != o.end() && ip->value().is_string()) {
        const fs::path p(std::string(ip->value().as_string()));
        roots.push_back({p / "skills", name + ":"});
        roots.push_back({p / "commands", name + ":"});
      }
    }
  }
}

// Project folders from the working folder up to the repository root, the
// home folder or the root, whichever comes first.
std::vector<fs::path> project_folders(const fs::path& cwd, const fs::path& home) {
  std::vector<fs::path> out;
  fs::path dir = cwd;
  for (;;) {
    out.push_back(dir);
    std::error_code ec;
    if (fs::exists(dir / ".git", ec)) break;
    if (std::ranges::equal(dir, home)) break;
    if (!dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return out;
}

// A plain YAML scalar that the core schema reads as something other than a text.
bool plain_non_string(const std::string& s) {
  static const std::set<std::string> kWords = {"~",    "null", "Null",  "NULL",  "true", "True", "TRUE",
                                               "false", "False", "FALSE", ".inf", ".Inf", ".INF", "-.inf",
                                               "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF", ".nan", ".NaN", ".NAN"};
  if (s.empty() || kWords.contains(s)) return true;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i >= s.size()) return false;
  if (s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0o") == 0) {
    return s.size() > i + 2 && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i) + 2, s.end(), ::isxdigit);
  }
  bool digits = false, dot = false, exp = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) ++i;
    } else {
      return false;
    }
  }
  return digits;
}

struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> user_invocable;
};

std::optional<std::string> yaml_text(const YAML::Node& n) {
  if (!n || !n.IsScalar()) return std::nullopt;
  const std::string v = n.Scalar();
  if (n.Tag() != "!" && plain_non_string(v)) return std::nullopt;
  return v;
}

std::optional<bool> yaml_bool(const YAML::Node& n) {
  if (!n || !n.IsScalar() || n.Tag() == "!") return std::nullopt;
  const std::string v = n.Scalar();
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

// Parses the front matter; none when the file is to be skipped.
std::optional<FrontMatter> front_matter(std::string_view text) {
  auto next_line = [&](std::size_t& pos) -> std::optional<std::string_view> {
    if (pos >= text.size()) return std::nullopt;
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  std::size_t pos = 0;
  auto first = next_line(pos);
  if (!first || base::trim(*first) != "---") return FrontMatter{};
  std::string block;
  bool closed = false;
  while (auto line = next_line(pos)) {
    if (base::trim(*line) == "---") {
      closed = true;
      break;
    }
    block.append(*line);
    block += '\n';
  }
  if (!closed) return std::nullopt;
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(block);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (docs.size() != 1) return std::nullopt;
  FrontMatter fm;
  const YAML::Node& doc = docs[0];
  if (!doc.IsMap()) return fm;
  try {
    fm.name = yaml_text(doc["name"]);
    fm.description = yaml_text(doc["description"]);
    fm.user_invocable = yaml_bool(doc["user-invocable"]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return fm;
}

// Reads a skill file: none (skipped) unless it is a regular UTF-8 file within the limit.
std::optional<std::string> read_skill(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    warn("skipping unreadable skill", path, std::generic_category().message(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    warn("skipping unreadable skill", path, std::generic_category().message(errno));
    return std::nullopt;
  }
  if (::fstat(fd, &st) != 0) {
    warn("skipping unreadable skill", path, std::generic_category().message(errno));
    ::close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text(kMaxSkillBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      warn("skipping unreadable skill", path, std::generic_category().message(errno));
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxSkillBytes) return std::nullopt;
  text.resize(got);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string stem_of(const fs::path& p) {
  // The file name without its last extension (".md" alone has none).
  return p.stem().string();
}

struct Scan {
  proto::HarnessId harness;
  std::size_t budget = kEntryBudget;
  bool exhausted = false;
  std::map<std::string, proto::Skill> found;
};

void add_file(Scan& scan, const Root& root, const fs::path& file, bool commands_root) {
  auto text = read_skill(file);
  if (!text) return;
  auto fm = front_matter(*text);
  if (!fm) return;
  std::string derived = file.filename() == "SKILL.md" ? file.parent_path().filename().string() : stem_of(file);
  if (!base::is_valid_utf8(derived)) derived.clear();
  std::string name = fm->name.value_or(derived);
  const std::string path_text = base::from_utf8_lossy(file.native());
  if (!proto::valid_invocation_name(name) || !proto::valid_skill_path(path_text)) return;
  if (commands_root) {
    fs::path rel = file.lexically_relative(root.dir);
    rel.replace_extension();
    name = base::from_utf8_lossy(rel.native());
    std::ranges::replace(name, '/', ':');
    std::ranges::replace(name, '\\', ':');
  }
  name = root.prefix + name;
  if (!proto::valid_invocation_name(name)) return;
  proto::Skill skill;
  skill.name = name;
  skill.path = path_text;
  skill.description = fm->description ? std::string(base::trim(*fm->description)) : std::string();
  skill.user_invocable = fm->user_invocable.value_or(true);
  scan.found.insert_or_assign(std::move(name), std::move(skill));
}

void scan_root(Scan& scan, const Root& root) {
  const bool commands_root = root.dir.filename() == "commands";
  const bool loose_at_top = scan.harness.kind() == Kind::Pi || scan.harness.kind() == Kind::Opencode;
  std::vector<std::pair<fs::path, std::size_t>> stack{{root.dir, 0}};
  std::set<fs::path> seen;
  while (!stack.empty()) {
    if (scan.budget == 0) {
      scan.exhausted = true;
      return;
    }
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > kMaxDepth) continue;
    std::error_code ec;
    fs::path real = fs::canonical(dir, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) warn("skipping inaccessible skill directory", dir, ec.message());
      continue;
    }
    if (!seen.insert(real).second) continue;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      warn("skipping unreadable skill directory", dir, ec.message());
      continue;
    }
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator() && scan.budget > 0; it.increment(ec)) {
      if (ec) {
        warn("skipping unreadable skill directory entry", dir, ec.message());
        break;
      }
      --scan.budget;
      entries.push_back(it->path());
    }
    if (ec && entries.empty()) continue;
    std::ranges::sort(entries, [](const fs::path& a, const fs::path& b) {
      return a.filename().native() < b.filename().native();
    });
    const bool loose = commands_root || (loose_at_top && depth == 0);
    for (const auto& entry : entries) {
      std::error_code sec;
      if (fs::is_directory(entry, sec)) {
        stack.emplace_back(entry, depth + 1);
        continue;
      }
      const std::string fname = entry.filename().string();
      if (fname == "SKILL.md" || (loose && entry.has_extension() && entry.extension() == ".md" &&
                                  entry.stem().string() != "")) {
        add_file(scan, root, entry, commands_root);
      }
    }
  }
}

}  // namespace

EnvFn process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

void set_antigravity_home(std::function<std::optional<fs::path>()> resolver) {
  std::lock_guard lock(antigravity_mu);
  antigravity_home = std::move(resolver);
}

std::expected<std::vector<proto::Skill>, HarnessError> discover_at(proto::HarnessId harness,
                                                                   const std::optional<fs::path>& cwd,
                                                                   const fs::path& home, const EnvFn& env) {
  std::vector<Root> roots;
  const auto rel = relative_folders(harness);
  for (auto r : rel) roots.push_back({home / r, {}});
  switch (harness.kind()) {
    case Kind::ClaudeCode: {
      const fs::path base = var_or(env, "CLAUDE_CONFIG_DIR", home / ".claude");
      roots.push_back({base / "commands", {}});
      roots.push_back({base / "skills", {}});
      plugin_roots(base, cwd, roots);
      break;
    }
    case Kind::Pi: roots.push_back({var_or(env, "PI_CODING_AGENT_DIR", home / ".pi/agent") / "skills", {}}); break;
    case Kind::Hermes: roots.push_back({var_or(env, "HERMES_HOME", home / ".hermes") / "skills", {}}); break;
    case Kind::Opencode:
      roots.push_back({var_or(env, "XDG_CONFIG_HOME", home / ".config") / "opencode/skills", {}});
      break;
    case Kind::Muse: roots.push_back({var_or(env, "XDG_CONFIG_HOME", home / ".config") / "muse/skills", {}}); break;
    case Kind::Antigravity: {
      std::optional<fs::path> ag;
      {
        std::lock_guard lock(antigravity_mu);
        if (antigravity_home) ag = antigravity_home();
      }
      if (ag) {
        roots.push_back({*ag / "config" / "skills", {}});
        roots.push_back({*ag / "antigravity-cli" / "skills", {}});
      }
      break;
    }
    default: break;
  }
  if (cwd && !rel.empty()) {
    auto folders = project_folders(*cwd, home);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      for (auto r : rel) roots.push_back({*it / r, {}});
    }
  }
  if (harness.kind() == Kind::Mock) roots.clear();

  Scan scan;
  scan.harness = harness;
  for (const auto& root : roots) {
    if (scan.exhausted) break;
    scan_root(scan, root);
  }
  std::vector<proto::Skill> out;
  out.reserve(scan.found.size());
  for (auto& [name, skill] : scan.found) out.push_back(std::move(skill));
  return out;
}

boost::asio::awaitable<std::expected<std::vector<proto::Skill>, HarnessError>> discover(proto::HarnessId harness,
                                                                                      fs::path cwd) {
  // The scan runs as its own task so that a failure of it (not of the
  // caller) comes back as an error instead of unwinding the caller.
  const rt::Handle handle = rt::Handle::current();
  const fs::path home(agentproc::home_or_current_dir());
  auto job = [harness, cwd = std::move(cwd), home] { return discover_at(harness, cwd, home); };
  auto task = rt::spawn(handle, rt::spawn_blocking(std::move(job)));
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(HarnessError::protocol(joined.error().message()));
  co_return std::move(*joined);
}

bool in_agents_skills(const fs::path& path) {
  for (fs::path p = path;; p = p.parent_path()) {
    if (p.filename() == "skills" && p.parent_path().filename() == ".agents") return true;
    if (!p.has_relative_path() || p.parent_path() == p) return false;
  }
}

void link_skill_commands(proto::HarnessId harness, std::vector<proto::Skill>& skills,
                         const std::vector<proto::SlashCommand>& commands) {
  const bool pi = harness.kind() == Kind::Pi;
  for (const auto& command : commands) {
    if (!proto::valid_skill_command_name(command.name)) continue;
    std::string_view skill_name = command.name;
    if (pi) {
      if (!skill_name.starts_with("skill:")) continue;
      skill_name.remove_prefix(6);
    }
    auto it = std::ranges::find_if(skills, [&](const proto::Skill& s) { return s.name == skill_name; });
    if (it != skills.end()) {
      if (!pi && in_agents_skills(fs::path(it->path))) continue;
      it->command = proto::SkillCommand{command.name, harness};
    } else if (pi && !skill_name.empty()) {
      proto::Skill s;
      s.command = proto::SkillCommand{command.name, harness};
      s.name = std::string(skill_name);
      s.path = "harness-skill:pi:" + std::string(skill_name);
      s.description = command.description;
      s.user_invocable = true;
      skills.push_back(std::move(s));
    }
  }
}

struct CommandCache::Entry {
  fs::path cwd;
  rt::Clock::TimePoint stored;
  std::vector<proto::SlashCommand> commands;
};

CommandCache::CommandCache() : mu_(std::make_unique<rt::AsyncMutex>()) {}
CommandCache::~CommandCache() = default;

boost::asio::awaitable<CommandsResult> CommandCache::cached_commands(fs::path cwd, CommandLoader loader) {
  rt::Clock& clock = rt::current_clock();
  const auto start = clock.now();
  rt::MutexGuard guard = co_await mu_->lock();
  if (entry_ && std::ranges::equal(entry_->cwd, cwd) && entry_->stored >= start) co_return entry_->commands;
  CommandsResult loaded = co_await loader();
  if (!loaded) co_return loaded;
  entry_ = std::make_unique<Entry>(Entry{cwd, clock.now(), *loaded});
  co_return loaded;
}

boost::asio::awaitable<std::expected<std::vector<proto::Skill>, HarnessError>> pi_skills(fs::path cwd,
                                                                                       CommandLoader commands_for) {
  auto found = co_await discover(Kind::Pi, cwd);
  if (!found) co_return found;
  auto commands = co_await commands_for();
  if (!commands) co_return std::unexpected(std::move(commands.error()));
  link_skill_commands(Kind::Pi, *found, *commands);
  co_return found;
}

boost::asio::awaitable<std::expected<std::vector<proto::Skill>, HarnessError>> acp_skills(
    proto::HarnessId agent, fs::path cwd, CommandCache& cache, CommandLoader command_discovery) {
  if (agent.kind() == Kind::Fx) co_return co_await discover(agent, std::move(cwd));
  auto discovery = rt::spawn(rt::Handle::current(), discover(agent, cwd));
  auto commands = co_await cache.cached_commands(cwd, std::move(command_discovery));
  auto joined = co_await discovery.join();
  if (!joined) co_return std::unexpected(HarnessError::protocol(joined.error().message()));
  auto found = std::move(*joined);
  if (!found) co_return found;
  if (!commands) co_return std::unexpected(std::move(commands.error()));
  link_skill_commands(agent, *found, *commands);
  co_return found;
}

void merge_opencode_commands(std::vector<proto::Skill>& skills, const json::Array& server_commands) {
  for (const auto& entry : server_commands) {
    if (!entry.is_object()) continue;
    const auto& o = entry.as_object();
    auto source = o.find("source");
    if (source == o.end() || !source->value().is_string() || source->value().as_string() != "skill") continue;
    auto name_it = o.find("name");
    if (name_it == o.end() || !name_it->value().is_string()) continue;
    const std::string name(name_it->value().as_string());
    if (!proto::valid_skill_command_name(name)) continue;
    const proto::SkillCommand link{name, Kind::Opencode};
    auto it = std::ranges::find_if(skills, [&](const proto::Skill& s) { return s.name == name; });
    if (it != skills.end()) {
      it->command = link;
      continue;
    }
    proto::Skill s;
    s.name = name;
    auto description = o.find("description");
    if (description != o.end() && description->value().is_string()) s.description = description->value().as_string();
    s.path = "opencode-skill:" + name;
    s.command = link;
    s.user_invocable = true;
    skills.push_back(std::move(s));
  }
}

boost::asio::awaitable<std::expected<std::vector<proto::Skill>, HarnessError>> opencode_skills(
    fs::path cwd, ServerCommandsLoader server_commands) {
  auto found = co_await discover(Kind::Opencode, cwd);
  if (!found) co_return found;
  if (!base::is_valid_utf8(cwd.native())) co_return std::unexpected(HarnessError::protocol("Project path is not UTF-8"));
  auto commands = co_await server_commands();
  if (!commands) co_return std::unexpected(std::move(commands.error()));
  merge_opencode_commands(*found, *commands);
  co_return found;
}

}  // namespace quarn::harness::skills
