// The test client of a running engine: creates a chat, queues a message and
// follows the turn through the chat's session row and transcript, as the app
// would. Used by `quarn_drive` and by the whole-engine tests.
//
//   auto client = co_await rpc::connect_ipc(data_dir, port);
//   drive::Turn turn = co_await drive::run_turn(*client, {.prompt = "Say hello"});
//   turn.reply   // the assistant's text; turn.statuses: "working", ..., "idle"
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "doc/entry.h"
#include "rpc/client.h"

namespace quarn::drive {

struct TurnRequest {
  std::string prompt;
  // The chat to use; a new one is created when empty.
  std::string chat_id;
  // The new chat's config.
  json::Value config = json::Object{{"harness", "mock"}, {"sandbox", "workspace-write"}};
  std::chrono::seconds timeout{120};
  // Called with each piece of assistant text as it arrives.
  std::function<void(std::string_view)> on_text;
};

struct Turn {
  std::string chat_id;
  std::string message_id;
  // The session row's statuses as seen, consecutive repeats folded.
  std::vector<std::string> statuses;
  // The transcript at the end.
  std::vector<doc::SessionMessageEntry> entries;
  // The last assistant entry's text parts, joined.
  std::string reply;
  // "complete", "aborted" or "streaming".
  std::string reply_status;
  std::optional<std::string> error;  // why the turn could not be followed
};

// Creates the chat (when needed), queues the prompt and follows the turn
// until the session is idle again after working with a finished reply.
boost::asio::awaitable<Turn> run_turn(rpc::RpcClient& client, TurnRequest request);

// The joined text parts of an entry.
[[nodiscard]] std::string text_of(const doc::SessionMessageEntry& entry);

}  // namespace quarn::drive
