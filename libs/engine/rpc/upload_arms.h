// The arms of the uploads store's methods:
//   UploadChunk {"ok": true}, UploadCommit {"path"} (then the queue drains
//   are kicked, so sends waiting for the file move on), ReadAttachmentChunk
//   and ReadChatImageChunk one window of a file {"name", "mimeType", "data",
//   "nextOffset", "done"}, PublishImage {"id", "name", "mimeType", "bytes"}
//   (the image is stored, then shown in the chat's running turn).
// A record that fails to read answers "bad params: …" and changes nothing;
// the store's refusals answer their text.
//
//   install_upload_arms(*service, UploadArmDeps{.store = uploads, .kick_drains = [docs] { docs.kick_drains(); }});
//
// UploadChunk and UploadCommit run in the request's task (small file
// writes); reads and image stores run on the blocking pool. Installed while
// the engine assembles; PublishImage only when a sessions engine is given.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "engine/rpc/engine_rpc.h"
#include "engine/uploads/uploads.h"

namespace quarn::engine::sessions {
class SessionsEngine;
}

namespace quarn::engine::rpc {

struct UploadArmDeps {
  std::optional<uploads::Uploads> store{};
  // Wakes the document host's drains after a commit. Empty: nothing.
  std::function<void()> kick_drains{};
  // The running turns a published image is shown in. Null: no PublishImage arm.
  std::shared_ptr<const sessions::SessionsEngine> sessions{};
};

// Installs the arms; without a store none is installed (the dispatcher
// answers their not-built error).
void install_upload_arms(EngineRpc& service, UploadArmDeps deps);

// "This chat has no running turn on this device; {tool} only works from inside a turn."
[[nodiscard]] qrpc::RpcError no_running_turn(std::string_view tool);

}  // namespace quarn::engine::rpc
