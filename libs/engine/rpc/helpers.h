// Small helpers of the RPC surface shared by several arms.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/error.h"
#include "engine/core/engine_error.h"
#include "engine/rpc/engine_rpc.h"
#include "proto/run_settings.h"
#include "proto/tool_call.h"

namespace quarn::doc {
class SessionDoc;
}
namespace quarn::store {
class DocsStore;
class HttpClient;
}  // namespace quarn::store

namespace quarn::engine::rpc {

// A sandbox level or access mode given as its name or as a one-key object
// naming it; anything else is the reader's error ("unknown variant `Auto`,
// expected one of …", "invalid type: …").
[[nodiscard]] std::expected<proto::SandboxLevel, json::DecodeError> read_sandbox_level(const json::Value& v);
[[nodiscard]] std::expected<proto::AccessMode, json::DecodeError> read_access_mode(const json::Value& v);

// Saves a freshly built chat document at once: exports its snapshot, stores
// it under `doc_id` and records its size in `last_snapshot_size` (unchanged
// when anything fails). Blocking.
[[nodiscard]] std::expected<void, core::EngineError> save_doc_snapshot(store::DocsStore& store,
                                                                     std::string_view doc_id,
                                                                     const doc::SessionDoc& doc,
                                                                     std::atomic<std::uint64_t>& last_snapshot_size);

// The client's known transcript baseline of "WatchDocMessages": pairs of
// entry id and count, in the client's order; absent without the parameter.
using KnownBaseline = std::vector<std::pair<std::string, std::uint64_t>>;
[[nodiscard]] std::expected<std::optional<KnownBaseline>, qrpc::RpcError> read_known_baseline(const json::Value& params);

// The working folders of the chats that have one, in order.
[[nodiscard]] std::vector<std::string> chat_working_directories(const std::vector<proto::Chat>& chats);

// The client of the account's Cloud service: its base address, its bearer
// and the process-wide HTTP client shared by every Cloud client.
struct CloudClient {
  std::string base_url;
  std::string bearer;
  std::shared_ptr<store::HttpClient> http;
};
// None when the bearer is blank once trimmed.
[[nodiscard]] std::shared_ptr<CloudClient> new_cloud_client(std::string base_url, std::string bearer);

}  // namespace quarn::engine::rpc
