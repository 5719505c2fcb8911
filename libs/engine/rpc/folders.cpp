#include "engine/rpc/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "agentproc/executable.h"
#include "base/base64.h"
#include "base/text.h"
#include "proto/entities.h"
#include "proto/projectless.h"

namespace quarn::engine::rpc {
namespace {

namespace fs = std::filesystem;
using qrpc::RpcError;

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// `inner` is `outer` or lies inside it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

}  // namespace

std::expected<fs::path, std::string> session_home_dir() {
  if (auto home = agentproc::home_dir()) return fs::path(*home);
  // The account database, re-entrantly: requests run on many threads at once.
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr && *pw.pw_dir != '\0') {
    return fs::path(pw.pw_dir);
  }
  return std::unexpected(std::string("the home folder is unknown (HOME is unset)"));
}

std::expected<std::string, std::string> expand_tilde(std::string_view text, const fs::path& home) {
  if (text == "~") return home.string();
  if (text.starts_with("~/")) return (home / std::string(text.substr(2))).string();
  if (text.starts_with("~")) return std::unexpected("can't expand " + std::string(text) + ": only ~ and ~/ are known");
  return std::string(text);
}

std::expected<fs::path, RpcError> chat_folder(const EngineRpc& engine, std::string_view chat_id) {
  auto chats = engine.read_chats();
  if (!chats) return std::unexpected(RpcError::plain(chats.error().message()));
  auto chat = std::ranges::find_if(*chats, [&](const proto::Chat& c) { return c.id == chat_id; });
  if (chat == chats->end()) return std::unexpected(RpcError::bad_params("chat not found"));
  if (chat->device_id != engine.device_id()) return std::unexpected(RpcError::bad_params("chat belongs to another device"));
  auto home = session_home_dir();
  if (!home) return std::unexpected(RpcError::bad_params(home.error()));

  if (!chat->cwd || proto::projectless::is_home_cwd(*chat->cwd)) {
    return std::unexpected(RpcError::bad_params("the chat has no working folder of its own"));
  }
  std::string folder;
  if (proto::projectless::is_scratch_cwd(*chat->cwd)) {
    std::string_view cwd = *chat->cwd;
    std::string_view last = cwd.substr(cwd.rfind('/') == std::string_view::npos ? 0 : cwd.rfind('/') + 1);
    folder = (engine.scratch_dir() / std::string(base::trim(last))).string();
  } else {
    auto expanded = expand_tilde(*chat->cwd, *home);
    if (!expanded) return std::unexpected(RpcError::bad_params(expanded.error()));
    folder = std::move(*expanded);
  }
  if (!folder.starts_with('/')) return std::unexpected(RpcError::bad_params("the chat's folder is not an absolute path"));

  auto real = resolved(folder);
  if (!real) return std::unexpected(RpcError::bad_params("the chat's folder doesn't exist"));
  auto real_home = resolved(*home);
  if (!real_home) return std::unexpected(RpcError::bad_params("this host's home folder is unknown"));

  bool exposed = within(*real_home, *real) || real->parent_path() == *real;
  for (const fs::path& own : {engine.parts().data_dir, engine.parts().uploads_root, engine.scratch_dir()}) {
    if (exposed || own.empty()) continue;
    if (auto c = resolved(own); c && within(*c, *real)) exposed = true;
  }
  if (exposed) {
    return std::unexpected(RpcError::bad_params("the chat works in the home folder, above it, or around Mirravel's data"));
  }
  return fs::path(folder);
}

fs::path command_folder(const std::optional<std::string>& first, const std::optional<std::string>& second,
                        const std::optional<std::string>& third, const fs::path& scratch, const CwdResolver& resolve) {
  std::string_view chosen = "~";
  for (const auto* c : {&first, &second, &third}) {
    if (!*c) continue;
    const std::string_view t = base::trim(**c);
    if (t.empty() || t == "~") continue;
    chosen = **c;
    break;
  }
  return resolve(chosen, scratch);
}

std::expected<DecodedAssets, RpcError> decode_visual_assets(const std::map<std::string, std::string, std::less<>>& assets) {
  if (assets.size() > kMaxVisualAssets) {
    return std::unexpected(RpcError::bad_params("a visual takes at most " + std::to_string(kMaxVisualAssets) + " assets"));
  }
  DecodedAssets out;
  std::set<std::string, std::less<>> seen;
  std::size_t total = 0;
  for (const auto& [name, content] : assets) {
    const bool plain = !name.empty() && base::count_chars(name) <= 64 && name.front() != '.' &&
                       std::ranges::all_of(name, [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_';
                       });
    if (!plain) return std::unexpected(RpcError::bad_params("asset name '" + name + "' must be a plain file name"));
    if (!seen.insert(base::to_ascii_lower(name)).second) {
      return std::unexpected(RpcError::bad_params("asset names must differ by more than case ('" + name + "')"));
    }
    auto bytes = base::base64_decode(content, base::Base64Alphabet::kStandard, base::Base64Padding::kRequired);
    if (!bytes) {
      return std::unexpected(RpcError::bad_params("asset '" + name + "' is not base64: " + bytes.error().message()));
    }
    total += bytes->size();
    if (bytes->size() > kMaxVisualAssetBytes || total > kMaxVisualBytes) {
      return std::unexpected(RpcError::bad_params("asset '" + name + "' is too large (8 MB each, 10 MB together)"));
    }
    out.emplace_back(name, std::move(*bytes));
  }
  return out;
}

RpcError no_turn_error() {
  return RpcError::plain("This chat has no running turn on this device; show_visual only works from inside a turn.");
}

}  // namespace quarn::engine::rpc
