#include "rpc/records/remote_plugins.h"

#include <spdlog/spdlog.h>

#include "base/log/logger.h"

namespace quarn::rpc::records {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool refused_as_too_old(std::string_view method, const RpcError& error, std::string_view text) {
  if (method == "StagePluginPackage")
    return error.kind() == RpcError::Kind::unknown_method || contains(ascii_lower(text), "unknown method");
  if (method == "InstallPlugin") return contains(text, "Give a package file (`path`) or a link (`url`)");
  if (method == "ReviewPlugin") return contains(text, "only answered over this device's local IPC");
  if (method == "DecidePlugin") return contains(text, "only this device's own window can do that");
  return false;
}

}  // namespace

RpcError translate_remote_error(std::string_view device_id, std::string_view method, RpcError error) {
  const std::string text = error.message();
  if (!refused_as_too_old(method, error, text)) return error;
  static const auto lg = log::logger("quarn_engine::rpc::remote_plugins");
  lg->info(log::event("plugins: device's engine predates remote approvals: " + text,
                      {{"device", device_id}, {"method", method}}));
  return RpcError::plain(std::string(kRemotePluginsTooOld));
}

}  // namespace quarn::rpc::records
