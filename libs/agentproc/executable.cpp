#include "agentproc/executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "agentproc/shell_env.h"
#include "agentproc/version.h"

namespace quarn::agentproc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSystemDirs[] = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin", "/snap/bin", "/usr/games",
    "/usr/local/games", "/System/Cryptexes/App/usr/bin", "/Library/Apple/usr/bin"};
constexpr std::string_view kCryptexPrefix = "/var/run/com.apple.security.cryptexd";

std::vector<std::string_view> split_colon(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t c = s.find(':', start);
    out.push_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool under_cryptex(std::string_view entry) {
  const std::string key = path_key(entry);
  return key == kCryptexPrefix || (key.starts_with(kCryptexPrefix) && key[kCryptexPrefix.size()] == '/');
}

std::vector<std::string> search_list(std::string_view name, const std::vector<std::string>& extra,
                                     const std::optional<std::string>& engine_path,
                                     const std::optional<std::string>& login_path, const std::optional<std::string>& home,
                                     const std::optional<std::string>& fnm_dir) {
  auto candidates_of = [&](const std::optional<std::string>& path, std::vector<std::string>& out) {
    if (!path) return;
    for (std::string_view entry : split_colon(*path)) {
      if (!entry.empty()) out.push_back(join(entry, name));
    }
  };
  std::vector<std::string> out;
  if (is_default_system_path(engine_path)) {
    candidates_of(login_path, out);
    candidates_of(engine_path, out);
  } else {
    candidates_of(engine_path, out);
    candidates_of(login_path, out);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  for (const auto& dir : node_manager_dirs(home, fnm_dir)) out.push_back(join(dir, name));
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

LookupContext LookupContext::from_process() {
  LookupContext ctx;
  ctx.engine_path = env_var("PATH");
  ctx.login_path = shell_env::login_path();
  ctx.home = home_dir();
  if (auto f = env_var("FNM_DIR"); f && !f->empty()) ctx.fnm_dir = f;
  return ctx;
}

std::string path_key(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out = absolute ? "/" : "";
  bool any = false;
  std::size_t k = 0, i = 0;
  for (;; ++k) {
    const std::size_t slash = path.find('/', i);
    const std::string_view part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // "." only counts as the very first component of a relative path.
    if (!part.empty() && (part != "." || k == 0)) {
      if (any) out += '/';
      out += part;
      any = true;
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

bool is_default_system_path(const std::optional<std::string>& path) {
  if (!path || path->empty()) return true;
  for (std::string_view entry : split_colon(*path)) {
    if (entry.empty()) continue;
    const std::string key = path_key(entry);
    const bool system = std::find(std::begin(kSystemDirs), std::end(kSystemDirs), key) != std::end(kSystemDirs);
    if (!system && !under_cryptex(entry)) return false;
  }
  return true;
}

std::vector<std::string> node_manager_dirs(const std::optional<std::string>& home,
                                           const std::optional<std::string>& fnm_dir) {
  std::vector<std::string> out;
  if (fnm_dir && !fnm_dir->empty()) out.push_back(join(*fnm_dir, "aliases/default/bin"));
  if (!home || home->empty()) return out;
  const std::string& h = *home;
  for (const char* root : {".local/share/fnm", "Library/Application Support/fnm", ".fnm"}) {
    out.push_back(join(join(h, root), "aliases/default/bin"));
  }
  out.push_back(join(h, ".volta/bin"));
  out.push_back(join(h, ".bun/bin"));
  out.push_back(join(h, "Library/pnpm"));
  out.push_back(join(h, ".local/share/pnpm"));
  std::vector<std::string> nvm;
  std::error_code ec;
  fs::directory_iterator it(join(h, ".nvm/versions/node"), ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      nvm.push_back(join(it->path().string(), "bin"));
    }
  }
  std::sort(nvm.begin(), nvm.end());
  out.insert(out.end(), nvm.rbegin(), nvm.rend());
  return out;
}

std::optional<std::string> find_on_paths(std::string_view name, const std::vector<std::string>& extra) {
  return find_on_paths(name, extra, LookupContext::from_process());
}

std::optional<std::string> find_on_paths(std::string_view name, const std::vector<std::string>& extra,
                                         const LookupContext& ctx) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto& c : search_list(name, extra, ctx.engine_path, ctx.login_path, ctx.home, ctx.fnm_dir)) {
    if (!is_executable_file(c)) continue;
    std::error_code ec;
    fs::path real = fs::canonical(c, ec);
    const std::string identity = ec ? c : real.string();
    if (seen.insert(identity).second) kept.push_back(std::move(c));
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return kept.front();
  auto version_of = [&](const std::string& path) {
    return ctx.versions ? ctx.versions->version(path) : binary_version(path);
  };
  std::size_t best = 0;
  std::optional<base::Version> best_version = version_of(kept[0]);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    auto v = version_of(kept[i]);
    if (!v) continue;
    if (!best_version || base::compare_precedence(*v, *best_version) > 0) {
      best = i;
      best_version = std::move(v);
    }
  }
  return kept[best];
}

std::optional<std::string> find_first_on_paths(std::string_view name, const std::vector<std::string>& extra,
                                               const std::optional<std::string>& login_path) {
  LookupContext ctx;
  ctx.engine_path = env_var("PATH");
  ctx.login_path = login_path;
  ctx.home = home_dir();
  if (auto f = env_var("FNM_DIR"); f && !f->empty()) ctx.fnm_dir = f;
  return find_first_on_paths(name, extra, ctx);
}

std::optional<std::string> find_first_on_paths(std::string_view name, const std::vector<std::string>& extra,
                                               const LookupContext& ctx) {
  for (auto& c : search_list(name, extra, ctx.engine_path, ctx.login_path, ctx.home, ctx.fnm_dir)) {
    if (is_regular_file(c)) return c;
  }
  return std::nullopt;
}

std::optional<std::string> home_dir() {
  auto h = env_var("HOME");
  if (!h || h->empty()) return std::nullopt;
  return h;
}

std::string home_or_current_dir() {
  if (auto h = home_dir()) return *h;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) return cwd.string();
  return ".";
}

std::expected<std::string, std::string> existing_file(std::string_view path) {
  std::string p(path);
  if (is_regular_file(p)) return p;
  return std::unexpected(p + " does not exist");
}

}  // namespace quarn::agentproc
