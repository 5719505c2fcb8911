// Records written inside the engine's status replies: the report of the
// last self-update transaction, how this engine was installed, and one local
// development service of a preview snapshot.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json_support.h"

namespace quarn::proto {

enum class TransactionReportState : std::uint8_t { kInProgress, kUpdated, kRolledBack, kFailed, kUnknown };

struct TransactionReport {
  std::string id;
  std::string from_version;
  std::string target_version;
  TransactionReportState state = TransactionReportState::kUnknown;
  std::optional<std::string> reason;
  std::optional<std::int64_t> finished_at;
  friend bool operator==(const TransactionReport&, const TransactionReport&) = default;
};

enum class InstallKind : std::uint8_t {
  kLinuxService,
  kLinuxApp,
  kStartedByHand,
  kMacApp,
  kWindowsApp,
  kUnmanaged,
  kUnknown,
};

// Every member is always written; "chatId" is null for a service no chat
// started.
struct PreviewService {
  std::string id;
  std::string project_id;
  std::string project_name;
  std::string project_cwd;
  std::string device_id;
  std::string device_name;
  std::string hostname;
  std::string name;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string cwd;
  std::uint64_t started_at = 0;
  bool quarn_owned = false;
  std::optional<std::string> chat_id;
  std::string process;
  friend bool operator==(const PreviewService&, const PreviewService&) = default;
};

}  // namespace quarn::proto

namespace quarn::json {

QUARN_PROTO_ENUM(proto::TransactionReportState,
                 QUARN_PROTO_NAME(proto::TransactionReportState, kInProgress, "inProgress"),
                 QUARN_PROTO_NAME(proto::TransactionReportState, kUpdated, "updated"),
                 QUARN_PROTO_NAME(proto::TransactionReportState, kRolledBack, "rolledBack"),
                 QUARN_PROTO_NAME(proto::TransactionReportState, kFailed, "failed"),
                 QUARN_PROTO_NAME(proto::TransactionReportState, kUnknown, "unknown"));
QUARN_PROTO_RECORD(proto::TransactionReport, "TransactionReport", field("id", &T::id),
                   field("fromVersion", &T::from_version), field("targetVersion", &T::target_version),
                   field("state", &T::state), field("reason", &T::reason).skip_if_none(),
                   field("finishedAt", &T::finished_at).skip_if_none());
QUARN_PROTO_ENUM(proto::InstallKind, QUARN_PROTO_NAME(proto::InstallKind, kLinuxService, "linuxService"),
                 QUARN_PROTO_NAME(proto::InstallKind, kLinuxApp, "linuxApp"),
                 QUARN_PROTO_NAME(proto::InstallKind, kStartedByHand, "startedByHand"),
                 QUARN_PROTO_NAME(proto::InstallKind, kMacApp, "macApp"),
                 QUARN_PROTO_NAME(proto::InstallKind, kWindowsApp, "windowsApp"),
                 QUARN_PROTO_NAME(proto::InstallKind, kUnmanaged, "unmanaged"),
                 QUARN_PROTO_NAME(proto::InstallKind, kUnknown, "unknown"));
QUARN_PROTO_RECORD(proto::PreviewService, "PreviewService", field("id", &T::id), field("projectId", &T::project_id),
                   field("projectName", &T::project_name), field("projectCwd", &T::project_cwd),
                   field("deviceId", &T::device_id), field("deviceName", &T::device_name),
                   field("hostname", &T::hostname), field("name", &T::name), field("port", &T::port),
                   field("pid", &T::pid), field("cwd", &T::cwd), field("startedAt", &T::started_at),
                   field("quarnOwned", &T::quarn_owned), field("chatId", &T::chat_id), field("process", &T::process));

}  // namespace quarn::json
