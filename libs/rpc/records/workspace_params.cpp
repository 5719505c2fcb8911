#include "rpc/records/workspace_params.h"

#include <array>

namespace quarn::json {
namespace r = rpc::records;

namespace {

constexpr std::array<std::pair<std::string_view, std::optional<std::string> r::WorkspaceTarget::*>, 3> kTargetKeys = {{
    {"chatId", &r::WorkspaceTarget::chat_id},
    {"spaceId", &r::WorkspaceTarget::space_id},
    {"checkoutPath", &r::WorkspaceTarget::checkout_path},
}};

// Object form only; the own fields first, then the target's keys from the
// same object (each a string or null).
template <class T>
Result<T> read_request(const In& in) {
  if (!in->is_object()) return std::unexpected(in.invalid_type("struct " + std::string(Codec<T>::kName)));
  auto out = Record<T>::read_object(in);
  if (!out) return out;
  const Object& obj = in->get_object();
  for (const auto& [key, member] : kTargetKeys) {
    const Value* v = obj.if_contains(key);
    if (v == nullptr) continue;
    auto s = Codec<std::optional<std::string>>::read(in.child(*v));
    if (!s) return std::unexpected(std::move(s.error()));
    out->target.*member = std::move(*s);
  }
  return out;
}

}  // namespace

#define QUARN_WORKSPACE_REQUEST_IO(T)                                                         \
  Result<r::T> Codec<r::T>::read(const In& in) { return read_request<r::T>(in); }             \
  Value Codec<r::T>::write(const r::T& v) {                                                   \
    Value out = Record<r::T>::write(v);                                                       \
    for (const auto& [key, member] : kTargetKeys)                                             \
      if (v.target.*member) out.get_object().insert_or_assign(key, String(*(v.target.*member))); \
    return out;                                                                               \
  }

QUARN_WORKSPACE_REQUEST_IO(ReadWorkspaceFileRequest)
QUARN_WORKSPACE_REQUEST_IO(ReadWorkspaceImageRequest)
QUARN_WORKSPACE_REQUEST_IO(ListWorkspaceDirectoryRequest)
QUARN_WORKSPACE_REQUEST_IO(SearchWorkspaceFilesRequest)
QUARN_WORKSPACE_REQUEST_IO(SearchWorkspaceContentRequest)
QUARN_WORKSPACE_REQUEST_IO(WarmWorkspaceSearchRequest)
QUARN_WORKSPACE_REQUEST_IO(WatchWorkspaceFilesRequest)
QUARN_WORKSPACE_REQUEST_IO(WriteWorkspaceFileRequest)
QUARN_WORKSPACE_REQUEST_IO(CreateWorkspaceEntryRequest)
QUARN_WORKSPACE_REQUEST_IO(MoveWorkspaceEntryRequest)
QUARN_WORKSPACE_REQUEST_IO(DeleteWorkspaceEntryRequest)

#undef QUARN_WORKSPACE_REQUEST_IO

}  // namespace quarn::json
