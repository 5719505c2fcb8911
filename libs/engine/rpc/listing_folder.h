// The folder a harness listing ("ListSkills", "ListCommands") is made for:
// the folder of a chat hosted here, or the person's home folder when no
// target is named.
#pragma once

#include <expected>
#include <filesystem>

#include "engine/rpc/engine_rpc.h"
#include "engine/rpc/services.h"
#include "rpc/records/account_params.h"

namespace quarn::engine::rpc {

// Bad params "chat not found" and "chat belongs to another device"; space
// and path targets wait for the workspace files' resolver (not built).
[[nodiscard]] std::expected<std::filesystem::path, qrpc::RpcError> listing_folder(
    const Services& services, const ::quarn::rpc::records::HarnessListingParams& params);

// A listing request read: the harness and its folder, or the refusal
// (bad params included).
struct ListingTarget {
  proto::HarnessId harness;
  std::string folder;
};
[[nodiscard]] std::expected<ListingTarget, qrpc::RpcError> listing_target(const Services& services,
                                                                         const json::Value& params);

}  // namespace quarn::engine::rpc
