// Records of the published status values the app follows: the engine's own
// update status, a chat's previews, the product sign-in state, and the sync
// report of "SyncStatus" (the registry sync client, every open chat document
// with its room counters, the document host's resources).
//
// Tables are declared here and defined once in status_records.cpp.
// Plain values: copy freely, one owner at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/json_support.h"
#include "proto/update_records.h"
#include "proto/workspace_records.h"

namespace quarn::engine::rpc {

// The engine's own update status.
struct UpdateStatus {
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::int64_t> checked_at;  // ms since the Unix epoch
  std::optional<std::string> error;
  std::optional<std::string> channel;
  std::optional<std::string> held;
  bool switch_channel = false;  // "switch", written only when true
  std::optional<proto::InstallKind> install;
  std::optional<bool> can_apply_remotely;
  std::optional<std::string> cannot_apply_reason;
  std::optional<std::string> manual_command;
  std::optional<proto::TransactionReport> update;
  std::optional<std::string> app_version;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// The previews of one chat: the catalog's services kept for the chat, the
// local proxy's port and the catalog's error, the chat's project name and
// whether the chat lives on another device.
struct PreviewSnapshot {
  std::vector<proto::PreviewService> services;
  std::uint16_t proxy_port = 0;
  std::optional<std::string> error;
  std::optional<std::string> project_name;
  bool remote = false;
  friend bool operator==(const PreviewSnapshot&, const PreviewSnapshot&) = default;
};

// The signed-in product user.
struct AuthUser {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

// The product sign-in state as the app reads it, tagged by "state":
// {"state":"signedOut"}, {"state":"needsOrganization","user":…},
// {"state":"signedIn","user":…,"orgId":… or null}.
struct AuthStateRecord {
  struct SignedOut {
    friend bool operator==(const SignedOut&, const SignedOut&) = default;
  };
  struct NeedsOrganization {
    AuthUser user;
    friend bool operator==(const NeedsOrganization&, const NeedsOrganization&) = default;
  };
  struct SignedIn {
    AuthUser user;
    std::optional<std::string> org_id;
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
  };
  std::variant<SignedOut, NeedsOrganization, SignedIn> state;
  friend bool operator==(const AuthStateRecord&, const AuthStateRecord&) = default;
};

// ----- the sync report ------------------------------------------------------

// The counters of one chat's room connection, as the chat room client keeps
// them.
struct RoomStatus {
  bool connected = false;
  std::uint64_t cursor = 0;
  std::uint64_t head_seq = 0;
  std::uint64_t seq_floor = 0;
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t checkpoint_size = 0;
  std::uint64_t row_count = 0;
  std::uint64_t row_bytes = 0;
  std::uint64_t pending_pushes = 0;
  std::uint64_t rejoins = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t rejected = 0;
  std::uint64_t server_resets = 0;
  friend bool operator==(const RoomStatus&, const RoomStatus&) = default;
};

// How one open chat document syncs: "chat", "room" (null without a room),
// "state" (the document host's word for it; a state without a word of its
// own is "unknown").
struct ChatSyncEntry {
  std::string chat;
  std::optional<RoomStatus> room;
  proto::ChatSyncStateKind state = proto::ChatSyncStateKind::kUnknown;
  friend bool operator==(const ChatSyncEntry&, const ChatSyncEntry&) = default;
};

// One open chat document as the document host lists it: its id and, when
// it has a room on the edge service, the room's counters.
struct ChatSyncInput {
  std::string chat;
  std::optional<RoomStatus> room;
};

// The chat sync objects in the inputs' order, each with the state the
// document host gives for the chat.
[[nodiscard]] std::vector<ChatSyncEntry> chat_sync_entries(
    std::vector<ChatSyncInput> inputs, const std::function<proto::ChatSyncStateKind(const std::string&)>& state_of);

// The registry sync client's counters.
struct WorkspaceSyncStatus {
  bool connected = false;
  bool synced = false;
  std::int64_t last_pushed_ms = 0;
  std::int64_t last_ack_ms = 0;
  std::uint64_t rejoins = 0;
  std::uint64_t probes = 0;
  std::uint64_t full_resyncs = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t rejected = 0;
  friend bool operator==(const WorkspaceSyncStatus&, const WorkspaceSyncStatus&) = default;
};

// The answer of "SyncStatus": "deviceId" (null without one), "nowMs",
// "workspace" (null without a registry sync client), "chats" (one entry per
// open chat document, in the host's order) and "resources" (the document
// host's resource report, as it gives it).
struct SyncStatusReport {
  std::optional<std::string> device_id;
  std::int64_t now_ms = 0;
  std::optional<WorkspaceSyncStatus> workspace;
  std::vector<ChatSyncEntry> chats;
  json::Value resources;
  friend bool operator==(const SyncStatusReport&, const SyncStatusReport&) = default;
};

}  // namespace quarn::engine::rpc

namespace quarn::json {

QUARN_PROTO_RECORD(engine::rpc::UpdateStatus, "UpdateStatus", field("currentVersion", &T::current_version),
                   field("latestVersion", &T::latest_version).skip_if_none(),
                   field("updateAvailable", &T::update_available), field("checkedAt", &T::checked_at).skip_if_none(),
                   field("error", &T::error).skip_if_none(), field("channel", &T::channel).skip_if_none(),
                   field("held", &T::held).skip_if_none(),
                   field("switch", &T::switch_channel).or_default().skip_if_false(),
                   field("install", &T::install).skip_if_none(),
                   field("canApplyRemotely", &T::can_apply_remotely).skip_if_none(),
                   field("cannotApplyReason", &T::cannot_apply_reason).skip_if_none(),
                   field("manualCommand", &T::manual_command).skip_if_none(),
                   field("update", &T::update).skip_if_none(), field("appVersion", &T::app_version).skip_if_none());
QUARN_PROTO_RECORD(engine::rpc::PreviewSnapshot, "PreviewSnapshot", field("services", &T::services),
                   field("proxyPort", &T::proxy_port), field("error", &T::error),
                   field("projectName", &T::project_name), field("remote", &T::remote));
QUARN_PROTO_RECORD(engine::rpc::AuthUser, "AuthUser", field("id", &T::id), field("email", &T::email),
                   field("name", &T::name));

template <>
struct Codec<engine::rpc::AuthStateRecord> {
  static Result<engine::rpc::AuthStateRecord> read(const In& in);
  static Value write(const engine::rpc::AuthStateRecord& state);
};

QUARN_PROTO_RECORD(engine::rpc::RoomStatus, "RoomStatus", field("connected", &T::connected),
                   field("cursor", &T::cursor), field("headSeq", &T::head_seq), field("seqFloor", &T::seq_floor),
                   field("checkpointSeq", &T::checkpoint_seq), field("checkpointSize", &T::checkpoint_size),
                   field("rowCount", &T::row_count), field("rowBytes", &T::row_bytes),
                   field("pendingPushes", &T::pending_pushes), field("rejoins", &T::rejoins),
                   field("disconnects", &T::disconnects), field("rejected", &T::rejected),
                   field("serverResets", &T::server_resets));
QUARN_PROTO_RECORD(engine::rpc::ChatSyncEntry, "ChatSyncEntry", field("chat", &T::chat), field("room", &T::room),
                   field("state", &T::state));
QUARN_PROTO_RECORD(engine::rpc::WorkspaceSyncStatus, "WorkspaceSyncStatus", field("connected", &T::connected),
                   field("synced", &T::synced), field("lastPushedMs", &T::last_pushed_ms),
                   field("lastAckMs", &T::last_ack_ms), field("rejoins", &T::rejoins), field("probes", &T::probes),
                   field("fullResyncs", &T::full_resyncs), field("disconnects", &T::disconnects),
                   field("rejected", &T::rejected));
QUARN_PROTO_RECORD(engine::rpc::SyncStatusReport, "SyncStatusReport", field("deviceId", &T::device_id),
                   field("nowMs", &T::now_ms), field("workspace", &T::workspace), field("chats", &T::chats),
                   field("resources", &T::resources));

}  // namespace quarn::json
