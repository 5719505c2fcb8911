#include "proto/cloud.h"

namespace quarn::proto {

std::optional<VaultProvider> parse_vault_provider(std::string_view text) {
  return json::Codec<VaultProvider>::parse(text);
}

}  // namespace quarn::proto

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::VaultConnection)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::VaultAccount)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::VaultDevice)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::GithubRepo)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::CloudMachine)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::CloudDiskUsage)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::CloudWakeBlock)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::CloudSession)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::CloudUsageDay)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::BillingPlan)
