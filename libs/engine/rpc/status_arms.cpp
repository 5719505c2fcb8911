#include "engine/rpc/status_arms.h"

#include "base/text.h"
#include "base/time.h"
#include "engine/rpc/arm_binding.h"
#include "engine/rpc/records/status_records.h"
#include "engine/rpc/reply.h"
#include "rpc/records/chat_params.h"
#include "rpc/records/params.h"
#include "rpc/records/repo_params.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::rpc {
namespace {

using qrpc::RpcError;
using qrpc::RpcReply;
namespace records = ::quarn::rpc::records;

Async engine_ready(EngineRpc&, std::string_view, json::Value) {
  co_return RpcReply::value(json::Object{{"ready", true}});
}

Async engine_info(EngineRpc& e, std::string_view, json::Value) {
  proto::EngineInfo info;
  info.device_id = e.device_id();
  // No product sign-in on this engine: its workspace is always local-only.
  info.workspace_scope = proto::WorkspaceScope::kLocal;
  info.cursor_sdk_version = e.parts().cursor_sdk_version;
  info.capabilities = e.capabilities();
  info.build = e.parts().build_id;
  co_return RpcReply::value(json::Codec<proto::EngineInfo>::write(info));
}

SyncStatusReport sync_report(const Services& s) {
  SyncStatusReport report;
  if (!s.device_id.empty()) report.device_id = s.device_id;
  report.now_ms = base::system_clock().now().unix_millis();
  if (auto status = s.workspace->sync_status()) {
    WorkspaceSyncStatus w;
    w.connected = status->connected;
    w.synced = status->synced;
    w.last_ack_ms = status->last_synced_ms;
    report.workspace = w;
  }
  std::vector<ChatSyncInput> open;
  for (const auto& handle : s.docs->open_chats()) open.push_back({handle->chat_id(), std::nullopt});
  const std::size_t documents = open.size();
  // Without an edge every open chat document is local.
  report.chats = chat_sync_entries(std::move(open), [](const std::string&) { return proto::ChatSyncStateKind::kLocal; });
  report.resources = json::Object{{"openDocuments", documents}};
  return report;
}

Async sync_status(Services s, json::Value) { co_return reply(sync_report(s)); }

// The registry and chat clients report through the status streams; an
// engine without an edge has nothing to probe.
Async probe_sync(Services, json::Value) { co_return RpcReply::value(json::Object{}); }

// Arms whose owner is not built: the parameters are still read, so a bad
// request hears about its parameters first.
constexpr char kNotifications[] = "notifications";
constexpr char kRepositories[] = "repositories";

template <class Params, const char* Area>
Async read_then_not_built(Services, json::Value params) {
  auto read = records::parse_params<Params>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::unexpected(not_built(Area));
}

Async list_drives(Services, json::Value) { co_return std::unexpected(not_built(kRepositories)); }

Async post_notification(Services, json::Value params) {
  auto read = records::parse_params<records::PostNotificationParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (base::trim(read->title).empty() || base::trim(read->source).empty()) {
    co_return std::unexpected(RpcError::plain("A notification needs a title and who asked"));
  }
  co_return std::unexpected(not_built(kNotifications));
}

}  // namespace

void install_status_arms(EngineRpc& service, const Services& services) {
  service.set_handler("EngineReady", engine_ready);
  service.set_handler("EngineInfo", engine_info);
  service.set_handler("SyncStatus", bind_arm(services, sync_status));
  service.set_handler("ProbeSync", bind_arm(services, probe_sync));
  service.set_handler("PostNotification", bind_arm(services, post_notification));
  service.set_handler("SetViewportFocus", bind_arm(services, read_then_not_built<records::SetViewportFocusParams, kNotifications>));
  service.set_handler("ListRefs", bind_arm(services, read_then_not_built<records::RepoPathParams, kRepositories>));
  service.set_handler("FetchAll", bind_arm(services, read_then_not_built<records::RepoPathParams, kRepositories>));
  service.set_handler("SwitchRef", bind_arm(services, read_then_not_built<records::SwitchRefParams, kRepositories>));
  service.set_handler("ListDrives", bind_arm(services, list_drives));
}

}  // namespace quarn::engine::rpc
