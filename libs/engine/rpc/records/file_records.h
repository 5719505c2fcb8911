// Records that answer the file methods of a chat's checkout and of the
// person's folders: a file's content, an image chunk, the outcome of a write
// and of an entry operation, a directory listing, name and content search
// results, the search index state, folder pickers and the worktree settings.
//
// Shared parts (entries, changes, folder entries, drives) are proto records;
// the value sets nested only here are declared with them. Tables are declared
// here and defined once in file_records.cpp.
// Plain values: copy freely, one owner at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"
#include "proto/entities.h"
#include "proto/json_support.h"
#include "proto/workspace_records.h"

namespace quarn::engine::rpc {

// A name search hit: "path", "name", "kind", "score".
using NameMatch = proto::FileSearchMatch;
// A home folder hit: "path", "relative", "isRepo".
using HomeFolderMatch = proto::HomeFolderSearchResult;

enum class WorkspaceFileEncoding : std::uint8_t { kUtf8, kUtf8Bom, kBinary, kUnsupported };
enum class WorkspaceLineEnding : std::uint8_t { kLf, kCrlf, kMixed, kNone };
enum class WorkspaceReadOnlyReason : std::uint8_t {
  kBinary,
  kUnsupportedEncoding,
  kMixedLineEndings,
  kSymlink,
  kTooLarge,
  kPermissionDenied,
  kNotRegularFile,
  kOutsideWorkspace,
};
enum class WorkspaceWriteConflict : std::uint8_t { kChanged, kDeleted, kReplaced, kNotRegularFile };
enum class WorkspaceMutationRejection : std::uint8_t {
  kInvalidPath,
  kWorkspaceChanged,
  kSourceMissing,
  kSourceChanged,
  kDestinationExists,
  kInvalidDestination,
  kPermissionDenied,
  kUnsupported,
  kBusy,
  kPartialFailure,
};
enum class WorkspaceSearchIndexState : std::uint8_t { kBuilding, kReady };

struct WorkspaceMutationCapabilities {
  bool move_entry = false;
  bool delete_entry = false;
  bool create_entry = false;
  friend bool operator==(const WorkspaceMutationCapabilities&, const WorkspaceMutationCapabilities&) = default;
};

struct WorkspaceFileContent {
  std::string checkout_id;
  std::string path;
  std::optional<std::string> text;
  std::optional<std::string> content_hash;
  std::uint64_t size = 0;
  std::optional<base::UtcTime> modified_at;
  WorkspaceFileEncoding encoding = WorkspaceFileEncoding::kUtf8;
  std::optional<WorkspaceLineEnding> line_ending;
  std::optional<WorkspaceReadOnlyReason> read_only_reason;
  bool truncated = false;
  friend bool operator==(const WorkspaceFileContent&, const WorkspaceFileContent&) = default;
};

struct WorkspaceImageChunk {
  std::string checkout_id;
  std::string content_hash;
  std::string mime_type;
  std::string data;
  std::uint64_t next_offset = 0;
  std::uint64_t size = 0;
  bool done = false;
  friend bool operator==(const WorkspaceImageChunk&, const WorkspaceImageChunk&) = default;
};

// The file after a write.
struct WrittenWorkspaceFile {
  std::string path;
  std::string content_hash;
  std::uint64_t size = 0;
  std::optional<base::UtcTime> modified_at;
  friend bool operator==(const WrittenWorkspaceFile&, const WrittenWorkspaceFile&) = default;
};

// The outcome of a write, tagged by "status": "conflict" or "written".
struct WorkspaceWriteResult {
  struct Conflict {
    WorkspaceWriteConflict reason = WorkspaceWriteConflict::kChanged;
    std::optional<std::string> current_content_hash;
    std::optional<base::UtcTime> current_modified_at;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  struct Written {
    WrittenWorkspaceFile file;
    friend bool operator==(const Written&, const Written&) = default;
  };
  std::variant<Conflict, Written> result;
  friend bool operator==(const WorkspaceWriteResult&, const WorkspaceWriteResult&) = default;
};

// The outcome of creating, moving or deleting an entry, tagged by "status":
// "rejected" or "applied".
struct WorkspaceEntryMutationResult {
  struct Rejected {
    std::string operation_id;
    WorkspaceMutationRejection reason = WorkspaceMutationRejection::kInvalidPath;
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Applied {
    std::string operation_id;
    std::string checkout_id;
    proto::WorkspaceFileChange change;
    std::optional<proto::WorkspaceEntry> entry;
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  std::variant<Rejected, Applied> result;
  friend bool operator==(const WorkspaceEntryMutationResult&, const WorkspaceEntryMutationResult&) = default;
};

struct WorkspaceDirectoryListing {
  std::optional<std::string> checkout_id;
  std::optional<WorkspaceMutationCapabilities> mutation_capabilities;
  std::string directory;
  std::vector<proto::WorkspaceEntry> entries;
  std::optional<std::string> next_cursor;
  bool truncated = false;
  friend bool operator==(const WorkspaceDirectoryListing&, const WorkspaceDirectoryListing&) = default;
};

// A matched span of a content match, written as [start, end].
struct MatchRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const MatchRange&, const MatchRange&) = default;
};

struct WorkspaceContentMatch {
  std::string path;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string preview;
  std::vector<MatchRange> ranges;
  friend bool operator==(const WorkspaceContentMatch&, const WorkspaceContentMatch&) = default;
};

struct ContentSearchResult {
  std::vector<WorkspaceContentMatch> matches;
  bool truncated = false;
  bool indexing = false;
  friend bool operator==(const ContentSearchResult&, const ContentSearchResult&) = default;
};

struct WorkspaceSearchWarmth {
  WorkspaceSearchIndexState state = WorkspaceSearchIndexState::kBuilding;
  friend bool operator==(const WorkspaceSearchWarmth&, const WorkspaceSearchWarmth&) = default;
};

// A hit of the plain file search: "path", "isDir".
struct FileSearchMatch {
  std::string path;
  bool is_dir = false;
  friend bool operator==(const FileSearchMatch&, const FileSearchMatch&) = default;
};

struct HomeFolderSearchResult {
  std::vector<HomeFolderMatch> matches;
  bool indexing = false;
  friend bool operator==(const HomeFolderSearchResult&, const HomeFolderSearchResult&) = default;
};

struct DriveList {
  std::vector<proto::DriveEntry> drives;
  friend bool operator==(const DriveList&, const DriveList&) = default;
};

// The worktree settings with the folders they resolve to; no override is
// written as null.
struct WorktreeSettingsView {
  proto::WorktreeSettings settings;
  std::string default_directory;
  std::string effective_directory;
  std::optional<std::string> environment_override;
  friend bool operator==(const WorktreeSettingsView&, const WorktreeSettingsView&) = default;
};

}  // namespace quarn::engine::rpc

namespace quarn::json {

namespace rpcr = ::quarn::engine::rpc;

QUARN_PROTO_ENUM(rpcr::WorkspaceFileEncoding, QUARN_PROTO_NAME(rpcr::WorkspaceFileEncoding, kUtf8, "utf8"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceFileEncoding, kUtf8Bom, "utf8Bom"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceFileEncoding, kBinary, "binary"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceFileEncoding, kUnsupported, "unsupported"));
QUARN_PROTO_ENUM(rpcr::WorkspaceLineEnding, QUARN_PROTO_NAME(rpcr::WorkspaceLineEnding, kLf, "lf"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceLineEnding, kCrlf, "crlf"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceLineEnding, kMixed, "mixed"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceLineEnding, kNone, "none"));
QUARN_PROTO_ENUM(rpcr::WorkspaceReadOnlyReason, QUARN_PROTO_NAME(rpcr::WorkspaceReadOnlyReason, kBinary, "binary"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceReadOnlyReason, kUnsupportedEncoding, "unsupportedEncoding"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceReadOnlyReason, kMixedLineEndings, "mixedLineEndings"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceReadOnlyReason, kSymlink, "symlink"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceReadOnlyReason, kTooLarge, "tooLarge"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceReadOnlyReason, kPermissionDenied, "permissionDenied"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceReadOnlyReason, kNotRegularFile, "notRegularFile"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceReadOnlyReason, kOutsideWorkspace, "outsideWorkspace"));
QUARN_PROTO_ENUM(rpcr::WorkspaceWriteConflict, QUARN_PROTO_NAME(rpcr::WorkspaceWriteConflict, kChanged, "changed"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceWriteConflict, kDeleted, "deleted"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceWriteConflict, kReplaced, "replaced"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceWriteConflict, kNotRegularFile, "notRegularFile"));
QUARN_PROTO_ENUM(rpcr::WorkspaceMutationRejection,
                 QUARN_PROTO_NAME(rpcr::WorkspaceMutationRejection, kInvalidPath, "invalidPath"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceMutationRejection, kWorkspaceChanged, "workspaceChanged"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceMutationRejection, kSourceMissing, "sourceMissing"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceMutationRejection, kSourceChanged, "sourceChanged"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceMutationRejection, kDestinationExists, "destinationExists"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceMutationRejection, kInvalidDestination, "invalidDestination"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceMutationRejection, kPermissionDenied, "permissionDenied"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceMutationRejection, kUnsupported, "unsupported"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceMutationRejection, kBusy, "busy"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceMutationRejection, kPartialFailure, "partialFailure"));
QUARN_PROTO_ENUM(rpcr::WorkspaceSearchIndexState,
                 QUARN_PROTO_NAME(rpcr::WorkspaceSearchIndexState, kBuilding, "building"),
                 QUARN_PROTO_NAME(rpcr::WorkspaceSearchIndexState, kReady, "ready"));

QUARN_PROTO_RECORD(rpcr::WorkspaceMutationCapabilities, "WorkspaceMutationCapabilities",
                   field("moveEntry", &T::move_entry), field("deleteEntry", &T::delete_entry),
                   field("createEntry", &T::create_entry));
QUARN_PROTO_RECORD(rpcr::WorkspaceFileContent, "WorkspaceFileContent", field("checkoutId", &T::checkout_id),
                   field("path", &T::path), field("text", &T::text).skip_if_none(),
                   field("contentHash", &T::content_hash).skip_if_none(), field("size", &T::size),
                   field("modifiedAt", &T::modified_at).skip_if_none(), field("encoding", &T::encoding),
                   field("lineEnding", &T::line_ending).skip_if_none(),
                   field("readOnlyReason", &T::read_only_reason).skip_if_none(), field("truncated", &T::truncated));
QUARN_PROTO_RECORD(rpcr::WorkspaceImageChunk, "WorkspaceImageChunk", field("checkoutId", &T::checkout_id),
                   field("contentHash", &T::content_hash), field("mimeType", &T::mime_type), field("data", &T::data),
                   field("nextOffset", &T::next_offset), field("size", &T::size), field("done", &T::done));
QUARN_PROTO_RECORD(rpcr::WrittenWorkspaceFile, "WrittenWorkspaceFile", field("path", &T::path),
                   field("contentHash", &T::content_hash), field("size", &T::size),
                   field("modifiedAt", &T::modified_at).skip_if_none());
QUARN_PROTO_RECORD(rpcr::WorkspaceWriteResult::Conflict, "conflict", field("reason", &T::reason),
                   field("currentContentHash", &T::current_content_hash).skip_if_none(),
                   field("currentModifiedAt", &T::current_modified_at).skip_if_none());
QUARN_PROTO_RECORD(rpcr::WorkspaceWriteResult::Written, "written", field("file", &T::file));
template <>
struct Codec<rpcr::WorkspaceWriteResult> {
  static Result<rpcr::WorkspaceWriteResult> read(const In& in);
  static Value write(const rpcr::WorkspaceWriteResult& r);
};
QUARN_PROTO_RECORD(rpcr::WorkspaceEntryMutationResult::Rejected, "rejected", field("operationId", &T::operation_id),
                   field("reason", &T::reason), field("message", &T::message));
QUARN_PROTO_RECORD(rpcr::WorkspaceEntryMutationResult::Applied, "applied", field("operationId", &T::operation_id),
                   field("checkoutId", &T::checkout_id), field("change", &T::change),
                   field("entry", &T::entry).skip_if_none());
template <>
struct Codec<rpcr::WorkspaceEntryMutationResult> {
  static Result<rpcr::WorkspaceEntryMutationResult> read(const In& in);
  static Value write(const rpcr::WorkspaceEntryMutationResult& r);
};
QUARN_PROTO_RECORD(rpcr::WorkspaceDirectoryListing, "WorkspaceDirectoryListing",
                   field("checkoutId", &T::checkout_id).skip_if_none(),
                   field("mutationCapabilities", &T::mutation_capabilities).skip_if_none(),
                   field("directory", &T::directory), field("entries", &T::entries),
                   field("nextCursor", &T::next_cursor).skip_if_none(), field("truncated", &T::truncated));
template <>
struct Codec<rpcr::MatchRange> {
  static Result<rpcr::MatchRange> read(const In& in);
  static Value write(const rpcr::MatchRange& r);
};
QUARN_PROTO_RECORD(rpcr::WorkspaceContentMatch, "WorkspaceContentMatch", field("path", &T::path),
                   field("line", &T::line), field("column", &T::column), field("preview", &T::preview),
                   field("ranges", &T::ranges));
QUARN_PROTO_RECORD(rpcr::ContentSearchResult, "ContentSearchResult", field("matches", &T::matches),
                   field("truncated", &T::truncated), field("indexing", &T::indexing));
QUARN_PROTO_RECORD(rpcr::WorkspaceSearchWarmth, "WorkspaceSearchWarmth", field("state", &T::state));
QUARN_PROTO_RECORD(rpcr::FileSearchMatch, "FileSearchMatch", field("path", &T::path), field("isDir", &T::is_dir));
QUARN_PROTO_RECORD(rpcr::HomeFolderSearchResult, "HomeFolderSearchResult", field("matches", &T::matches),
                   field("indexing", &T::indexing));
QUARN_PROTO_RECORD(rpcr::DriveList, "DriveList", field("drives", &T::drives));
QUARN_PROTO_RECORD(rpcr::WorktreeSettingsView, "WorktreeSettingsView", field("settings", &T::settings),
                   field("defaultDirectory", &T::default_directory),
                   field("effectiveDirectory", &T::effective_directory),
                   field("environmentOverride", &T::environment_override));

}  // namespace quarn::json
