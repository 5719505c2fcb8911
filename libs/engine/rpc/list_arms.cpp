#include "engine/rpc/list_arms.h"

#include "engine/rpc/doc_streams.h"
#include "engine/rpc/helpers.h"
#include "engine/rpc/streams.h"
#include "rpc/caller.h"
#include "rpc/records/chat_params.h"
#include "rpc/records/params.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::rpc {
namespace {

using qrpc::RpcError;
using qrpc::RpcReply;
namespace records = ::quarn::rpc::records;

// A flag counts only as the JSON boolean true.
bool flag(const json::Value& params, std::string_view key) {
  const json::Object* o = params.if_object();
  if (o == nullptr) return false;
  const json::Value* v = o->if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

const json::Value* present(const json::Value& params, std::string_view key) {
  const json::Object* o = params.if_object();
  if (o == nullptr) return nullptr;
  const json::Value* v = o->if_contains(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// A stream that keeps what it holds (a viewer registration) for its life.
class Guarded final : public qrpc::ValueStream {
 public:
  Guarded(std::unique_ptr<qrpc::ValueStream> inner, std::shared_ptr<void> guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}
  boost::asio::awaitable<std::optional<json::Value>> next() override { return inner_->next(); }

 private:
  std::unique_ptr<qrpc::ValueStream> inner_;
  std::shared_ptr<void> guard_;
};

// A window of the transcript with its header first, then the live changes.
Async open_with_window(std::shared_ptr<const dochost::DocHost> host, std::string chat_id,
                       doc::TranscriptWindowRequest window) {
  auto opened = host->open(chat_id);
  if (!opened) co_return std::unexpected(RpcError::plain(opened.error().message()));
  std::shared_ptr<dochost::ChatDocHandle> handle = std::move(*opened);
  auto rx = handle->watch_messages();
  std::shared_ptr<const doc::SessionDoc> doc(handle, handle->doc().get());
  co_return RpcReply::stream(transcript_window_stream(std::move(rx), std::move(doc), window));
}

Async watch_doc_messages(Services s, json::Value params) {
  const bool opening_tail = flag(params, "openingTail");
  const bool part_patches = flag(params, "partPatches");
  std::optional<doc::TranscriptWindowRequest> window;
  if (const json::Value* w = present(params, "window")) {
    auto read = records::parse_params<records::TranscriptWindow>(*w);
    if (!read) co_return std::unexpected(std::move(read.error()));
    doc::TranscriptWindowRequest request;
    request.limit = read->limit;
    request.offset = read->offset.value_or(0);
    request.after = read->after;
    window = request;
  }
  auto known = read_known_baseline(params);
  if (!known) co_return std::unexpected(std::move(known.error()));
  auto chat = records::parse_params<records::ChatParams>(params);
  if (!chat) co_return std::unexpected(std::move(chat.error()));

  std::shared_ptr<void> viewer;
  if (!::quarn::rpc::caller().is_agent()) {
    viewer = std::make_shared<sessions::Viewer>(s.sessions->retain_viewer(chat->chat_id));
  }
  std::shared_ptr<const dochost::DocHost> host = s.docs;
  qrpc::HandleResult reply = std::unexpected(RpcError::plain("no transcript"));
  if (window) {
    auto opening = open_with_window(host, chat->chat_id, *window);
    reply = co_await std::move(opening);
  } else if (*known) {
    auto opening = open_with_known(host, chat->chat_id, std::move(**known), part_patches);
    reply = co_await std::move(opening);
  } else if (opening_tail) {
    auto opening = open_with_opening_tail(host, chat->chat_id, part_patches);
    reply = co_await std::move(opening);
  } else {
    auto opening = open_live_stream(host, chat->chat_id, part_patches);
    reply = co_await std::move(opening);
  }
  if (!reply || !viewer || !reply->is_stream()) co_return reply;
  co_return RpcReply::stream(std::make_unique<Guarded>(std::move(reply->as_stream()), std::move(viewer)));
}

Async focus_chat(Services s, json::Value params) {
  auto chat = records::parse_params<records::ChatParams>(params);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  if (auto focused = s.docs->focus_chat(chat->chat_id); !focused) {
    co_return std::unexpected(RpcError::plain(focused.error().message()));
  }
  co_return RpcReply::value(json::Object{});
}

// The arms are built in plain functions: a lambda capturing a coroutine's
// parameters miscompiles under g++ 12.
EngineRpc::Handler with_services(const Services& s, Async (*arm)(Services, json::Value)) {
  return [s, arm](EngineRpc&, std::string_view, json::Value params) -> Async { return arm(s, std::move(params)); };
}

}  // namespace

void install_list_arms(EngineRpc& service, const Services& services) {
  auto workspace = services.workspace;
  service.set_handler("WatchChats", [workspace](EngineRpc&, std::string_view, json::Value params) -> Async {
    co_return list_stream(workspace->chats_watch(), wants_changes(params));
  });
  service.set_handler("WatchSpaces", [workspace](EngineRpc&, std::string_view, json::Value) -> Async {
    co_return list_stream(workspace->spaces_watch(), false);
  });
  auto live = services.live_sessions;
  service.set_handler("WatchSessions", [workspace, live](EngineRpc&, std::string_view, json::Value params) -> Async {
    auto merged = workspace->merged_sessions_watch(live->subscribe());
    co_return list_stream(merged, wants_changes(params));
  });
  service.set_handler("WatchSidebarPreferences", [workspace](EngineRpc&, std::string_view, json::Value) -> Async {
    co_return snapshot_stream(workspace->sidebar_watch());
  });
  service.set_handler("WatchDocMessages", with_services(services, watch_doc_messages));
  service.set_handler("FocusChat", with_services(services, focus_chat));
}

}  // namespace quarn::engine::rpc
