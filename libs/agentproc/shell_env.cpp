#include "agentproc/shell_env.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "agentproc/internal/blocking_child.h"
#include "base/log/logger.h"
#include "base/utf8.h"

namespace quarn::agentproc::shell_env {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using internal::OutputPipe;

namespace {

constexpr std::string_view kAllowList[] = {"LANG",          "LC_ALL",        "LC_CTYPE",
                                           "__MISE_DIFF",   "SSL_CERT_DIR",  "SSL_CERT_FILE",
                                           "SSH_AUTH_SOCK", "REQUESTS_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"};

const auto& shell_env_log() {
  static const auto logger = log::logger("quarn::agentproc::shell_env");
  return logger;
}

std::string file_name(const std::string& path) { return base::from_utf8_lossy(fs::path(path).filename().string()); }

bool executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> account_shell_of_user() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_shell) {
    return std::nullopt;
  }
  return std::string(pw.pw_shell);
}

// One shell run: the output up to the END marker, or nothing.
std::optional<LoginEnv> attempt(const CaptureSettings& s, const std::string& shell,
                                const std::vector<std::string>& args, const std::string& script,
                                std::chrono::milliseconds limit) {
  internal::BlockingSpawn how{.program = shell,
                               .args = args,
                               .env_set = {{"MIRRAVEL_LIGHT_RESOLVING_ENVIRONMENT", "1"}, {"TERM", "dumb"}},
                               .pipe_stdout = true,
                               .pipe_stderr = false,
                               .detach = internal::BlockingSpawn::Detach::new_session};
  how.args.push_back(script);
  auto child = internal::spawn_blocking(how);
  if (!child) return std::nullopt;
  const int pid = child->pid;
  OutputPipe out(std::move(child->out), s.output_cap, s.chunk);
  const auto deadline = steady_clock::now() + limit;
  std::size_t searched_to = 0;
  bool exited = false;
  steady_clock::time_point exit_time{};
  for (;;) {
    const std::string& buf = out.data();
    const std::size_t from = searched_to > kEndMarker.size() ? searched_to - kEndMarker.size() : 0;
    searched_to = buf.size();
    if (buf.find(kEndMarker, from) != std::string::npos) {
      // Jobs of the start-up files may keep the shell alive; the marker is enough.
      if (!exited) {
        ::kill(pid, SIGKILL);
        internal::reap(pid);
      }
      break;
    }
    if (!exited) {
      const auto w = internal::try_wait(pid, nullptr);
      if (w == internal::WaitResult::running && steady_clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        internal::reap(pid);
        break;
      }
      if (w == internal::WaitResult::failed) {
        ::kill(pid, SIGKILL);
        internal::reap(pid);
        break;
      }
      if (w == internal::WaitResult::exited) {
        exited = true;
        exit_time = steady_clock::now();
      }
    }
    // After the exit, the pipe gets a short while to drain (no longer once it closed).
    if (exited && (!out.open() || steady_clock::now() - exit_time >= s.drain)) break;
    internal::pump({&out}, s.poll);
  }
  return parse_capture(out.data());
}

std::optional<LoginEnv> ask_launcher(const CaptureSettings& s) {
  if (!s.launcher) return std::nullopt;
  auto child = internal::spawn_blocking({.program = *s.launcher,
                                         .args = {"getenv", "PATH"},
                                         .env_set = {},
                                         .pipe_stdout = true,
                                         .pipe_stderr = false,
                                         .detach = internal::BlockingSpawn::Detach::none});
  if (!child) return std::nullopt;
  OutputPipe out(std::move(child->out));
  const auto deadline = steady_clock::now() + s.launcher_limit;
  for (;;) {
    const auto w = internal::try_wait(child->pid, nullptr);
    if (w == internal::WaitResult::exited) break;
    if (w == internal::WaitResult::failed) return std::nullopt;
    if (steady_clock::now() >= deadline) {
      ::kill(child->pid, SIGKILL);
      internal::reap(child->pid);
      return std::nullopt;
    }
    internal::pump({&out}, s.launcher_poll);
  }
  // Read to the end; a writer it left behind can't hold this past the limit.
  while (out.open() && steady_clock::now() < deadline) internal::pump({&out}, s.launcher_poll);
  if (out.open()) return std::nullopt;
  std::string_view text = out.data();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return LoginEnv{{}, std::string(text)};
}

}  // namespace

CaptureSettings default_settings() {
  CaptureSettings s;
  s.env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.account_shell = account_shell_of_user;
  return s;
}

std::vector<std::vector<std::string>> argument_variants(std::string_view name) {
  if (name == "fish") return {{"-l", "-c"}, {"-c"}};
  if (name == "csh" || name == "tcsh") return {{"-c"}};
  return {{"-l", "-i", "-c"}, {"-l", "-c"}};
}

std::string capture_script(std::string_view name) {
  std::string s;
  if (name == "nu") {
    s = "print '";
    s += kBeginMarker;
    s += "'; ^env; print '";
    s += kEndMarker;
    s += "'";
  } else {
    s = "echo ";
    s += kBeginMarker;
    s += "; env; echo ";
    s += kEndMarker;
  }
  return s;
}

std::optional<LoginEnv> parse_capture(std::string_view output) {
  if (output.size() < kBeginMarker.size()) return std::nullopt;
  const std::size_t begin = output.rfind(kBeginMarker);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t body = begin + kBeginMarker.size();
  const std::size_t end = output.find(kEndMarker, body);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view text = output.substr(body, end - body);
  LoginEnv env;
  bool have_path = false;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && eq + 1 < line.size()) {
      std::string_view name = line.substr(0, eq);
      std::string_view value = line.substr(eq + 1);
      if (name == "PATH") {
        if (!have_path) {
          env.path = value;
          have_path = true;
        }
      } else if (std::find(std::begin(kAllowList), std::end(kAllowList), name) != std::end(kAllowList)) {
        const bool known =
            std::any_of(env.vars.begin(), env.vars.end(), [&](const auto& kv) { return kv.first == name; });
        if (!known) env.vars.emplace_back(std::string(name), std::string(value));
      }
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  if (!have_path) return std::nullopt;
  return env;
}

std::optional<LoginEnv> run_and_capture(const CaptureSettings& s) {
  auto var = [&](std::string_view name) { return s.env ? s.env(name) : std::nullopt; };
  if (auto skip = var(kSkipVariable); skip && !skip->empty()) return std::nullopt;
  const auto deadline = steady_clock::now() + s.overall;

  std::vector<std::string> candidates;
  if (auto sh = var("SHELL"); sh && !sh->empty()) candidates.push_back(*sh);
  if (s.account_shell) {
    if (auto sh = s.account_shell(); sh && !sh->empty()) candidates.push_back(*sh);
  }
  candidates.insert(candidates.end(), s.fallback_shells.begin(), s.fallback_shells.end());
  std::vector<std::string> shells;
  for (auto& c : candidates) {
    const std::string name = file_name(c);
    if (name == "false" || name == "nologin") continue;
    if (!executable_file(c)) continue;
    if (std::find(shells.begin(), shells.end(), c) != shells.end()) continue;
    shells.push_back(std::move(c));
  }

  for (const auto& shell : shells) {
    if (steady_clock::now() >= deadline) break;
    const std::string name = file_name(shell);
    const std::string script = capture_script(name);
    for (const auto& args : argument_variants(name)) {
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (remaining <= std::chrono::milliseconds::zero()) continue;
      if (auto env = attempt(s, shell, args, script, std::min(remaining, s.attempt))) return env;
    }
    shell_env_log()->debug(log::event("login shell produced no environment", {{"shell", shell}}));
  }
  return ask_launcher(s);
}

const std::optional<LoginEnv>& login_env() {
  static const std::optional<LoginEnv> captured = run_and_capture(default_settings());
  return captured;
}

std::optional<std::string> login_path() {
  const auto& env = login_env();
  if (!env) return std::nullopt;
  return env->path;
}

void prewarm() {
  try {
    std::thread([] {
      internal::name_thread("mirravel-light-shell-env");
      (void)login_env();
    }).detach();
  } catch (const std::system_error&) {
    // The first reader computes the result itself.
  }
}

}  // namespace quarn::agentproc::shell_env
