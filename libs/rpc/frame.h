// The two RPC frames and their text.
//
// A `ClientFrame` starts or stops a call; a `ServerFrame` answers it with a
// result (`ok`), an error (`err`), one stream element (`item`) or the end of
// a stream (`done`). Both are written as one compact JSON line and read from
// one line (nothing but white space after the value). A transport message
// may hold several frames, one per line: `split_frames` cuts it.
//
//   std::string text = write_frame(ClientFrame{.id = 1, .method = "ListHarnesses"});
//   // {"id":1,"method":"ListHarnesses"}
//   auto frame = read_client_frame(line);   // std::expected<ClientFrame, json::DecodeError>
//
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/error.h"
#include "base/json/value.h"

namespace quarn::rpc {

// Caller to server. `params` null means none; `cancel` asks the server to
// stop call `id` (its method and params are then ignored).
struct ClientFrame {
  std::uint64_t id = 0;
  std::optional<std::string> method;
  json::Value params;
  bool cancel = false;
};

// A result value that may itself be null: `present` tells a null result
// apart from no result.
struct OkValue {
  bool present = false;
  json::Value value;
};

// Server to caller; exactly one of ok, err, item and done is set by writers.
struct ServerFrame {
  std::uint64_t id = 0;
  OkValue ok;
  std::optional<std::string> err;
  std::optional<json::Value> item;  // a null item reads as absent
  bool done = false;

  static ServerFrame result(std::uint64_t id, json::Value v) {
    ServerFrame f;
    f.id = id;
    f.ok = OkValue{true, std::move(v)};
    return f;
  }
  static ServerFrame error(std::uint64_t id, std::string text) {
    ServerFrame f;
    f.id = id;
    f.err = std::move(text);
    return f;
  }
  static ServerFrame element(std::uint64_t id, json::Value v) {
    ServerFrame f;
    f.id = id;
    f.item = std::move(v);
    return f;
  }
  static ServerFrame end(std::uint64_t id) {
    ServerFrame f;
    f.id = id;
    f.done = true;
    return f;
  }
};

// Compact JSON text of a frame, no line terminator, written into a buffer
// that starts with room for 128 bytes.
[[nodiscard]] std::string write_frame(const ClientFrame& frame);
[[nodiscard]] std::string write_frame(const ServerFrame& frame);

// Reads one frame from one line. Errors carry the reader's message and,
// through DecodeError::text(), its position.
[[nodiscard]] std::expected<ClientFrame, json::DecodeError> read_client_frame(std::string_view line);
[[nodiscard]] std::expected<ServerFrame, json::DecodeError> read_server_frame(std::string_view line);

// The frame texts of one transport message: split at line feeds (a carriage
// return before a line feed belongs to the break), each line trimmed of
// Unicode white space, empty lines left out. Views into `message`.
[[nodiscard]] std::vector<std::string_view> split_frames(std::string_view message);

}  // namespace quarn::rpc
