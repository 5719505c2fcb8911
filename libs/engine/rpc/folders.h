// Where a method works on this device.
//
// `chat_folder` resolves the working folder of a chat hosted here and refuses
// folders that would expose too much of the device: the home folder,
// anything above it, the root, and any folder that holds the engine's own
// data (the data directory, the uploads root, the scratch folder).
// `command_folder` picks the folder a command or terminal starts in.
//
// `decode_visual_assets` checks and decodes the named Base64 assets of a
// visual (at most 16, plain names, 8 MB each, 10 MB together).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/rpc/engine_rpc.h"

namespace quarn::engine::rpc {

// The home folder the engine's sessions run under: HOME when set and not
// empty, else the account database's; the reason when neither is known.
[[nodiscard]] std::expected<std::filesystem::path, std::string> session_home_dir();

// "~" or "~/x" against `home`; any other text unchanged.
[[nodiscard]] std::expected<std::string, std::string> expand_tilde(std::string_view text,
                                                                   const std::filesystem::path& home);

// The folder a chat of this device works in (as worked out, before canonical
// resolution), or a bad-params refusal.
[[nodiscard]] std::expected<std::filesystem::path, qrpc::RpcError> chat_folder(const EngineRpc& engine,
                                                                              std::string_view chat_id);

// The first candidate present, not blank and not "~", else "~", resolved by
// `resolve` against the scratch folder.
using CwdResolver = std::function<std::filesystem::path(std::string_view cwd, const std::filesystem::path& scratch)>;
[[nodiscard]] std::filesystem::path command_folder(const std::optional<std::string>& first,
                                                   const std::optional<std::string>& second,
                                                   const std::optional<std::string>& third,
                                                   const std::filesystem::path& scratch, const CwdResolver& resolve);

inline constexpr std::size_t kMaxVisualAssets = 16;
inline constexpr std::size_t kMaxVisualAssetBytes = 8'388'608;
inline constexpr std::size_t kMaxVisualBytes = 10'485'760;

// Names in byte order with their decoded bytes.
using DecodedAssets = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] std::expected<DecodedAssets, qrpc::RpcError> decode_visual_assets(
    const std::map<std::string, std::string, std::less<>>& assets);

// "This chat has no running turn on this device; show_visual only works from inside a turn."
[[nodiscard]] qrpc::RpcError no_turn_error();

}  // namespace quarn::engine::rpc
