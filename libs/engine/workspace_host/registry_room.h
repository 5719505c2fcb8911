// What the workspace host needs of the account's registry room and of the
// edge service's token source, as small interfaces: the sync layer provides
// the real ones, tests their doubles.
//
//   RegistryClient   the running room client the host keeps in its client slot
//   TokenSource      the edge's access token and its credential changes
//
// Implementations are used from any thread; none of their synchronous
// operations may wait.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "doc/registry/registry_doc.h"
#include "engine/core/engine_error.h"
#include "rt/watch.h"

namespace quarn::engine::workspace_host {

// This device's registry replica: the document and the one mutex every call
// on it is made under. Shared by the host and the room task.
struct Replica {
  explicit Replica(doc::registry::RegistryDoc d) : doc(std::move(d)) {}
  std::mutex mu;
  doc::registry::RegistryDoc doc;
};

// The source of the edge service's access token.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The current bearer token, or why there is none ("signed out" or
  // "access token temporarily unavailable: …").
  virtual boost::asio::awaitable<std::expected<std::string, core::TokenError>> token() = 0;
  // Credential changes: the value moves whenever the signed-in credentials do.
  virtual rt::WatchReceiver<std::uint64_t> subscribe() = 0;
};

// The room client's shared status record, as copied for `sync_status`.
struct RegistryStatus {
  std::uint64_t pushes = 0;
  std::uint64_t fetches = 0;
  std::uint64_t rows_applied = 0;
  std::int64_t last_synced_ms = 0;  // 0 until the first full state
  bool connected = false;           // the room session is up
  bool synced = false;              // a full state has been applied
  friend bool operator==(const RegistryStatus&, const RegistryStatus&) = default;
};

// The room connection's reconnect state.
struct ReconnectState {
  std::uint64_t attempts = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const ReconnectState&, const ReconnectState&) = default;
};

// The client of the account's registry room while its task runs.
class RegistryClient {
 public:
  virtual ~RegistryClient() = default;
  [[nodiscard]] virtual RegistryStatus status() const = 0;
  [[nodiscard]] virtual ReconnectState reconnect_state() const = 0;
  // Asks for a push of the pending operations now; a full request queue drops
  // the request. Never waits.
  virtual void request_push() = 0;
};

// How the room task reaches its WebSocket: the URL, the edge connection's
// second text and the token source, both carried unchanged.
struct RoomConnector {
  std::string url;
  std::string connection;
  std::shared_ptr<TokenSource> tokens;
};

// The connector for `path` on the edge at `base_url`: the first "http"
// becomes "ws" (so "https" becomes "wss"), trailing "/" are removed, then the
// path and, when given, "?" and the query follow.
[[nodiscard]] RoomConnector room_connector(std::string_view base_url, std::string connection,
                                           std::shared_ptr<TokenSource> tokens, std::string_view path,
                                           std::optional<std::string_view> query = std::nullopt);

}  // namespace quarn::engine::workspace_host
