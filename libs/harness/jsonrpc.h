// JSON-RPC reply matching: reading a reply's id, turning an error object into
// one line of text, and failing every waiting request at once.
//
// The line client (harness/rpc_client.h) keeps one PendingTable: each request
// it writes waits on a one-shot reply slot under its id until the reply comes,
// the caller stops waiting, or fail_pending takes it.
//
// The functions are safe from any thread; the table is guarded by its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/value.h"
#include "rt/oneshot.h"

namespace quarn::harness::jsonrpc {

// What a reply slot is completed with: the result, or the failure text.
using Reply = std::expected<json::Value, std::string>;

// Request id to reply slot, behind its own mutex. Held only for short map and
// slot operations, never across a wait.
struct PendingTable {
  std::mutex mu;
  std::unordered_map<std::int64_t, rt::OneshotSender<Reply>> slots;
};

// The id of a reply as a signed 64-bit integer: an integer in range; a
// fraction-free floating or large unsigned number (saturated); a text of an
// optional sign and decimal digits in range. None for anything else.
[[nodiscard]] std::optional<std::int64_t> response_id(const json::Value& id);

// One line for an error reply's "error" member: "message (code N): data" for
// a well-formed error object, else the compact JSON of the whole value.
[[nodiscard]] std::string response_error(const json::Value& error);

// Sets `closed` under the table's lock (so no request can register after the
// sweep), empties the table and completes every waiting slot with `text`.
void fail_pending(PendingTable& pending, std::atomic<bool>& closed, std::string_view text);

}  // namespace quarn::harness::jsonrpc
