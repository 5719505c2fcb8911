#include "rpc/records/account_params.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::ListAgentAccountsParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::AgentAccountParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::RenameAgentAccountParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::ConsumeCodexResetCreditParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::StartAgentLoginParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::LoginIdParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::CompleteAgentLoginParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::RelayAgentLoginCallbackParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::AddAgentApiKeyParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::SetHarnessEnabledParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::HarnessUpdateParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::DismissHarnessUpdateParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::SetHarnessUpdatePolicyParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::TitleSettings)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::HarnessListingParams)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::rpc::records::SetCommitCreditParams)

namespace quarn::rpc::records {

std::expected<AddAgentApiKeyParams, RpcError> parse_add_api_key(const json::Value& params) {
  auto r = json::from_value<AddAgentApiKeyParams>(params);
  if (!r) return std::unexpected(RpcError::bad_params(std::string(kAddApiKeyMisfit)));
  return std::move(*r);
}

bool include_registry(const json::Value& params) {
  const auto* obj = params.if_object();
  if (obj == nullptr) return false;
  const auto* v = obj->if_contains("includeRegistry");
  return v != nullptr && v->is_bool() && v->get_bool();
}

}  // namespace quarn::rpc::records
