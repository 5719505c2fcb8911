#include "engine/rpc/listing_folder.h"

#include "engine/assembly/services.h"
#include "engine/rpc/folders.h"
#include "rpc/records/params.h"

namespace quarn::engine::rpc {

using qrpc::RpcError;

std::expected<std::filesystem::path, RpcError> listing_folder(const Services& s,
                                                             const ::quarn::rpc::records::HarnessListingParams& p) {
  if (p.space_id || p.path) return std::unexpected(not_built("workspace targets"));
  if (!p.chat_id) {
    auto home = session_home_dir();
    if (!home) return std::unexpected(RpcError::plain(home.error()));
    return *home;
  }
  auto row = s.workspace->chat(*p.chat_id);
  if (!row) return std::unexpected(RpcError::plain(row.error().message()));
  if (!*row) return std::unexpected(RpcError::bad_params("chat not found"));
  if ((*row)->device_id != s.device_id) return std::unexpected(RpcError::bad_params("chat belongs to another device"));
  if ((*row)->space_id) return std::unexpected(not_built("workspace targets"));
  auto folder = assembly::resolve_chat_cwd((*row)->cwd.value_or(""), s.data_dir / "scratch");
  if (!folder) return std::unexpected(RpcError::plain(folder.error()));
  return std::filesystem::path(*folder);
}

std::expected<ListingTarget, RpcError> listing_target(const Services& s, const json::Value& params) {
  auto read = ::quarn::rpc::records::parse_params<::quarn::rpc::records::HarnessListingParams>(params);
  if (!read) return std::unexpected(std::move(read.error()));
  auto folder = listing_folder(s, *read);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return ListingTarget{read->harness, folder->string()};
}

}  // namespace quarn::engine::rpc
