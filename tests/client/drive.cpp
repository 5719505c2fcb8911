#include "drive.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "base/uuid.h"
#include "doc/transcript_delta.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::drive {
namespace {

boost::asio::awaitable<void> forward(rpc::RpcSubscription sub, bool transcript,
                                     rt::UnboundedSender<ChatWatch::Item> tx) {
  for (;;) {
    auto v = co_await sub.next();
    const bool ended = !v;
    (void)tx.send(ChatWatch::Item{transcript, std::move(v)});
    if (ended) co_return;
  }
}

std::string text_at(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const json::Value* f = v.get_object().if_contains(key);
  return f && f->is_string() ? std::string(f->get_string()) : std::string();
}

}  // namespace

std::string text_of(const doc::SessionMessageEntry& entry) {
  std::string out;
  for (const auto& part : entry.parts)
    if (const auto* t = part.as<doc::TextPart>()) out += t->text;
  return out;
}

bool settled(const Turn& turn) {
  const bool worked = std::ranges::find(turn.statuses, std::string("working")) != turn.statuses.end();
  const bool idle = !turn.statuses.empty() && turn.statuses.back() != "working";
  return worked && idle && !turn.reply_status.empty() && turn.reply_status != "streaming";
}

boost::asio::awaitable<std::expected<ChatWatch, std::string>> ChatWatch::open(rpc::RpcClient& client,
                                                                              std::string chat_id) {
  auto sessions = co_await client.subscribe("WatchSessions", json::Object());
  json::Object watch{{"chatId", chat_id}};
  auto messages = co_await client.subscribe("WatchDocMessages", std::move(watch));
  if (!sessions || !messages) {
    co_return std::unexpected("watch: " + (!sessions ? sessions.error() : messages.error()).message());
  }
  auto [tx, rx] = rt::unbounded<Item>();
  ChatWatch w;
  w.rx_ = std::move(rx);
  w.feeds_.emplace_back(rt::spawn(forward(std::move(*sessions), false, tx)).abort_handle());
  w.feeds_.emplace_back(rt::spawn(forward(std::move(*messages), true, tx)).abort_handle());
  co_return w;
}

boost::asio::awaitable<std::optional<std::string>> ChatWatch::next(Turn& turn, rt::Clock::TimePoint deadline) {
  auto receiving = rt::timeout_at(rt::current_clock(), deadline, rx_.recv());
  auto next = co_await std::move(receiving);
  if (!next) co_return "timed out following the chat";
  if (!*next) co_return "the engine ended the streams";
  Item item = std::move(**next);
  if (!item.value) co_return item.transcript ? "the transcript stream ended" : "the sessions stream ended";
  if (item.transcript) {
    auto frame = doc::frame_from_json(*item.value);
    if (!frame) co_return "unreadable transcript frame: " + frame.error().message;
    auto applied = doc::apply_transcript_frame(turn.entries, std::move(*frame));
    if (!applied) co_return applied.error().message();
    for (auto it = turn.entries.rbegin(); it != turn.entries.rend(); ++it) {
      if (it->role != doc::MessageRole::Assistant) continue;
      turn.reply = text_of(*it);
      turn.reply_status = it->status ? std::string(doc::message_status_text(*it->status)) : "";
      if (it->id != shown_entry_) {
        shown_entry_ = it->id;
        shown_ = 0;
      }
      if (on_text && turn.reply.size() > shown_) on_text(std::string_view(turn.reply).substr(shown_));
      shown_ = turn.reply.size();
      break;
    }
  } else if (item.value->is_array()) {
    for (const json::Value& row : item.value->get_array()) {
      if (text_at(row, "chatId") != turn.chat_id) continue;
      const std::string status = text_at(row, "status");
      if (turn.statuses.empty() || turn.statuses.back() != status) turn.statuses.push_back(status);
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> ChatWatch::until(Turn& turn, std::function<bool(const Turn&)> done,
                                                                    std::chrono::seconds timeout) {
  const auto deadline = rt::current_clock().now() + timeout;
  while (!done(turn)) {
    auto step = next(turn, deadline);
    auto failed = co_await std::move(step);
    if (failed) co_return failed;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> create_chat(rpc::RpcClient& client, std::string chat_id,
                                                               json::Value config) {
  auto info = co_await client.call("EngineInfo", json::Object());
  if (!info) co_return "EngineInfo: " + info.error().message();
  json::Object create{{"op", "createChat"},
                      {"chatId", std::move(chat_id)},
                      {"deviceId", text_at(*info, "deviceId")},
                      {"config", std::move(config)}};
  auto created = co_await client.call("Mutate", std::move(create));
  if (!created) co_return "createChat: " + created.error().message();
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<std::string, std::string>> queue_message(rpc::RpcClient& client,
                                                                            std::string chat_id, std::string text) {
  json::Object queue{{"chatId", std::move(chat_id)}, {"text", std::move(text)}};
  auto queued = co_await client.call("QueueMessage", std::move(queue));
  if (!queued) co_return std::unexpected("QueueMessage: " + queued.error().message());
  co_return text_at(*queued, "id");
}

boost::asio::awaitable<Turn> run_turn(rpc::RpcClient& client, TurnRequest request) {
  Turn turn;
  turn.chat_id = request.chat_id.empty() ? base::Uuid::new_v4().to_string() : request.chat_id;
  if (request.chat_id.empty()) {
    auto creating = create_chat(client, turn.chat_id, request.config);
    if (auto failed = co_await std::move(creating)) {
      turn.error = std::move(failed);
      co_return turn;
    }
  }
  auto opening = ChatWatch::open(client, turn.chat_id);
  auto watch = co_await std::move(opening);
  if (!watch) {
    turn.error = watch.error();
    co_return turn;
  }
  watch->on_text = std::move(request.on_text);
  auto queueing = queue_message(client, turn.chat_id, request.prompt);
  auto queued = co_await std::move(queueing);
  if (!queued) {
    turn.error = queued.error();
    co_return turn;
  }
  turn.message_id = *queued;
  auto following = watch->until(turn, settled, request.timeout);
  turn.error = co_await std::move(following);
  co_return turn;
}

}  // namespace quarn::drive
