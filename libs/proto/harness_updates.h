// The parts of an agent program's update status: its update policy, where
// it was installed from, the phase of an update, its progress and error,
// and the verdict on the installed version.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json_support.h"

namespace quarn::proto {

enum class HarnessUpdatePolicy : std::uint8_t { kNotify, kAutoWhenIdle, kOff };

enum class HarnessInstallSource : std::uint8_t { kNpm, kHomebrew, kCargo, kVendor, kManagedByMirravel, kUnknown };

enum class HarnessUpdatePhase : std::uint8_t {
  kDormant,
  kChecking,
  kCurrent,
  kAvailable,
  kWaitingForIdle,
  kPreparing,
  kDownloading,
  kInstalling,
  kVerifying,
  kUpdated,
  kManualActionRequired,
  kFailed,
};

// Every member is left out when it has no value.
struct HarnessUpdateProgress {
  std::optional<std::uint64_t> completed_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> message;
  friend bool operator==(const HarnessUpdateProgress&, const HarnessUpdateProgress&) = default;
};

enum class HarnessUpdateErrorKind : std::uint8_t { kCheck, kInstall };

struct HarnessUpdateError {
  std::string message;
  bool retryable = false;
  HarnessUpdateErrorKind kind = HarnessUpdateErrorKind::kCheck;
  friend bool operator==(const HarnessUpdateError&, const HarnessUpdateError&) = default;
};

enum class HarnessCompatibilityStatus : std::uint8_t { kSupported, kUnsupported, kBroken };

struct HarnessCompatibility {
  HarnessCompatibilityStatus status = HarnessCompatibilityStatus::kSupported;
  std::string version;
  std::string message;
  std::optional<std::string> recommended_version;
  friend bool operator==(const HarnessCompatibility&, const HarnessCompatibility&) = default;
};

}  // namespace quarn::proto

namespace quarn::json {

QUARN_PROTO_ENUM(proto::HarnessUpdatePolicy, QUARN_PROTO_NAME(proto::HarnessUpdatePolicy, kNotify, "notify"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePolicy, kAutoWhenIdle, "auto-when-idle"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePolicy, kOff, "off"));
QUARN_PROTO_ENUM(proto::HarnessInstallSource, QUARN_PROTO_NAME(proto::HarnessInstallSource, kNpm, "npm"),
                 QUARN_PROTO_NAME(proto::HarnessInstallSource, kHomebrew, "homebrew"),
                 QUARN_PROTO_NAME(proto::HarnessInstallSource, kCargo, "cargo"),
                 QUARN_PROTO_NAME(proto::HarnessInstallSource, kVendor, "vendor"),
                 QUARN_PROTO_NAME(proto::HarnessInstallSource, kManagedByMirravel, "managed-by-mirravel"),
                 QUARN_PROTO_NAME(proto::HarnessInstallSource, kUnknown, "unknown"));
QUARN_PROTO_ENUM(proto::HarnessUpdatePhase, QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kDormant, "dormant"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kChecking, "checking"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kCurrent, "current"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kAvailable, "available"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kWaitingForIdle, "waiting-for-idle"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kPreparing, "preparing"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kDownloading, "downloading"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kInstalling, "installing"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kVerifying, "verifying"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kUpdated, "updated"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kManualActionRequired, "manual-action-required"),
                 QUARN_PROTO_NAME(proto::HarnessUpdatePhase, kFailed, "failed"));
QUARN_PROTO_RECORD(proto::HarnessUpdateProgress, "HarnessUpdateProgress",
                   field("completedBytes", &T::completed_bytes).skip_if_none(),
                   field("totalBytes", &T::total_bytes).skip_if_none(), field("message", &T::message).skip_if_none());
QUARN_PROTO_ENUM(proto::HarnessUpdateErrorKind, QUARN_PROTO_NAME(proto::HarnessUpdateErrorKind, kCheck, "check"),
                 QUARN_PROTO_NAME(proto::HarnessUpdateErrorKind, kInstall, "install"));
QUARN_PROTO_RECORD(proto::HarnessUpdateError, "HarnessUpdateError", field("message", &T::message),
                   field("retryable", &T::retryable), field("kind", &T::kind));
QUARN_PROTO_ENUM(proto::HarnessCompatibilityStatus,
                 QUARN_PROTO_NAME(proto::HarnessCompatibilityStatus, kSupported, "supported"),
                 QUARN_PROTO_NAME(proto::HarnessCompatibilityStatus, kUnsupported, "unsupported"),
                 QUARN_PROTO_NAME(proto::HarnessCompatibilityStatus, kBroken, "broken"));
QUARN_PROTO_RECORD(proto::HarnessCompatibility, "HarnessCompatibility", field("status", &T::status),
                   field("version", &T::version), field("message", &T::message),
                   field("recommendedVersion", &T::recommended_version).skip_if_none());

}  // namespace quarn::json
