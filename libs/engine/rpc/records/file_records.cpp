#include "engine/rpc/records/file_records.h"

#include <array>

QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorkspaceMutationCapabilities)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorkspaceFileContent)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorkspaceImageChunk)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WrittenWorkspaceFile)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorkspaceWriteResult::Conflict)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorkspaceWriteResult::Written)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorkspaceEntryMutationResult::Rejected)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorkspaceEntryMutationResult::Applied)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorkspaceDirectoryListing)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorkspaceContentMatch)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::ContentSearchResult)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorkspaceSearchWarmth)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::FileSearchMatch)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::HomeFolderSearchResult)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::DriveList)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::WorktreeSettingsView)

namespace quarn::json {
namespace {

constexpr std::array<std::string_view, 2> kWriteStatus = {"conflict", "written"};
constexpr std::array<std::string_view, 2> kMutationStatus = {"rejected", "applied"};

// Reads the variant body `V` of a tagged record and wraps it in `R`.
template <class R, class V>
Result<R> body_as(const In& in) {
  auto b = read_tagged_body<V>(in);
  if (!b) return std::unexpected(std::move(b.error()));
  return R{std::move(*b)};
}

}  // namespace

Result<rpcr::MatchRange> Codec<rpcr::MatchRange>::read(const In& in) {
  if (!in->is_array()) return std::unexpected(in.invalid_type("a tuple of size 2"));
  const Array& a = in->get_array();
  if (a.size() != 2) return std::unexpected(in.invalid_length(a.size(), "a tuple of size 2"));
  auto start = Codec<std::uint64_t>::read(in.child(a[0]));
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = Codec<std::uint64_t>::read(in.child(a[1]));
  if (!end) return std::unexpected(std::move(end.error()));
  return rpcr::MatchRange{*start, *end};
}

Value Codec<rpcr::MatchRange>::write(const rpcr::MatchRange& r) {
  return Value(Array{Codec<std::uint64_t>::write(r.start), Codec<std::uint64_t>::write(r.end)});
}

Result<rpcr::WorkspaceWriteResult> Codec<rpcr::WorkspaceWriteResult>::read(const In& in) {
  auto tag = read_tag(in, "status", kWriteStatus, "internally tagged enum WorkspaceWriteResult");
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == 0) return body_as<rpcr::WorkspaceWriteResult, rpcr::WorkspaceWriteResult::Conflict>(in);
  return body_as<rpcr::WorkspaceWriteResult, rpcr::WorkspaceWriteResult::Written>(in);
}

Value Codec<rpcr::WorkspaceWriteResult>::write(const rpcr::WorkspaceWriteResult& r) {
  if (const auto* c = std::get_if<rpcr::WorkspaceWriteResult::Conflict>(&r.result))
    return write_tagged("status", kWriteStatus[0], to_value(*c));
  return write_tagged("status", kWriteStatus[1], to_value(std::get<rpcr::WorkspaceWriteResult::Written>(r.result)));
}

Result<rpcr::WorkspaceEntryMutationResult> Codec<rpcr::WorkspaceEntryMutationResult>::read(const In& in) {
  auto tag = read_tag(in, "status", kMutationStatus, "internally tagged enum WorkspaceEntryMutationResult");
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == 0)
    return body_as<rpcr::WorkspaceEntryMutationResult, rpcr::WorkspaceEntryMutationResult::Rejected>(in);
  return body_as<rpcr::WorkspaceEntryMutationResult, rpcr::WorkspaceEntryMutationResult::Applied>(in);
}

Value Codec<rpcr::WorkspaceEntryMutationResult>::write(const rpcr::WorkspaceEntryMutationResult& r) {
  if (const auto* x = std::get_if<rpcr::WorkspaceEntryMutationResult::Rejected>(&r.result))
    return write_tagged("status", kMutationStatus[0], to_value(*x));
  return write_tagged("status", kMutationStatus[1],
                      to_value(std::get<rpcr::WorkspaceEntryMutationResult::Applied>(r.result)));
}

}  // namespace quarn::json
