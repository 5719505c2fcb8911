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

struct Item {
  bool transcript = false;  // else a sessions list
  std::optional<json::Value> value;  // none: that stream ended
};

boost::asio::awaitable<void> forward(rpc::RpcSubscription sub, bool transcript, rt::UnboundedSender<Item> tx) {
  for (;;) {
    auto v = co_await sub.next();
    const bool ended = !v;
    (void)tx.send(Item{transcript, std::move(v)});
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

boost::asio::awaitable<Turn> run_turn(rpc::RpcClient& client, TurnRequest request) {
  Turn turn;
  turn.chat_id = request.chat_id.empty() ? base::Uuid::new_v4().to_string() : request.chat_id;
  if (request.chat_id.empty()) {
    // Built before the await: g++ 12 fails on braced literals inside co_await operands.
    json::Object create{{"op", "createChat"}, {"chatId", turn.chat_id}, {"config", request.config}};
    auto created = co_await client.call("Mutate", std::move(create));
    if (!created) {
      turn.error = "createChat: " + created.error().message();
      co_return turn;
    }
  }
  auto sessions = co_await client.subscribe("WatchSessions", json::Object());
  json::Object watch{{"chatId", turn.chat_id}};
  auto messages = co_await client.subscribe("WatchDocMessages", std::move(watch));
  if (!sessions || !messages) {
    turn.error = "watch: " + (!sessions ? sessions.error() : messages.error()).message();
    co_return turn;
  }
  auto [tx, rx] = rt::unbounded<Item>();
  rt::AbortOnDrop a(rt::spawn(forward(std::move(*sessions), false, tx)).abort_handle());
  rt::AbortOnDrop b(rt::spawn(forward(std::move(*messages), true, tx)).abort_handle());

  json::Object queue{{"chatId", turn.chat_id}, {"text", request.prompt}};
  auto queued = co_await client.call("QueueMessage", std::move(queue));
  if (!queued) {
    turn.error = "QueueMessage: " + queued.error().message();
    co_return turn;
  }
  turn.message_id = text_at(*queued, "id");

  const auto deadline = rt::current_clock().now() + request.timeout;
  std::size_t shown = 0;  // bytes of the reply handed to on_text
  std::string shown_entry;
  for (;;) {
    auto next = co_await rt::timeout_at(rt::current_clock(), deadline, rx.recv());
    if (!next || !*next) {
      turn.error = !next ? "timed out following the turn" : "the engine ended the streams";
      break;
    }
    Item item = std::move(**next);
    if (!item.value) {
      turn.error = item.transcript ? "the transcript stream ended" : "the sessions stream ended";
      break;
    }
    if (item.transcript) {
      auto frame = doc::frame_from_json(*item.value);
      if (!frame) {
        turn.error = "unreadable transcript frame: " + frame.error().message;
        break;
      }
      auto applied = doc::apply_transcript_frame(turn.entries, std::move(*frame));
      if (!applied) {
        turn.error = applied.error().message();
        break;
      }
      for (auto it = turn.entries.rbegin(); it != turn.entries.rend(); ++it) {
        if (it->role != doc::MessageRole::Assistant) continue;
        turn.reply = text_of(*it);
        turn.reply_status = it->status ? std::string(doc::message_status_text(*it->status)) : "";
        if (it->id != shown_entry) {
          shown_entry = it->id;
          shown = 0;
        }
        if (request.on_text && turn.reply.size() > shown) request.on_text(std::string_view(turn.reply).substr(shown));
        shown = turn.reply.size();
        break;
      }
    } else if (item.value->is_array()) {
      for (const json::Value& row : item.value->get_array()) {
        if (text_at(row, "chatId") != turn.chat_id) continue;
        const std::string status = text_at(row, "status");
        if (turn.statuses.empty() || turn.statuses.back() != status) turn.statuses.push_back(status);
      }
    }
    const bool worked = std::ranges::find(turn.statuses, std::string("working")) != turn.statuses.end();
    const bool settled = !turn.statuses.empty() && turn.statuses.back() != "working";
    if (worked && settled && !turn.reply_status.empty() && turn.reply_status != "streaming") break;
  }
  co_return turn;
}

}  // namespace quarn::drive
