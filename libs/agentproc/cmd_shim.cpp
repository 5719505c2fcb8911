#include "agentproc/cmd_shim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "agentproc/internal/blocking_child.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace quarn::agentproc {

namespace cmd_shim {

namespace {

constexpr std::string_view kBoilerplate[] = {
    ")",
    ":start",
    "exit /b",
    "echo off",
    "setlocal",
    "endlocal",
    ") else (",
    ":find_dp0",
    "goto start",
    "set dp0=%~dp0",
    "call :find_dp0",
    "set \"_prog=node\"",
    "exit /b %errorlevel%",
    "set \"_prog=%dp0%\\node.exe\"",
    "if exist \"%dp0%\\node.exe\" (",
    "if exist \"%~dp0\\node.exe\" (",
    "set pathext=%pathext:;.js;=;%",
};
constexpr std::string_view kTitlePrefix = "endlocal & goto #_undefined_# 2>nul || title %comspec% & ";
constexpr std::string_view kNodeForms[] = {"\"%_prog%\"", "\"%dp0%\\node.exe\"", "\"%~dp0\\node.exe\"", "node"};

// Whether the character starting at `pos` is white space; its byte length in `len`.
bool white_at(std::string_view s, std::size_t pos, std::size_t& len) {
  std::size_t p = pos;
  const char32_t c = base::decode_utf8(s, p);
  len = p - pos;
  return base::is_white_space(c);
}

std::optional<ShimTarget> parse_command(std::string_view line) {
  std::string_view kept = line;
  if (base::starts_with_ignore_ascii_case(line, kTitlePrefix)) kept = line.substr(kTitlePrefix.size());
  kept = base::trim_end(kept);
  if (kept.size() < 2 || !kept.ends_with("%*")) return std::nullopt;
  kept.remove_suffix(2);
  kept = base::trim_end(kept);
  if (kept.empty() || kept.back() != '"') return std::nullopt;
  const std::size_t close = kept.size() - 1;
  if (close == 0) return std::nullopt;
  const std::size_t open = kept.rfind('"', close - 1);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view quoted = kept.substr(open + 1, close - open - 1);
  std::string_view command = base::trim(kept.substr(0, open));
  if (!base::starts_with_ignore_ascii_case(quoted, "%dp0%\\") &&
      !base::starts_with_ignore_ascii_case(quoted, "%~dp0\\")) {
    return std::nullopt;
  }
  std::string_view target = quoted.substr(6);
  if (target.empty() || !is_cmd_safe(target)) return std::nullopt;
  if (command.empty()) {
    const std::size_t dot = target.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view ext = target.substr(dot + 1);
    if (!base::equals_ignore_ascii_case(ext, "exe") && !base::equals_ignore_ascii_case(ext, "com")) {
      return std::nullopt;
    }
    return Executable{std::string(target)};
  }
  for (std::string_view form : kNodeForms) {
    if (!base::starts_with_ignore_ascii_case(command, form)) continue;
    std::string_view rest = command.substr(form.size());
    std::size_t len = 0;
    if (!rest.empty() && !white_at(rest, 0, len)) continue;
    Script script{std::string(target), {}};
    for (std::string_view arg : base::split_white_space(rest)) {
      if (!is_cmd_safe(arg)) return std::nullopt;
      script.arguments.emplace_back(arg);
    }
    return script;
  }
  return std::nullopt;
}

}  // namespace

bool is_cmd_safe(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::decode_utf8(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    switch (c) {
      case '!': case '"': case '%': case '&': case '(': case ')': case '<': case '>': case '^': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::optional<ShimTarget> parse(std::string_view text) {
  std::optional<ShimTarget> found;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim(line);
    if (line.starts_with('@')) line = base::trim_start(line.substr(1));
    if (!line.empty()) {
      const std::string lower = base::to_ascii_lower(line);
      if (std::find(std::begin(kBoilerplate), std::end(kBoilerplate), lower) == std::end(kBoilerplate)) {
        auto target = parse_command(line);
        if (!target) return std::nullopt;
        if (found && !(*found == *target)) return std::nullopt;
        found = std::move(target);
      }
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return found;
}

}  // namespace cmd_shim

std::optional<std::string> npm_shim_target(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!base::equals_ignore_ascii_case(ext, "cmd") && !base::equals_ignore_ascii_case(ext, "bat")) return std::nullopt;

  internal::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > cmd_shim::kMaxShimBytes) return std::nullopt;
  std::string text;
  char buf[4096];
  while (text.size() <= cmd_shim::kMaxShimBytes) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > cmd_shim::kMaxShimBytes) text.resize(cmd_shim::kMaxShimBytes);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto target = cmd_shim::parse(text);
  if (!target) return std::nullopt;
  const std::string& rel = std::holds_alternative<cmd_shim::Executable>(*target)
                               ? std::get<cmd_shim::Executable>(*target).path
                               : std::get<cmd_shim::Script>(*target).script;
  fs::path out = fs::path(path).parent_path();
  std::size_t i = 0;
  while (i <= rel.size()) {
    const std::size_t sep = rel.find_first_of("\\/", i);
    const std::string piece = rel.substr(i, sep == std::string::npos ? std::string::npos : sep - i);
    if (!piece.empty()) out /= piece;
    if (sep == std::string::npos) break;
    i = sep + 1;
  }
  return out.string();
}

}  // namespace quarn::agentproc
