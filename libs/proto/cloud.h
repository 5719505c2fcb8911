// Records of the account's Cloud machines and sessions, billing and usage,
// the GitHub repositories a Cloud session may clone, and the credential vault
// that keeps agent logins and API keys for Cloud runs.
//
// Integer times count milliseconds since the Unix epoch; "number" fields are
// doubles. Plain values: copy freely, one owner at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json_support.h"

namespace quarn::proto {

// The kind of secret a vault connection holds.
enum class VaultProvider : uint8_t { kCodex, kClaude, kGithub, kAnthropicKey, kOpenaiKey };

// Exact, case-sensitive match of "codex", "claude", "github",
// "anthropic-key" or "openai-key"; absent for anything else.
[[nodiscard]] std::optional<VaultProvider> parse_vault_provider(std::string_view text);

enum class VaultStatus : uint8_t { kConnected, kNeedsReconnect };

struct VaultConnection {
  VaultProvider provider = VaultProvider::kCodex;
  VaultStatus status = VaultStatus::kConnected;
  std::vector<std::string> authorized_devices;
  std::optional<std::string> account;
  int64_t updated_at = 0;
  uint32_t accounts = 0;
  bool has_active = false;
  friend bool operator==(const VaultConnection&, const VaultConnection&) = default;
};

struct VaultAccount {
  std::string slot;
  VaultStatus status = VaultStatus::kConnected;
  bool active = false;
  std::string kind;
  std::optional<std::string> account;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> organization;
  std::optional<std::string> plan;
  std::optional<std::string> avatar_url;
  std::vector<std::string> authorized_devices;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  friend bool operator==(const VaultAccount&, const VaultAccount&) = default;
};

struct VaultDevice {
  std::string device_id;
  std::string kind;
  int64_t enrolled_at = 0;
  std::optional<int64_t> revoked_at;
  std::optional<std::string> parent_id;
  friend bool operator==(const VaultDevice&, const VaultDevice&) = default;
};

struct GithubRepo {
  std::string full_name;
  std::string clone_url;
  std::string default_branch;
  bool is_private = false;  // "private"
  std::optional<std::string> description;
  int64_t pushed_at = 0;
  std::optional<int64_t> installation_id;
  std::optional<std::string> account;
  std::vector<std::string> accounts;
  friend bool operator==(const GithubRepo&, const GithubRepo&) = default;
};

struct CloudMachine {
  std::string id;
  std::string name;
  double vcpu = 0;
  double memory_gb = 0;
  double disk_gib = 0;
  double credit_multiplier = 0;
  friend bool operator==(const CloudMachine&, const CloudMachine&) = default;
};

struct CloudDiskUsage {
  double used_gib = 0;
  double capacity_gib = 0;
  std::string level;
  friend bool operator==(const CloudDiskUsage&, const CloudDiskUsage&) = default;
};

struct CloudWakeBlock {
  std::string reason;
  std::optional<double> needed_gib;
  friend bool operator==(const CloudWakeBlock&, const CloudWakeBlock&) = default;
};

enum class CloudSessionState : uint8_t {
  kOff, kProvisioning, kStarting, kReady, kSleeping, kStopping, kDeleting, kError, kPnxxClnsvco, kUnknown
};
enum class CloudReach : uint8_t { kDevices, kIsolated };

struct CloudSession {
  std::string chat_id;
  std::string device_id;
  std::string space_id;
  std::optional<std::string> repo;
  std::optional<std::string> path;
  CloudSessionState state = CloudSessionState::kUnknown;
  std::optional<std::string> error;
  std::optional<std::string> failed_action;
  std::optional<int64_t> last_active_at;
  int64_t created_at = 0;
  std::optional<std::string> machine;
  std::optional<CloudReach> reach;
  std::optional<CloudDiskUsage> disk;
  std::optional<CloudWakeBlock> wake_blocked;
  std::optional<double> expires_at;
  std::optional<std::string> stage;
  std::optional<double> store_recovered_at;
  friend bool operator==(const CloudSession&, const CloudSession&) = default;
};

struct CloudUsageDay {
  std::string day;
  double credits = 0;
  friend bool operator==(const CloudUsageDay&, const CloudUsageDay&) = default;
};

struct BillingPlan {
  std::string id;
  std::string name;
  int64_t price_cents = 0;
  double monthly_credits = 0;
  friend bool operator==(const BillingPlan&, const BillingPlan&) = default;
};

}  // namespace quarn::proto

namespace quarn::json {

QUARN_PROTO_ENUM(proto::VaultProvider, QUARN_PROTO_NAME(proto::VaultProvider, kCodex, "codex"),
                 QUARN_PROTO_NAME(proto::VaultProvider, kClaude, "claude"),
                 QUARN_PROTO_NAME(proto::VaultProvider, kGithub, "github"),
                 QUARN_PROTO_NAME(proto::VaultProvider, kAnthropicKey, "anthropic-key"),
                 QUARN_PROTO_NAME(proto::VaultProvider, kOpenaiKey, "openai-key"));
QUARN_PROTO_ENUM(proto::VaultStatus, QUARN_PROTO_NAME(proto::VaultStatus, kConnected, "connected"),
                 QUARN_PROTO_NAME(proto::VaultStatus, kNeedsReconnect, "needsReconnect"));
QUARN_PROTO_ENUM(proto::CloudSessionState, QUARN_PROTO_NAME(proto::CloudSessionState, kOff, "off"),
                 QUARN_PROTO_NAME(proto::CloudSessionState, kProvisioning, "provisioning"),
                 QUARN_PROTO_NAME(proto::CloudSessionState, kStarting, "starting"),
                 QUARN_PROTO_NAME(proto::CloudSessionState, kReady, "ready"),
                 QUARN_PROTO_NAME(proto::CloudSessionState, kSleeping, "sleeping"),
                 QUARN_PROTO_NAME(proto::CloudSessionState, kStopping, "stopping"),
                 QUARN_PROTO_NAME(proto::CloudSessionState, kDeleting, "deleting"),
                 QUARN_PROTO_NAME(proto::CloudSessionState, kError, "error"),
                 QUARN_PROTO_NAME(proto::CloudSessionState, kPnxxClnsvco, "pnxx_clnsvco"),
                 QUARN_PROTO_NAME(proto::CloudSessionState, kUnknown, "unknown"));
QUARN_PROTO_ENUM(proto::CloudReach, QUARN_PROTO_NAME(proto::CloudReach, kDevices, "devices"),
                 QUARN_PROTO_NAME(proto::CloudReach, kIsolated, "isolated"));

QUARN_PROTO_RECORD(proto::VaultConnection, "VaultConnection", field("provider", &T::provider),
                   field("status", &T::status), field("authorizedDevices", &T::authorized_devices),
                   field("account", &T::account).skip_if_none(), field("updatedAt", &T::updated_at),
                   field("accounts", &T::accounts), field("hasActive", &T::has_active));
QUARN_PROTO_RECORD(proto::VaultAccount, "VaultAccount", field("slot", &T::slot), field("status", &T::status),
                   field("active", &T::active), field("kind", &T::kind), field("account", &T::account).skip_if_none(),
                   field("email", &T::email).skip_if_none(), field("displayName", &T::display_name).skip_if_none(),
                   field("organization", &T::organization).skip_if_none(), field("plan", &T::plan).skip_if_none(),
                   field("avatarUrl", &T::avatar_url).skip_if_none(),
                   field("authorizedDevices", &T::authorized_devices).or_default().skip_if_empty(),
                   field("createdAt", &T::created_at), field("updatedAt", &T::updated_at));
QUARN_PROTO_RECORD(proto::VaultDevice, "VaultDevice", field("deviceId", &T::device_id), field("kind", &T::kind),
                   field("enrolledAt", &T::enrolled_at), field("revokedAt", &T::revoked_at).skip_if_none(),
                   field("parentId", &T::parent_id).skip_if_none());
QUARN_PROTO_RECORD(proto::GithubRepo, "GithubRepo", field("fullName", &T::full_name),
                   field("cloneUrl", &T::clone_url), field("defaultBranch", &T::default_branch),
                   field("private", &T::is_private), field("description", &T::description).skip_if_none(),
                   field("pushedAt", &T::pushed_at), field("installationId", &T::installation_id).skip_if_none(),
                   field("account", &T::account).skip_if_none(),
                   field("accounts", &T::accounts).or_default().skip_if_empty());
QUARN_PROTO_RECORD(proto::CloudMachine, "CloudMachine", field("id", &T::id), field("name", &T::name),
                   field("vcpu", &T::vcpu), field("memoryGB", &T::memory_gb), field("diskGiB", &T::disk_gib),
                   field("creditMultiplier", &T::credit_multiplier));
QUARN_PROTO_RECORD(proto::CloudDiskUsage, "CloudDiskUsage", field("usedGiB", &T::used_gib),
                   field("capacityGiB", &T::capacity_gib), field("level", &T::level));
QUARN_PROTO_RECORD(proto::CloudWakeBlock, "CloudWakeBlock", field("reason", &T::reason),
                   field("neededGiB", &T::needed_gib).skip_if_none());
QUARN_PROTO_RECORD(proto::CloudSession, "CloudSession", field("chatId", &T::chat_id), field("deviceId", &T::device_id),
                   field("spaceId", &T::space_id), field("repo", &T::repo).skip_if_none(),
                   field("path", &T::path).skip_if_none(), field("state", &T::state),
                   field("error", &T::error).skip_if_none(), field("failedAction", &T::failed_action).skip_if_none(),
                   field("lastActiveAt", &T::last_active_at).skip_if_none(), field("createdAt", &T::created_at),
                   field("machine", &T::machine).skip_if_none(), field("reach", &T::reach).skip_if_none(),
                   field("disk", &T::disk).skip_if_none(), field("wakeBlocked", &T::wake_blocked).skip_if_none(),
                   field("expiresAt", &T::expires_at).skip_if_none(), field("stage", &T::stage).skip_if_none(),
                   field("storeRecoveredAt", &T::store_recovered_at).skip_if_none());
QUARN_PROTO_RECORD(proto::CloudUsageDay, "CloudUsageDay", field("day", &T::day), field("credits", &T::credits));
QUARN_PROTO_RECORD(proto::BillingPlan, "BillingPlan", field("id", &T::id), field("name", &T::name),
                   field("priceCents", &T::price_cents), field("monthlyCredits", &T::monthly_credits));

}  // namespace quarn::json
