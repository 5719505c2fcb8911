#include "proto/device_paths.h"

#include <algorithm>

namespace quarn::proto::device_paths {
namespace {

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "server\share..." with both names non-empty.
bool server_and_share(std::string_view s) {
  std::size_t sep = s.find('\\');
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view share = s.substr(sep + 1);
  std::size_t end = share.find('\\');
  return (end == std::string_view::npos ? share.size() : end) > 0;
}

bool drive_root(std::string_view s) { return s.size() >= 3 && is_drive_letter(s[0]) && s[1] == ':' && s[2] == '\\'; }

bool unc_word(std::string_view s) {
  return s.size() >= 4 && (s[0] == 'U' || s[0] == 'u') && (s[1] == 'N' || s[1] == 'n') &&
         (s[2] == 'C' || s[2] == 'c') && s[3] == '\\';
}

std::string backslashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

bool is_windows_path(std::string_view path) {
  std::string p = backslashed(path);
  std::string_view s = p;
  if (s.starts_with("\\\\?\\")) {
    std::string_view rest = s.substr(4);
    if (unc_word(rest)) return server_and_share(rest.substr(4));
    return drive_root(rest);
  }
  if (drive_root(s)) return true;
  if (s.starts_with("\\\\")) return server_and_share(s.substr(2));
  return false;
}

std::string child_folder(std::string_view parent, std::string_view child) {
  if (is_windows_path(parent)) {
    std::string p = backslashed(parent);
    while (!p.empty() && p.back() == '\\') p.pop_back();
    return p + "\\" + backslashed(child);
  }
  std::string out(parent);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(child);
  return out;
}

std::optional<std::string> expand_home(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.starts_with("~/")) return child_folder(home, path.substr(2));
  if (path.starts_with("~\\") && is_windows_path(home)) return child_folder(home, path.substr(2));
  return std::nullopt;
}

}  // namespace quarn::proto::device_paths
