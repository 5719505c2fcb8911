// The engine's RPC method names: every name the dispatcher answers, how it
// answers (one value or a stream), which step of the dispatcher takes it,
// whether a request naming another device in "targetDeviceId" is forwarded
// there, and the area of the engine that owns it.
//
//   const MethodInfo* m = find_method("WatchQueue");   // null for unknown names
//   is_stream_method("WatchQueue") == true;            // forwarded as a subscription
//   forward_deadline("RunCommand") == 630s;
//
// Names compare whole, byte for byte, case-sensitively. Pure functions over
// static tables; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarn::engine::rpc {

enum class Reply : std::uint8_t { value, stream };

// The dispatcher step that answers a method.
enum class Route : std::uint8_t { device_stats, voice, sign_in, plugins, acp, cloud, table };

// How a request naming another device is forwarded: not at all (it runs
// here), as a call, or as a stream subscription.
enum class Fwd : std::uint8_t { none, unary, stream };

struct MethodInfo {
  std::string_view name;
  Reply reply;
  Route route;
  Fwd fwd;
  // The owner of the method, as named in "not built yet: <area>".
  std::string_view area;
};

// Every method, in byte order of their names (252).
[[nodiscard]] std::span<const MethodInfo> methods();
[[nodiscard]] const MethodInfo* find_method(std::string_view name);

// A device method: forwarded when "targetDeviceId" names another device.
[[nodiscard]] bool is_device_method(std::string_view name);
// A device method answering with a stream (forwarded as a subscription).
[[nodiscard]] bool is_stream_method(std::string_view name);
// Stream methods whose forwarded subscription waits for the other device's
// acceptance before the caller gets the stream.
[[nodiscard]] bool is_confirmed_stream_method(std::string_view name);
// The longest a forwarded call of `name` may take (30 s unless slow).
[[nodiscard]] std::chrono::seconds forward_deadline(std::string_view name);

// Method families routed as a whole.
[[nodiscard]] bool is_voice_method(std::string_view name);
[[nodiscard]] bool is_cloud_method(std::string_view name);
[[nodiscard]] bool is_acp_method(std::string_view name);
[[nodiscard]] bool is_sign_in_method(std::string_view name);
[[nodiscard]] bool is_plugin_method(std::string_view name);
// The agent-account methods served against the Cloud service when their
// "targetDeviceId" is exactly "cloud".
[[nodiscard]] bool is_agent_account_method(std::string_view name);

}  // namespace quarn::engine::rpc
