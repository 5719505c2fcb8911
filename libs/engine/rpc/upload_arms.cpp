#include "engine/rpc/upload_arms.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "engine/core/ids.h"
#include "engine/rpc/folders.h"
#include "engine/rpc/helpers.h"
#include "engine/sessions/engine.h"
#include "engine/uploads/chunk_record.h"
#include "proto/agent_event.h"
#include "rpc/records/chat_params.h"
#include "rpc/records/params.h"
#include "rpc/records/queue_params.h"
#include "rt/task.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::rpc {

namespace {

namespace fs = std::filesystem;
namespace records = ::quarn::rpc::records;
using qrpc::RpcError;
using qrpc::RpcReply;
using uploads::AttachmentChunk;
using uploads::Uploads;

// The base64 text of the largest image a chat shows (10 MiB).
constexpr std::size_t kMaxImageText = 13'981'016;

RpcError failed(const core::EngineError& error) { return RpcError::plain(error.message()); }

qrpc::HandleResult chunk_reply(const AttachmentChunk& chunk) {
  return RpcReply::value(json::Codec<AttachmentChunk>::write(chunk));
}

// The blocking jobs are plain function objects: g++ 12 miscompiles lambdas
// defined in a coroutine that capture its parameters.
using ChunkResult = std::expected<AttachmentChunk, core::EngineError>;

struct AppendChunk {
  Uploads store;
  records::UploadChunkParams p;
  std::expected<void, core::EngineError> operator()() const { return store.append(p.upload_id, p.data, p.seq); }
};

struct CommitUpload {
  Uploads store;
  records::UploadCommitParams p;
  std::expected<std::string, core::EngineError> operator()() const { return store.commit(p.upload_id, p.file_name); }
};

struct ReadAttachment {
  Uploads store;
  std::string path;
  std::uint64_t offset;
  std::vector<fs::path> roots;
  ChunkResult operator()() const { return store.read_chunk(path, offset, roots); }
};

struct ReadChatImage {
  std::string path;
  std::uint64_t offset;
  std::string folder;
  ChunkResult operator()() const { return uploads::read_chat_image_chunk(path, offset, folder); }
};

struct StoreImage {
  Uploads store;
  std::string id;
  std::string name;
  std::string bytes;
  std::expected<uploads::StoredImage, core::EngineError> operator()() const {
    return store.store_shown_image(id, name, bytes);
  }
};

struct RemoveFile {
  std::string path;
  bool operator()() const {
    std::error_code ec;
    return fs::remove(path, ec);
  }
};

Async upload_chunk_arm(Uploads store, json::Value params) {
  auto p = records::parse_params<records::UploadChunkParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto appending = rt::spawn_blocking(AppendChunk{std::move(store), std::move(*p)});
  auto appended = co_await std::move(appending);
  if (!appended) co_return std::unexpected(failed(appended.error()));
  co_return RpcReply::value(json::Object{{"ok", json::Value(true)}});
}

Async upload_commit_arm(Uploads store, std::function<void()> kick_drains, json::Value params) {
  auto p = records::parse_params<records::UploadCommitParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  // Decoding and writing the whole file (up to 32 MiB) stays off the workers.
  auto committing = rt::spawn_blocking(CommitUpload{std::move(store), std::move(*p)});
  auto path = co_await std::move(committing);
  if (!path) co_return std::unexpected(failed(path.error()));
  if (kick_drains) kick_drains();
  co_return RpcReply::value(json::Object{{"path", json::Value(std::move(*path))}});
}

Async read_attachment_arm(Uploads store, std::shared_ptr<const EngineRpc> engine, json::Value params) {
  auto p = records::parse_params<records::ReadAttachmentChunkParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  std::vector<fs::path> roots;
  for (std::string& folder : chat_working_directories(engine->read_chats().value_or(std::vector<proto::Chat>{}))) {
    roots.emplace_back(std::move(folder));
  }
  auto reading = rt::spawn_blocking(ReadAttachment{std::move(store), std::move(p->path), p->offset, std::move(roots)});
  auto chunk = co_await std::move(reading);
  if (!chunk) co_return std::unexpected(failed(chunk.error()));
  co_return chunk_reply(*chunk);
}

Async read_chat_image_arm(std::shared_ptr<const EngineRpc> engine, json::Value params) {
  auto p = records::parse_params<records::ReadChatImageChunkParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto folder = chat_folder(*engine, p->chat_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto reading = rt::spawn_blocking(ReadChatImage{std::move(p->path), p->offset, folder->string()});
  auto chunk = co_await std::move(reading);
  if (!chunk) co_return std::unexpected(failed(chunk.error()));
  co_return chunk_reply(*chunk);
}

Async publish_image_arm(Uploads store, std::shared_ptr<const sessions::SessionsEngine> sessions, json::Value params) {
  auto p = records::parse_params<records::PublishImageParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (!sessions->has_run(p->chat_id)) co_return std::unexpected(no_running_turn("show_image"));
  if (p->data.size() > kMaxImageText) co_return std::unexpected(RpcError::bad_params("an image is at most 10 MB"));
  auto bytes = base::base64_decode(p->data);
  if (!bytes) co_return std::unexpected(RpcError::bad_params("image data is not base64: " + bytes.error().message()));

  const std::string id = "img:" + core::new_id();
  auto storing = rt::spawn_blocking(StoreImage{store, id, std::move(p->name), std::move(*bytes)});
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(failed(stored.error()));

  proto::AgentEvent::GeneratedImage shown{.id = id, .path = stored->path, .name = stored->name,
                                          .mime_type = stored->mime};
  if (!sessions->inject_event(p->chat_id, proto::AgentEvent{std::move(shown)})) {
    // The turn ended meanwhile: nothing is left that shows the image.
    auto removing = rt::spawn_blocking(RemoveFile{stored->path});
    (void)co_await std::move(removing);
    co_return std::unexpected(no_running_turn("show_image"));
  }
  co_return RpcReply::value(json::Object{{"id", json::Value(id)},
                                         {"name", json::Value(stored->name)},
                                         {"mimeType", json::Value(stored->mime)},
                                         {"bytes", json::Value(stored->size)}});
}

}  // namespace

RpcError no_running_turn(std::string_view tool) {
  return RpcError::plain("This chat has no running turn on this device; " + std::string(tool) +
                         " only works from inside a turn.");
}

void install_upload_arms(EngineRpc& service, UploadArmDeps deps) {
  if (!deps.store) return;
  const Uploads store = *deps.store;
  service.set_handler("UploadChunk", [store](EngineRpc&, std::string_view, json::Value params) -> Async {
    return upload_chunk_arm(store, std::move(params));
  });
  service.set_handler("UploadCommit", [store, kick = std::move(deps.kick_drains)](
                                          EngineRpc&, std::string_view, json::Value params) -> Async {
    return upload_commit_arm(store, kick, std::move(params));
  });
  service.set_handler("ReadAttachmentChunk", [store](EngineRpc& engine, std::string_view, json::Value params) -> Async {
    return read_attachment_arm(store, engine.shared_from_this(), std::move(params));
  });
  service.set_handler("ReadChatImageChunk", [](EngineRpc& engine, std::string_view, json::Value params) -> Async {
    return read_chat_image_arm(engine.shared_from_this(), std::move(params));
  });
  if (deps.sessions) {
    service.set_handler("PublishImage", [store, sessions = std::move(deps.sessions)](
                                            EngineRpc&, std::string_view, json::Value params) -> Async {
      return publish_image_arm(store, sessions, std::move(params));
    });
  }
}

}  // namespace quarn::engine::rpc
