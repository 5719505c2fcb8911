#include "quarn/ipc_cli.h"

#include <iostream>
#include <limits>

#include "rpc/client.h"
#include "rpc/connect.h"

namespace quarn::app::ipc_cli {
namespace {

// Reply fields read tolerantly: anything missing or of another type is the default.
const json::Value* field(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

std::int64_t signed_at(const json::Value& v, std::string_view key) {
  const json::Value* f = field(v, key);
  if (f == nullptr) return 0;
  if (f->is_int64()) return f->get_int64();
  return 0;  // a fraction, a text or an unsigned value above the signed range
}

std::uint64_t unsigned_at(const json::Value& v, std::string_view key) {
  const json::Value* f = field(v, key);
  if (f == nullptr) return 0;
  if (f->is_uint64()) return f->get_uint64();
  if (f->is_int64() && f->get_int64() >= 0) return static_cast<std::uint64_t>(f->get_int64());
  return 0;
}

bool flag_at(const json::Value& v, std::string_view key) {
  const json::Value* f = field(v, key);
  return f != nullptr && f->is_bool() && f->get_bool();
}

constexpr std::string_view kNoRoom = "no room (dialing or edge-less)";

std::string workspace_summary(const json::Value& ws, std::int64_t now) {
  std::string s = flag_at(ws, "connected") ? "connected ·" : "DISCONNECTED ·";
  s += " pushed " + format_age(now, signed_at(ws, "lastPushedMs"));
  s += " · acked " + format_age(now, signed_at(ws, "lastAckMs"));
  s += " · rejoins " + std::to_string(signed_at(ws, "rejoins"));
  s += " probes " + std::to_string(signed_at(ws, "probes"));
  s += " resyncs " + std::to_string(signed_at(ws, "fullResyncs"));
  s += " drops " + std::to_string(signed_at(ws, "disconnects"));
  if (const std::int64_t rejected = signed_at(ws, "rejected"); rejected > 0) s += " REJECTED " + std::to_string(rejected);
  return s;
}

std::string chat_summary(const json::Value& room) {
  std::string s = flag_at(room, "connected") ? "connected ·" : "DISCONNECTED ·";
  s += " cursor " + std::to_string(unsigned_at(room, "cursor")) + "/" + std::to_string(unsigned_at(room, "headSeq"));
  s += " · pending " + std::to_string(unsigned_at(room, "pendingPushes"));
  s += " · rows " + std::to_string(unsigned_at(room, "rowCount")) + " (" +
       std::to_string(unsigned_at(room, "rowBytes") / 1024) + "KB)";
  s += " · rejoins " + std::to_string(unsigned_at(room, "rejoins"));
  s += " drops " + std::to_string(unsigned_at(room, "disconnects"));
  if (const auto resets = unsigned_at(room, "serverResets"); resets != 0) s += " RESETS " + std::to_string(resets);
  if (const auto rejected = unsigned_at(room, "rejected"); rejected != 0) s += " REJECTED " + std::to_string(rejected);
  return s;
}

}  // namespace

std::string format_age(std::int64_t now, std::int64_t then) {
  if (then <= 0) return "never";
  const std::int64_t diff = now - then;
  const std::int64_t d = diff < 0 ? 0 : diff;
  if (diff > 3'599'999) return std::to_string(d / 3'600'000) + "h" + std::to_string((d / 1000 % 3600) / 60) + "m ago";
  if (diff > 59'999) return std::to_string(d / 60'000) + "m" + std::to_string(d / 1000 % 60) + "s ago";
  return std::to_string(d / 1000) + "s ago";
}

void print_sync_status(const json::Value& reply, std::ostream& out) {
  const json::Value* device = field(reply, "deviceId");
  out << "Device:    " << (device && device->is_string() ? std::string(device->get_string()) : "?") << "\n";
  const json::Value* ws = field(reply, "workspace");
  out << "Workspace: "
      << (ws == nullptr || ws->is_null() ? std::string(kNoRoom) : workspace_summary(*ws, signed_at(reply, "nowMs")))
      << "\n";
  const json::Value* chats = field(reply, "chats");
  if (chats == nullptr || !chats->is_array() || chats->get_array().empty()) {
    out << "Chats:     none open\n";
    return;
  }
  for (const json::Value& chat : chats->get_array()) {
    // The chat's id sits under "chat" in the engine's sync objects.
    const json::Value* id = field(chat, "chat");
    std::string shown = "?";
    if (id && id->is_string()) shown = std::string(id->get_string()).substr(0, 8);
    const json::Value* room = field(chat, "room");
    out << "Chat " << shown << ": " << (room == nullptr || room->is_null() ? std::string(kNoRoom) : chat_summary(*room))
        << "\n";
  }
}

boost::asio::awaitable<cli::CommandResult> sync(std::filesystem::path data_dir, std::uint16_t port) {
  auto client = co_await rpc::connect_ipc(data_dir, port);
  if (!client) {
    co_return std::unexpected(cli::CommandError("no engine listening on 127.0.0.1:" + std::to_string(port) + " (" +
                                                client.error().message() + ") — is mirravel running?"));
  }
  auto reply = co_await client->call("SyncStatus", json::Object());
  if (!reply) co_return std::unexpected(cli::CommandError("SyncStatus failed: " + reply.error().message()));
  print_sync_status(*reply, std::cout);
  std::cout.flush();
  co_return cli::CommandResult{};
}

}  // namespace quarn::app::ipc_cli
