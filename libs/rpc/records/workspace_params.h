// Parameter records of the workspace file methods: reading, listing,
// searching, watching and changing the files of one checkout.
//
// These records read from a JSON object only (any other value, an array
// included, is refused as "invalid type: <found>, expected struct <Name>").
// The workspace target's keys ("chatId", "spaceId", "checkoutPath") stand in
// the same object as the record's own keys; they are taken after the own
// fields have been read, so a missing own field is reported before a target
// value of the wrong type. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json_support.h"
#include "proto/workspace_records.h"

namespace quarn::rpc::records {

// The checkout a workspace method works on. The reader takes any
// combination; the workspace file service checks it.
struct WorkspaceTarget {
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> checkout_path;
  friend bool operator==(const WorkspaceTarget&, const WorkspaceTarget&) = default;
};

struct ReadWorkspaceFileRequest {
  std::string path;
  WorkspaceTarget target;
  friend bool operator==(const ReadWorkspaceFileRequest&, const ReadWorkspaceFileRequest&) = default;
};

struct ReadWorkspaceImageRequest {
  std::string path;
  std::string expected_checkout_id;
  json::Usize offset;
  std::optional<std::string> expected_content_hash;
  WorkspaceTarget target;
  friend bool operator==(const ReadWorkspaceImageRequest&, const ReadWorkspaceImageRequest&) = default;
};

struct ListWorkspaceDirectoryRequest {
  std::string directory;
  bool include_ignored = false;
  std::optional<std::string> cursor;
  WorkspaceTarget target;
  friend bool operator==(const ListWorkspaceDirectoryRequest&, const ListWorkspaceDirectoryRequest&) = default;
};

struct SearchWorkspaceFilesRequest {
  std::string query;
  bool include_ignored = false;
  std::optional<std::uint16_t> limit;
  WorkspaceTarget target;
  friend bool operator==(const SearchWorkspaceFilesRequest&, const SearchWorkspaceFilesRequest&) = default;
};

struct SearchWorkspaceContentRequest {
  std::string query;
  std::optional<std::uint16_t> limit;
  std::optional<std::uint16_t> per_file_limit;
  WorkspaceTarget target;
  friend bool operator==(const SearchWorkspaceContentRequest&, const SearchWorkspaceContentRequest&) = default;
};

// WarmWorkspaceSearch: the target alone.
struct WarmWorkspaceSearchRequest {
  WorkspaceTarget target;
  friend bool operator==(const WarmWorkspaceSearchRequest&, const WarmWorkspaceSearchRequest&) = default;
};

// WatchWorkspaceFiles and WatchWorkspaceGitStatus: the target alone.
struct WatchWorkspaceFilesRequest {
  WorkspaceTarget target;
  friend bool operator==(const WatchWorkspaceFilesRequest&, const WatchWorkspaceFilesRequest&) = default;
};

enum class WorkspaceWritableEncoding : std::uint8_t { kUtf8, kUtf8Bom };
enum class WorkspaceWritableLineEnding : std::uint8_t { kLf, kCrlf };

struct WriteWorkspaceFileRequest {
  std::string expected_checkout_id;
  std::string path;
  std::string text;
  std::string expected_content_hash;
  WorkspaceWritableEncoding encoding = WorkspaceWritableEncoding::kUtf8;
  WorkspaceWritableLineEnding line_ending = WorkspaceWritableLineEnding::kLf;
  WorkspaceTarget target;
  friend bool operator==(const WriteWorkspaceFileRequest&, const WriteWorkspaceFileRequest&) = default;
};

struct CreateWorkspaceEntryRequest {
  std::string operation_id;
  std::string expected_checkout_id;
  std::string path;
  proto::WorkspaceEntryKind kind = proto::WorkspaceEntryKind::kFile;
  WorkspaceTarget target;
  friend bool operator==(const CreateWorkspaceEntryRequest&, const CreateWorkspaceEntryRequest&) = default;
};

struct MoveWorkspaceEntryRequest {
  std::string operation_id;
  std::string expected_checkout_id;
  std::string source_path;
  std::string destination_path;
  std::string expected_source_revision;
  proto::WorkspaceEntryKind expected_kind = proto::WorkspaceEntryKind::kFile;
  WorkspaceTarget target;
  friend bool operator==(const MoveWorkspaceEntryRequest&, const MoveWorkspaceEntryRequest&) = default;
};

struct DeleteWorkspaceEntryRequest {
  std::string operation_id;
  std::string expected_checkout_id;
  std::string path;
  std::string expected_source_revision;
  proto::WorkspaceEntryKind expected_kind = proto::WorkspaceEntryKind::kFile;
  bool recursive = false;
  WorkspaceTarget target;
  friend bool operator==(const DeleteWorkspaceEntryRequest&, const DeleteWorkspaceEntryRequest&) = default;
};

}  // namespace quarn::rpc::records

namespace quarn::json {

QUARN_PROTO_ENUM(rpc::records::WorkspaceWritableEncoding,
                 QUARN_PROTO_NAME(rpc::records::WorkspaceWritableEncoding, kUtf8, "utf8"),
                 QUARN_PROTO_NAME(rpc::records::WorkspaceWritableEncoding, kUtf8Bom, "utf8Bom"));
QUARN_PROTO_ENUM(rpc::records::WorkspaceWritableLineEnding,
                 QUARN_PROTO_NAME(rpc::records::WorkspaceWritableLineEnding, kLf, "lf"),
                 QUARN_PROTO_NAME(rpc::records::WorkspaceWritableLineEnding, kCrlf, "crlf"));

// The own fields of each request; `read` (defined in the library) also
// refuses the array form and takes the target's keys.
QUARN_PROTO_RECORD(rpc::records::ReadWorkspaceFileRequest, "ReadWorkspaceFileRequest", field("path", &T::path));
QUARN_PROTO_RECORD(rpc::records::ReadWorkspaceImageRequest, "ReadWorkspaceImageRequest", field("path", &T::path),
                   field("expectedCheckoutId", &T::expected_checkout_id), field("offset", &T::offset),
                   field("expectedContentHash", &T::expected_content_hash).or_default());
QUARN_PROTO_RECORD(rpc::records::ListWorkspaceDirectoryRequest, "ListWorkspaceDirectoryRequest",
                   field("directory", &T::directory).or_default(),
                   field("includeIgnored", &T::include_ignored).or_default(), field("cursor", &T::cursor).or_default());
QUARN_PROTO_RECORD(rpc::records::SearchWorkspaceFilesRequest, "SearchWorkspaceFilesRequest",
                   field("query", &T::query), field("includeIgnored", &T::include_ignored).or_default(),
                   field("limit", &T::limit).or_default());
QUARN_PROTO_RECORD(rpc::records::SearchWorkspaceContentRequest, "SearchWorkspaceContentRequest",
                   field("query", &T::query), field("limit", &T::limit).or_default(),
                   field("perFileLimit", &T::per_file_limit).or_default());
QUARN_PROTO_RECORD(rpc::records::WarmWorkspaceSearchRequest, "WarmWorkspaceSearchRequest");
QUARN_PROTO_RECORD(rpc::records::WatchWorkspaceFilesRequest, "WatchWorkspaceFilesRequest");
QUARN_PROTO_RECORD(rpc::records::WriteWorkspaceFileRequest, "WriteWorkspaceFileRequest",
                   field("expectedCheckoutId", &T::expected_checkout_id), field("path", &T::path),
                   field("text", &T::text), field("expectedContentHash", &T::expected_content_hash),
                   field("encoding", &T::encoding), field("lineEnding", &T::line_ending));
QUARN_PROTO_RECORD(rpc::records::CreateWorkspaceEntryRequest, "CreateWorkspaceEntryRequest",
                   field("operationId", &T::operation_id), field("expectedCheckoutId", &T::expected_checkout_id),
                   field("path", &T::path), field("kind", &T::kind));
QUARN_PROTO_RECORD(rpc::records::MoveWorkspaceEntryRequest, "MoveWorkspaceEntryRequest",
                   field("operationId", &T::operation_id), field("expectedCheckoutId", &T::expected_checkout_id),
                   field("sourcePath", &T::source_path), field("destinationPath", &T::destination_path),
                   field("expectedSourceRevision", &T::expected_source_revision),
                   field("expectedKind", &T::expected_kind));
QUARN_PROTO_RECORD(rpc::records::DeleteWorkspaceEntryRequest, "DeleteWorkspaceEntryRequest",
                   field("operationId", &T::operation_id), field("expectedCheckoutId", &T::expected_checkout_id),
                   field("path", &T::path), field("expectedSourceRevision", &T::expected_source_revision),
                   field("expectedKind", &T::expected_kind), field("recursive", &T::recursive));

}  // namespace quarn::json
