#include "adapters/codex/npm_repair.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaited calls are bound to a local first: g++ 12 may destroy the temporaries
// of a co_await expression twice.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "adapters/codex/codex_harness.h"
#include "agentproc/executable.h"
#include "base/text.h"
#include "base/utf8.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::codex::npm_repair {

namespace fs = std::filesystem;

namespace {

// Lossy UTF-8: invalid bytes become U+FFFD.
std::string lossy(std::string_view bytes) { return base::from_utf8_lossy(bytes); }

boost::asio::awaitable<std::string> read_all(rt::Child::Pipe pipe) {
  std::string text = co_await rt::read_to_end(pipe);
  co_return text;
}

boost::asio::awaitable<CommandOutput> capture(rt::Child child) {
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  std::optional<rt::JoinHandle<std::string>> err_reader;
  if (err) err_reader.emplace(rt::spawn(read_all(std::move(*err))));
  CommandOutput output;
  if (out) output.out = co_await rt::read_to_end(*out);
  if (err_reader) {
    auto joining = err_reader->join();
    auto joined = co_await std::move(joining);
    if (joined) output.err = std::move(*joined);
  }
  output.status = co_await child.wait_exit();
  co_return output;
}

// Runs the command within `limit`: its output, or the start error or the time-out.
struct RunFailure {
  bool timed_out = false;
  std::string text;
};
boost::asio::awaitable<std::expected<CommandOutput, RunFailure>> run_within(rt::Command cmd, std::chrono::seconds limit) {
  auto child = rt::Child::spawn(rt::Handle::current(), cmd);
  if (!child) co_return std::unexpected(RunFailure{false, child.error().message()});
  auto waiting = rt::timeout(rt::current_clock(), limit, capture(std::move(*child)));
  auto done = co_await std::move(waiting);
  if (!done) co_return std::unexpected(RunFailure{true, {}});
  co_return std::move(*done);
}

std::optional<std::string> version_in(const fs::path& package_json) {
  std::ifstream in(package_json);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto value = boost::json::parse(ss.str(), ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  const auto* name = o.if_contains("name");
  const auto* version = o.if_contains("version");
  if (!name || !name->is_string() || name->get_string() != kPackage) return std::nullopt;
  if (!version || !version->is_string() || version->get_string().empty()) return std::nullopt;
  const std::string_view v = version->get_string();
  const bool clean = std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '+';
  });
  if (!clean) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> first_on_paths(std::string_view name) {
  return agentproc::find_first_on_paths(name, {}, agentproc::LookupContext::from_process());
}

}  // namespace

rt::Command command(std::string_view program) {
  rt::Command cmd;
  cmd.program = std::string(program);
  cmd.stdin_mode = rt::Stdio::null;
  cmd.stdout_mode = rt::Stdio::pipe;
  cmd.stderr_mode = rt::Stdio::pipe;
  cmd.kill_on_drop = true;
  return cmd;
}

boost::asio::awaitable<VersionCheck> check_version(std::string codex) {
  rt::Command cmd = command(codex);
  cmd.args = {"--version"};
  auto running = run_within(std::move(cmd), kCheckLimit);
  auto ran = co_await std::move(running);
  if (!ran) {
    if (ran.error().timed_out) co_return VersionCheck{VersionCheck::Kind::kFailed, "`codex --version` timed out"};
    co_return VersionCheck{VersionCheck::Kind::kFailed, std::move(ran.error().text)};
  }
  if (ran->status.success()) co_return VersionCheck{};
  const std::string err = lossy(ran->err);
  if (err.find("Missing optional dependency") != std::string::npos)
    co_return VersionCheck{VersionCheck::Kind::kMissingNative, {}};
  co_return VersionCheck{VersionCheck::Kind::kFailed, tail(err)};
}

boost::asio::awaitable<std::expected<CommandOutput, std::string>> run_npm(std::string program,
                                                                         std::vector<std::string> args) {
  rt::Command cmd = command(program);
  cmd.args = std::move(args);
  auto running = run_within(std::move(cmd), kNpmLimit);
  auto ran = co_await std::move(running);
  if (!ran) {
    if (ran.error().timed_out) co_return std::unexpected(program + " timed out");
    co_return std::unexpected(program + ": " + ran.error().text);
  }
  co_return std::move(*ran);
}

NpmLaunch npm_launch(const std::string& npm) {
  const fs::path path(npm);
  if (base::to_ascii_lower(path.extension().string()) != ".js") return NpmLaunch{npm, {}};
  fs::path root = path;
  for (int i = 0; i < 4; ++i) root = root.parent_path();
  std::error_code ec;
  const fs::path beside = root / "node";
  std::string node = "node";
  if (!root.empty() && fs::is_regular_file(beside, ec)) {
    node = beside.string();
  } else if (auto found = agentproc::find_on_paths("node", {})) {
    node = *found;
  }
  return NpmLaunch{node, {npm}};
}

std::optional<std::string> global_prefix(const std::string& codex) {
  std::error_code ec;
  const fs::path real = fs::canonical(codex, ec);
  if (ec) return std::nullopt;
  for (fs::path at = real; !at.empty(); at = at.parent_path()) {
    if (at.filename() == "node_modules") {
      const fs::path parent = at.parent_path();
      if (parent.empty() || parent == at) return std::nullopt;
      if (parent.filename() == "lib") {
        const fs::path above = parent.parent_path();
        if (above.empty()) return std::nullopt;
        return above.string();
      }
      return parent.string();
    }
    if (at == at.parent_path()) break;
  }
  const fs::path dir = real.parent_path();
  if (fs::is_directory(dir / "node_modules" / "@openai" / "codex", ec)) return dir.string();
  return std::nullopt;
}

std::optional<std::string> installed_version(const std::string& codex) {
  std::error_code ec;
  const fs::path real = fs::canonical(codex, ec);
  if (!ec) {
    if (auto v = version_in(real.parent_path().parent_path() / "package.json")) return v;
  }
  return version_in(fs::path(codex).parent_path() / "node_modules" / "@openai" / "codex" / "package.json");
}

bool permission_denied(const CommandOutput& output) {
  const std::string err = lossy(output.err);
  return err.find("EACCES") != std::string::npos || err.find("EPERM") != std::string::npos ||
         err.find("permission denied") != std::string::npos;
}

std::string tail(std::string_view text) {
  const std::string trimmed(base::trim(text));
  // Count characters, not bytes: step back over UTF-8 continuation bytes.
  std::size_t chars = 0;
  std::size_t at = trimmed.size();
  while (at > 0 && chars < kTailChars) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(trimmed[at]) & 0xC0) == 0x80) --at;
    ++chars;
  }
  return trimmed.substr(at);
}

std::vector<std::string> install_args(const std::optional<std::string>& prefix, const std::string& target) {
  std::vector<std::string> args = {"install", "-g"};
  if (prefix) {
    args.emplace_back("--prefix");
    args.push_back(*prefix);
  }
  for (const char* a : {"--include=optional", "--no-audit", "--no-fund"}) args.emplace_back(a);
  args.push_back(target);
  return args;
}

boost::asio::awaitable<Outcome> repair_with(std::optional<std::string> codex, std::optional<std::string> npm) {
  using Kind = Outcome::Kind;
  if (!codex || !npm) co_return Outcome{};
  auto checking = check_version(*codex);
  const VersionCheck first = co_await std::move(checking);
  if (first.kind != VersionCheck::Kind::kMissingNative) co_return Outcome{};

  const std::string version = installed_version(*codex).value_or("latest");
  const std::string target = std::string(kPackage) + "@" + version;
  const auto args = install_args(global_prefix(*codex), target);
  const NpmLaunch launch = npm_launch(*npm);
  std::vector<std::string> npm_args = launch.leading;
  npm_args.insert(npm_args.end(), args.begin(), args.end());
  auto running = run_npm(launch.program, npm_args);
  auto ran = co_await std::move(running);
  if (!ran) co_return Outcome{Kind::kFailed, std::move(ran.error())};
  // A refusal (EACCES included) ends here with npm's own words: no retry as root.
  if (!ran->status.success()) co_return Outcome{Kind::kFailed, "reinstalling " + target + " failed: " + tail(lossy(ran->err))};

  auto rechecking = check_version(*codex);
  const VersionCheck second = co_await std::move(rechecking);
  switch (second.kind) {
    case VersionCheck::Kind::kHealthy: co_return Outcome{Kind::kRepaired, version};
    case VersionCheck::Kind::kMissingNative: co_return Outcome{Kind::kFailed, target + " still has no native binary"};
    case VersionCheck::Kind::kFailed: co_return Outcome{Kind::kFailed, "Codex still can't start: " + second.text};
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> repair_codex_install() {
  auto codex = resolve_codex_executable();
  auto npm = first_on_paths("npm");
  auto repairing = repair_with(std::move(codex), std::move(npm));
  auto outcome = co_await std::move(repairing);
  co_return outcome;
}

}  // namespace quarn::codex::npm_repair
