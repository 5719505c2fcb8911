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
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/task.h"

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

// One chat followed as the app follows it: its session row (WatchSessions)
// and its transcript (WatchDocMessages), folded into a Turn.
class ChatWatch {
 public:
  struct Item {
    bool transcript = false;           // else a sessions list
    std::optional<json::Value> value;  // none: that stream ended
  };

  // Subscribes both streams; the error's text when either is refused.
  static boost::asio::awaitable<std::expected<ChatWatch, std::string>> open(rpc::RpcClient& client,
                                                                           std::string chat_id);
  // Waits for the next update and folds it into `turn`; the error's text when
  // a stream ended, a frame did not read or the deadline passed.
  boost::asio::awaitable<std::optional<std::string>> next(Turn& turn, rt::Clock::TimePoint deadline);
  // Follows until `done(turn)` holds; the error's text otherwise.
  boost::asio::awaitable<std::optional<std::string>> until(Turn& turn, std::function<bool(const Turn&)> done,
                                                           std::chrono::seconds timeout);

  std::function<void(std::string_view)> on_text;

 private:
  ChatWatch() = default;
  rt::Receiver<Item> rx_;
  std::vector<rt::AbortOnDrop> feeds_;
  std::size_t shown_ = 0;  // bytes of the reply handed to on_text
  std::string shown_entry_;
};

// Creates a chat hosted by the engine's own device (asked with EngineInfo);
// the error's text on failure.
boost::asio::awaitable<std::optional<std::string>> create_chat(rpc::RpcClient& client, std::string chat_id,
                                                               json::Value config);

// Queues a message in the chat; its id, or the error's text.
boost::asio::awaitable<std::expected<std::string, std::string>> queue_message(rpc::RpcClient& client,
                                                                            std::string chat_id, std::string text);

// The turn has worked and settled: the session was seen working, is not
// working now, and the last assistant entry is finished.
[[nodiscard]] bool settled(const Turn& turn);

// Creates the chat (when needed), queues the prompt and follows the turn
// until the session is idle again after working with a finished reply.
boost::asio::awaitable<Turn> run_turn(rpc::RpcClient& client, TurnRequest request);

// The joined text parts of an entry.
[[nodiscard]] std::string text_of(const doc::SessionMessageEntry& entry);

}  // namespace quarn::drive
