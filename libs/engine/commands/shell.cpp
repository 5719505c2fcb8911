#include "engine/commands/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agentproc/registry.h"
#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"
#include "harness/child_env.h"

namespace quarn::engine::commands {
namespace {

namespace asio = boost::asio;

std::string lossy(const std::deque<char>& bytes) {
  return base::from_utf8_lossy(std::string(bytes.begin(), bytes.end()));
}

// The engine's variable names, for removal from a child's environment.
std::vector<std::string> engine_variables_with_prefix(std::string_view prefix) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string name = base::from_utf8_lossy(entry.substr(0, entry.find('=')));
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

asio::awaitable<void> pump(rt::Child::Pipe pipe, rt::Sender<std::string> tx) {
  std::string buf(kChunkBytes, '\0');
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    const bool sent = (co_await tx.send(buf.substr(0, n))).has_value();
    if (!sent) co_return;
  }
}

}  // namespace

std::string user_shell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr) {
    const std::string_view s(shell);
    if (base::is_valid_utf8(s) && !base::trim(s).empty()) return std::string(s);
  }
  std::error_code ec;
  if (!std::filesystem::exists("/bin/zsh", ec)) return "/bin/sh";
  return "/bin/zsh";
}

ShellKind shell_kind(std::string_view shell_path) {
  std::string_view name = shell_path.substr(shell_path.rfind('/') == std::string_view::npos ? 0 : shell_path.rfind('/') + 1);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  const std::string stem = base::to_ascii_lower(name);
  if (stem == "pwsh" || stem == "powershell") return ShellKind::powershell;
  for (std::string_view posix : {"bash", "dash", "mksh", "zsh", "ksh", "ash", "sh"})
    if (stem == posix) return ShellKind::posix;
  if (stem == "cmd") return ShellKind::cmd;
  return ShellKind::other;
}

std::string script(ShellKind kind, std::string_view command, bool capture_folder) {
  const std::string var(kFolderFileVar);
  if (kind == ShellKind::posix && capture_folder) {
    return "trap '__mirravel_light_status=$?; pwd -P >| \"$" + var +
           "\" 2>/dev/null; exit $__mirravel_light_status' EXIT\n" + std::string(command) + "\n";
  }
  if (kind != ShellKind::powershell) return std::string(command);
  std::string s = "$ProgressPreference = 'SilentlyContinue'\n"
                  "try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch {}\n"
                  "$OutputEncoding = [System.Text.Encoding]::UTF8\n";
  s += command;
  s += "\n$__mirravelLightOk = $?\n$__mirravelLightCode = $global:LASTEXITCODE\n";
  if (capture_folder) {
    s += "try { [System.IO.File]::WriteAllText($env:" + var + ", (Get-Location).ProviderPath) } catch {}\n";
  }
  s += "if (-not $__mirravelLightOk) { if ($__mirravelLightCode) { exit $__mirravelLightCode }; exit 1 }\nexit 0\n";
  return s;
}

std::expected<agentproc::owned::Child, std::string> spawn(const rt::Handle& handle, const std::string& shell,
                                                          ShellKind kind, const std::string& folder,
                                                          const std::string& script,
                                                          const std::optional<std::string>& folder_file) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("No folder " + folder + " on this device");
  }
  rt::Command cmd{.program = shell};
  switch (kind) {
    case ShellKind::powershell: {
      std::u16string utf16 = base::to_utf16(script);
      std::string bytes;
      bytes.reserve(utf16.size() * 2);
      for (char16_t c : utf16) {
        bytes.push_back(static_cast<char>(c & 0xff));
        bytes.push_back(static_cast<char>(c >> 8));
      }
      std::string encoded = base::base64_encode(bytes);
      if (encoded.size() > kPowerShellMaxEncoded) {
        return std::unexpected("This command is too long for PowerShell's command line (" +
                               std::to_string(script.size()) + " characters): put it in a script file and run that");
      }
      cmd.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", std::move(encoded)};
      break;
    }
    case ShellKind::cmd:
      cmd.args = {"/D", "/S", "/C", script};
      break;
    case ShellKind::posix:
    case ShellKind::other:
      cmd.args = {"-c", script};
      break;
  }
  cmd.env_remove = engine_variables_with_prefix("MIRRAVEL_LIGHT_");
  if (folder_file) harness::set_env(cmd, kFolderFileVar, *folder_file);
  cmd.cwd = folder;
  cmd.stdin_mode = rt::Stdio::null;
  cmd.stdout_mode = rt::Stdio::pipe;
  cmd.stderr_mode = rt::Stdio::pipe;
  harness::set_env(cmd, "PAGER", "cat");
  harness::set_env(cmd, "GIT_PAGER", "cat");
  harness::set_env(cmd, "GIT_TERMINAL_PROMPT", "0");
  harness::apply_child_path(cmd);
  harness::apply_login_env(cmd);
  agentproc::owned::configure(cmd);
  auto started = agentproc::registry::spawn(handle, cmd);
  if (!started) return std::unexpected("Couldn't start " + shell + ": " + started.error().message());
  return agentproc::owned::Child(handle, std::move(*started));
}

std::vector<rt::AbortOnDrop> pumps(const rt::Handle& handle, rt::Child& child, rt::Sender<std::string> tx) {
  std::vector<rt::AbortOnDrop> tasks;
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  if (out) tasks.emplace_back(rt::spawn(handle, pump(std::move(*out), err ? tx : std::move(tx))).abort_handle());
  if (err) tasks.emplace_back(rt::spawn(handle, pump(std::move(*err), std::move(tx))).abort_handle());
  return tasks;
}

void Capped::push(std::string_view bytes) {
  if (head_.size() < kHead) {
    const std::size_t take = std::min(kHead - head_.size(), bytes.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.size() >= kLast) {
    omitted_ += bytes.size() + last_.size() - kLast;
    last_.clear();
    bytes = bytes.substr(bytes.size() - kLast);
  } else if (last_.size() + bytes.size() > kLast) {
    const std::size_t drop = last_.size() + bytes.size() - kLast;
    last_.erase(last_.begin(), last_.begin() + static_cast<std::ptrdiff_t>(drop));
    omitted_ += drop;
  }
  last_.insert(last_.end(), bytes.begin(), bytes.end());
}

std::pair<std::string, std::uint64_t> Capped::finish() && {
  std::string head = base::from_utf8_lossy(head_);
  std::string last = lossy(last_);
  if (omitted_ == 0) return {head + last, 0};
  return {head + "\n\u2026 " + std::to_string(omitted_) + " bytes of output left out \u2026\n" + last, omitted_};
}

}  // namespace quarn::engine::commands
