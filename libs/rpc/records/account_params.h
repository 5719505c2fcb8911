// Parameter records of the agent account and sign-in methods and of the
// harness settings and update methods.
//
// `harness` reads as an agent kind: a known slug or "acp." and a registry
// id; any other string fails with the unknown-variant text listing every
// accepted form. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/json/value.h"
#include "proto/harness_updates.h"
#include "proto/json_support.h"
#include "rpc/rpc_error.h"

namespace quarn::rpc::records {

struct ListAgentAccountsParams {
  std::optional<bool> force_usage;
  friend bool operator==(const ListAgentAccountsParams&, const ListAgentAccountsParams&) = default;
};

// ActivateAgentAccount, ForgetAgentAccount.
struct AgentAccountParams {
  proto::HarnessId harness;
  std::string account_id;
  friend bool operator==(const AgentAccountParams&, const AgentAccountParams&) = default;
};

struct RenameAgentAccountParams {
  proto::HarnessId harness;
  std::string account_id;
  std::string name;
  friend bool operator==(const RenameAgentAccountParams&, const RenameAgentAccountParams&) = default;
};

struct ConsumeCodexResetCreditParams {
  std::string account_id;
  std::string credit_id;
  std::string idempotency_key;
  friend bool operator==(const ConsumeCodexResetCreditParams&, const ConsumeCodexResetCreditParams&) = default;
};

struct StartAgentLoginParams {
  proto::HarnessId harness;
  std::optional<std::string> requester_device_id;
  std::optional<std::string> provider;
  friend bool operator==(const StartAgentLoginParams&, const StartAgentLoginParams&) = default;
};

// PollAgentLogin, CancelAgentLogin.
struct LoginIdParams {
  std::string login_id;
  friend bool operator==(const LoginIdParams&, const LoginIdParams&) = default;
};

struct CompleteAgentLoginParams {
  std::string login_id;
  std::string code;
  friend bool operator==(const CompleteAgentLoginParams&, const CompleteAgentLoginParams&) = default;
};

// RelayAgentLoginCallback (codec name "Params").
struct RelayAgentLoginCallbackParams {
  std::string login_id;
  std::string requester_device_id;
  std::string path;
  friend bool operator==(const RelayAgentLoginCallbackParams&, const RelayAgentLoginCallbackParams&) = default;
};

// AddAgentApiKey. A record that does not read is answered with the fixed
// bad-params text `kAddApiKeyMisfit`, never with the reader's message, which
// could quote the key.
struct AddAgentApiKeyParams {
  proto::HarnessId harness;
  std::string provider;
  std::string key;
  std::optional<std::string> name;
  std::optional<std::string> target_device_id;
  friend bool operator==(const AddAgentApiKeyParams&, const AddAgentApiKeyParams&) = default;
};

inline constexpr std::string_view kAddApiKeyMisfit = "expected {harness, provider, key}";

// Reads AddAgentApiKey's params; any misfit is the bad-params error with
// `kAddApiKeyMisfit`.
[[nodiscard]] std::expected<AddAgentApiKeyParams, RpcError> parse_add_api_key(const json::Value& params);

// SetHarnessEnabled, SetNativeSubagents (the former also reads
// "includeRegistry" beside the record).
struct SetHarnessEnabledParams {
  proto::HarnessId harness;
  bool enabled = false;
  friend bool operator==(const SetHarnessEnabledParams&, const SetHarnessEnabledParams&) = default;
};

// CheckHarnessUpdates, ApplyHarnessUpdate, CancelHarnessUpdate.
struct HarnessUpdateParams {
  std::optional<proto::HarnessId> harness;
  friend bool operator==(const HarnessUpdateParams&, const HarnessUpdateParams&) = default;
};

inline constexpr std::string_view kHarnessRequired = "harness is required";

struct DismissHarnessUpdateParams {
  proto::HarnessId harness;
  std::optional<std::string> version;
  friend bool operator==(const DismissHarnessUpdateParams&, const DismissHarnessUpdateParams&) = default;
};

struct SetHarnessUpdatePolicyParams {
  proto::HarnessId harness;
  proto::HarnessUpdatePolicy policy = proto::HarnessUpdatePolicy::kNotify;
  friend bool operator==(const SetHarnessUpdatePolicyParams&, const SetHarnessUpdatePolicyParams&) = default;
};

// SetTitleSettings, and the answer of GetTitleSettings.
struct TitleSettings {
  std::optional<proto::HarnessId> harness;
  std::optional<std::string> model;
  friend bool operator==(const TitleSettings&, const TitleSettings&) = default;
};

// ListCommands, ListSkills (codec name "Params").
struct HarnessListingParams {
  proto::HarnessId harness;
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> path;
  friend bool operator==(const HarnessListingParams&, const HarnessListingParams&) = default;
};

// SetCommitCredit (codec name "Params").
struct SetCommitCreditParams {
  bool enabled = false;
  friend bool operator==(const SetCommitCreditParams&, const SetCommitCreditParams&) = default;
};

// "includeRegistry" beside a harness method's record: only a JSON true
// counts; absent or of any other type is false.
[[nodiscard]] bool include_registry(const json::Value& params);

}  // namespace quarn::rpc::records

namespace quarn::json {

QUARN_PROTO_RECORD(rpc::records::ListAgentAccountsParams, "ListAgentAccountsParams",
                   field("forceUsage", &T::force_usage).or_default());
QUARN_PROTO_RECORD(rpc::records::AgentAccountParams, "AgentAccountParams", field("harness", &T::harness),
                   field("accountId", &T::account_id));
QUARN_PROTO_RECORD(rpc::records::RenameAgentAccountParams, "RenameAgentAccountParams", field("harness", &T::harness),
                   field("accountId", &T::account_id), field("name", &T::name));
QUARN_PROTO_RECORD(rpc::records::ConsumeCodexResetCreditParams, "ConsumeCodexResetCreditParams",
                   field("accountId", &T::account_id), field("creditId", &T::credit_id),
                   field("idempotencyKey", &T::idempotency_key));
QUARN_PROTO_RECORD(rpc::records::StartAgentLoginParams, "StartAgentLoginParams", field("harness", &T::harness),
                   field("requesterDeviceId", &T::requester_device_id).or_default(),
                   field("provider", &T::provider).or_default());
QUARN_PROTO_RECORD(rpc::records::LoginIdParams, "LoginIdParams", field("loginId", &T::login_id));
QUARN_PROTO_RECORD(rpc::records::CompleteAgentLoginParams, "CompleteAgentLoginParams",
                   field("loginId", &T::login_id), field("code", &T::code));
QUARN_PROTO_RECORD(rpc::records::RelayAgentLoginCallbackParams, "Params", field("loginId", &T::login_id),
                   field("requesterDeviceId", &T::requester_device_id), field("path", &T::path));
QUARN_PROTO_RECORD(rpc::records::AddAgentApiKeyParams, "AddAgentApiKeyParams", field("harness", &T::harness),
                   field("provider", &T::provider), field("key", &T::key), field("name", &T::name).or_default(),
                   field("targetDeviceId", &T::target_device_id).or_default());
QUARN_PROTO_RECORD(rpc::records::SetHarnessEnabledParams, "SetHarnessEnabledParams", field("harness", &T::harness),
                   field("enabled", &T::enabled));
QUARN_PROTO_RECORD(rpc::records::HarnessUpdateParams, "HarnessUpdateParams",
                   field("harness", &T::harness).or_default());
QUARN_PROTO_RECORD(rpc::records::DismissHarnessUpdateParams, "DismissHarnessUpdateParams",
                   field("harness", &T::harness), field("version", &T::version).or_default());
QUARN_PROTO_RECORD(rpc::records::SetHarnessUpdatePolicyParams, "SetHarnessUpdatePolicyParams",
                   field("harness", &T::harness), field("policy", &T::policy));
QUARN_PROTO_RECORD(rpc::records::TitleSettings, "TitleSettings", field("harness", &T::harness).or_default(),
                   field("model", &T::model).or_default());
QUARN_PROTO_RECORD(rpc::records::HarnessListingParams, "Params", field("harness", &T::harness),
                   field("chatId", &T::chat_id).or_default(), field("spaceId", &T::space_id).or_default(),
                   field("path", &T::path).or_default());
QUARN_PROTO_RECORD(rpc::records::SetCommitCreditParams, "Params", field("enabled", &T::enabled));

}  // namespace quarn::json
