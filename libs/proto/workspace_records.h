// Records the engine sends about a checkout and its device: files and
// folders, git status, diffs and history, change requests (pull requests) and
// their checks, project actions, terminal output, transfers, held messages,
// sync connectivity and the sidebar preferences.
//
// Times are base::UtcTime (RFC 3339 text); "_ms" fields count milliseconds
// since the Unix epoch. Plain values: copy freely, one owner at a time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"
#include "proto/json_support.h"
#include "proto/sidebar_pins.h"

namespace quarn::proto {

using base::UtcTime;

enum class WorkspaceEntryKind : uint8_t { kFile, kDirectory, kSymlink };
enum class FileChangeKind : uint8_t { kCreated, kModified, kRemoved, kRenamed };

struct WorkspaceEntry {
  std::optional<std::string> mutation_revision;
  std::string path;
  std::string name;
  WorkspaceEntryKind kind = WorkspaceEntryKind::kFile;
  std::optional<uint64_t> size;
  std::optional<UtcTime> modified_at;
  bool ignored = false;
  bool read_only = false;
  friend bool operator==(const WorkspaceEntry&, const WorkspaceEntry&) = default;
};

struct FileSearchMatch {
  std::string path;
  std::string name;
  WorkspaceEntryKind kind = WorkspaceEntryKind::kFile;
  int64_t score = 0;
  friend bool operator==(const FileSearchMatch&, const FileSearchMatch&) = default;
};

struct WorkspaceFileChange {
  std::optional<std::string> operation_id;
  FileChangeKind kind = FileChangeKind::kModified;
  std::string path;
  std::optional<std::string> old_path;
  friend bool operator==(const WorkspaceFileChange&, const WorkspaceFileChange&) = default;
};

struct WorkspaceFileChanges {
  uint64_t sequence = 0;
  bool resync_required = false;
  std::vector<WorkspaceFileChange> changes;
  friend bool operator==(const WorkspaceFileChanges&, const WorkspaceFileChanges&) = default;
};

struct FolderEntry {
  std::string name;
  bool is_dir = false;
  bool is_repo = false;
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

struct FolderListing {
  std::string path;
  std::vector<FolderEntry> entries;
  bool truncated = false;
  friend bool operator==(const FolderListing&, const FolderListing&) = default;
};

struct DriveEntry {
  std::string name;
  std::string path;
  friend bool operator==(const DriveEntry&, const DriveEntry&) = default;
};

struct HomeFolderSearchResult {
  std::string path;
  std::string relative;
  bool is_repo = false;
  friend bool operator==(const HomeFolderSearchResult&, const HomeFolderSearchResult&) = default;
};

enum class GitStatusWord : uint8_t {
  kUnchanged, kAdded, kModified, kDeleted, kRenamed, kCopied, kUnmerged, kUntracked, kTypeChanged
};

struct GitFileStatus {
  std::string path;
  std::optional<std::string> old_path;
  GitStatusWord index = GitStatusWord::kUnchanged;
  GitStatusWord worktree = GitStatusWord::kUnchanged;
  friend bool operator==(const GitFileStatus&, const GitFileStatus&) = default;
};

struct CheckoutGitStatus {
  std::string checkout_id;
  std::string device_id;
  std::string revision;
  bool complete = false;
  std::vector<GitFileStatus> files;
  friend bool operator==(const CheckoutGitStatus&, const CheckoutGitStatus&) = default;
};

struct DiffFileSummary {
  std::string path;
  std::optional<std::string> old_path;
  std::string status;
  uint64_t additions = 0;
  uint64_t deletions = 0;
  bool binary = false;
  friend bool operator==(const DiffFileSummary&, const DiffFileSummary&) = default;
};

struct CheckoutDiff {
  std::string checkout_id;
  std::string device_id;
  std::string cwd;
  std::string patch;
  std::vector<DiffFileSummary> files;
  uint64_t additions = 0;
  uint64_t deletions = 0;
  bool truncated = false;
  std::optional<std::string> checksum;
  UtcTime updated_at;
  friend bool operator==(const CheckoutDiff&, const CheckoutDiff&) = default;
};

struct Repo {
  std::string path;
  std::string name;
  std::optional<std::string> default_branch;
  friend bool operator==(const Repo&, const Repo&) = default;
};

enum class GitHistoryRefKind : uint8_t { kBranch, kRemote, kTag };

struct GitHistoryRef {
  GitHistoryRefKind kind = GitHistoryRefKind::kBranch;
  std::string label;
  friend bool operator==(const GitHistoryRef&, const GitHistoryRef&) = default;
};

struct GitHistoryCommit {
  std::string sha;
  std::vector<std::string> parent_shas;
  std::string subject;
  std::string author_name;
  std::optional<std::string> author_email;
  std::optional<std::string> authored_at;
  std::vector<GitHistoryRef> refs;
  friend bool operator==(const GitHistoryCommit&, const GitHistoryCommit&) = default;
};

enum class ChangeRequestState : uint8_t { kOpen, kClosed, kMerged };
enum class ReviewDecision : uint8_t { kApproved, kChangesRequested, kReviewRequired, kUnknown };
enum class Mergeability : uint8_t { kMergeable, kConflicting, kUnknown };
// The summary of a change request's checks; kUnknown is what a writer
// without a summary sends.
enum class ChangeRequestCi : uint8_t { kNoChecks, kPending, kPassed, kSkipped, kFailed, kUnknown };

struct ChangeRequestActor {
  std::string login;
  friend bool operator==(const ChangeRequestActor&, const ChangeRequestActor&) = default;
};

struct ChangeRequestListItem {
  std::string provider;
  ChangeRequestActor author;
  std::string repository;
  std::string head_ref_oid;
  ChangeRequestCi ci = ChangeRequestCi::kUnknown;
  bool viewer_did_author = false;
  bool viewer_review_requested = false;
  uint64_t number = 0;
  std::optional<std::string> title;
  std::optional<std::string> url;
  ChangeRequestState state = ChangeRequestState::kOpen;
  bool is_draft = false;
  ReviewDecision review_decision = ReviewDecision::kUnknown;
  uint64_t additions = 0;
  uint64_t deletions = 0;
  Mergeability mergeability = Mergeability::kUnknown;
  UtcTime created_at;
  UtcTime updated_at;
  friend bool operator==(const ChangeRequestListItem&, const ChangeRequestListItem&) = default;
};

struct ChangeRequestCommentRef {
  std::string id;
  friend bool operator==(const ChangeRequestCommentRef&, const ChangeRequestCommentRef&) = default;
};

struct ChangeRequestComment {
  std::string id;
  std::string url;
  std::optional<ChangeRequestCommentRef> reply_to;
  bool viewer_did_author = false;
  ChangeRequestActor author;
  std::optional<std::string> body;
  std::optional<std::string> state;
  std::optional<std::string> created_at;
  std::optional<std::string> submitted_at;
  friend bool operator==(const ChangeRequestComment&, const ChangeRequestComment&) = default;
};

struct ChangeRequestReviewThread {
  std::string id;
  bool is_resolved = false;
  bool is_outdated = false;
  std::string path;
  std::optional<uint64_t> line;
  std::optional<uint64_t> start_line;
  std::optional<uint64_t> original_line;
  std::optional<uint64_t> original_start_line;
  std::optional<std::string> diff_side;
  std::optional<std::string> start_diff_side;
  std::vector<ChangeRequestComment> comments;
  friend bool operator==(const ChangeRequestReviewThread&, const ChangeRequestReviewThread&) = default;
};

struct ChangeRequestFile {
  std::string path;
  uint64_t additions = 0;
  uint64_t deletions = 0;
  friend bool operator==(const ChangeRequestFile&, const ChangeRequestFile&) = default;
};

struct ChangeRequestCheck {
  std::string name;
  std::string context;
  std::string status;
  std::string conclusion;
  std::optional<std::string> state;
  std::optional<std::string> details_url;
  std::optional<std::string> target_url;
  friend bool operator==(const ChangeRequestCheck&, const ChangeRequestCheck&) = default;
};

// Summarises the checks of a change request.
[[nodiscard]] ChangeRequestCi change_request_ci_from_checks(std::span<const ChangeRequestCheck> checks);

struct ChangeRequestSignals {
  ReviewDecision review_decision = ReviewDecision::kUnknown;
  bool review_requested_of_viewer = false;
  ChangeRequestCi ci = ChangeRequestCi::kUnknown;
  friend bool operator==(const ChangeRequestSignals&, const ChangeRequestSignals&) = default;
};

struct ChangeRequestSummary {
  std::string provider;
  uint64_t number = 0;
  std::string title;
  std::string url;
  ChangeRequestState state = ChangeRequestState::kOpen;
  std::optional<std::string> base_ref;
  std::optional<std::string> head_ref;
  std::optional<ChangeRequestSignals> signals;
  friend bool operator==(const ChangeRequestSummary&, const ChangeRequestSummary&) = default;
};

struct CheckoutChangeRequestStatus {
  std::string checkout_id;
  std::string device_id;
  std::string cwd;
  std::string branch;
  std::optional<ChangeRequestSummary> change_request;
  UtcTime updated_at;
  friend bool operator==(const CheckoutChangeRequestStatus&, const CheckoutChangeRequestStatus&) = default;
};

enum class ProjectActionIcon : uint8_t { kPlay, kTest, kLint, kConfigure, kBuild, kDebug };

struct ProjectAction {
  std::string id;
  std::string name;
  std::string command;
  ProjectActionIcon icon = ProjectActionIcon::kPlay;
  bool run_on_worktree_create = false;
  friend bool operator==(const ProjectAction&, const ProjectAction&) = default;
};

struct ProjectActionDraft {
  std::string name;
  std::string command;
  ProjectActionIcon icon = ProjectActionIcon::kPlay;
  bool run_on_worktree_create = false;
  friend bool operator==(const ProjectActionDraft&, const ProjectActionDraft&) = default;
};

// Output of a terminal, tagged by "type": "data" or "exit".
struct TerminalEvent {
  struct Data {
    uint64_t seq = 0;
    std::string data;
    friend bool operator==(const Data&, const Data&) = default;
  };
  struct Exit {
    uint64_t seq = 0;
    std::optional<int32_t> exit_code;
    std::optional<std::string> signal;
    friend bool operator==(const Exit&, const Exit&) = default;
  };
  std::variant<Data, Exit> event;
  friend bool operator==(const TerminalEvent&, const TerminalEvent&) = default;
};

struct TransferProgress {
  std::string upload_id;
  std::string file_name;
  uint64_t done = 0;
  uint64_t total = 0;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

// The published status of one held send.
struct HeldSendStatus {
  std::string id;
  std::string chat_id;
  std::optional<std::string> message_id;
  std::string prompt;
  bool queue_row = false;
  int64_t created_at = 0;  // ms
  std::optional<std::string> failure;
  friend bool operator==(const HeldSendStatus&, const HeldSendStatus&) = default;
};

// One message of a chat that waits for its host; `issued_by` is a device id.
struct WaitingMessage {
  std::string id;
  std::string chat_id;
  std::optional<std::string> message_id;
  std::string prompt;
  std::string issued_by;
  int64_t sent_at = 0;  // ms
  std::optional<int64_t> expires_at;
  bool held = false;
  std::optional<std::string> failure;
  friend bool operator==(const WaitingMessage&, const WaitingMessage&) = default;
};

enum class ConnectivityState : uint8_t { kDisabled, kOffline, kReconnecting, kConnected };
enum class ChatSyncStateKind : uint8_t { kLocal, kWaiting, kConnecting, kSynced, kOffline, kStorageError, kUnknown };

struct ChatSyncState {
  std::string chat_id;
  ChatSyncStateKind sync_state = ChatSyncStateKind::kUnknown;
  bool connected = false;
  bool delivery_live = false;
  uint64_t pending_pushes = 0;
  friend bool operator==(const ChatSyncState&, const ChatSyncState&) = default;
};

struct Connectivity {
  ConnectivityState state = ConnectivityState::kDisabled;
  int64_t retry_at_ms = 0;
  std::optional<std::string> last_failure;
  std::vector<ChatSyncState> chats;
  friend bool operator==(const Connectivity&, const Connectivity&) = default;
};

struct SidebarPreferencesState {
  uint64_t revision = 0;
  bool synced = false;
  bool initialized = false;
  std::vector<std::string> pinned_session_ids;
  std::vector<SidebarSection> sections;
  friend bool operator==(const SidebarPreferencesState&, const SidebarPreferencesState&) = default;
};

}  // namespace quarn::proto

namespace quarn::json {

QUARN_PROTO_ENUM(proto::WorkspaceEntryKind, QUARN_PROTO_NAME(proto::WorkspaceEntryKind, kFile, "file"),
                 QUARN_PROTO_NAME(proto::WorkspaceEntryKind, kDirectory, "directory"),
                 QUARN_PROTO_NAME(proto::WorkspaceEntryKind, kSymlink, "symlink"));
QUARN_PROTO_ENUM(proto::FileChangeKind, QUARN_PROTO_NAME(proto::FileChangeKind, kCreated, "created"),
                 QUARN_PROTO_NAME(proto::FileChangeKind, kModified, "modified"),
                 QUARN_PROTO_NAME(proto::FileChangeKind, kRemoved, "removed"),
                 QUARN_PROTO_NAME(proto::FileChangeKind, kRenamed, "renamed"));
QUARN_PROTO_ENUM(proto::GitStatusWord, QUARN_PROTO_NAME(proto::GitStatusWord, kUnchanged, "unchanged"),
                 QUARN_PROTO_NAME(proto::GitStatusWord, kAdded, "added"),
                 QUARN_PROTO_NAME(proto::GitStatusWord, kModified, "modified"),
                 QUARN_PROTO_NAME(proto::GitStatusWord, kDeleted, "deleted"),
                 QUARN_PROTO_NAME(proto::GitStatusWord, kRenamed, "renamed"),
                 QUARN_PROTO_NAME(proto::GitStatusWord, kCopied, "copied"),
                 QUARN_PROTO_NAME(proto::GitStatusWord, kUnmerged, "unmerged"),
                 QUARN_PROTO_NAME(proto::GitStatusWord, kUntracked, "untracked"),
                 QUARN_PROTO_NAME(proto::GitStatusWord, kTypeChanged, "typeChanged"));
QUARN_PROTO_ENUM(proto::GitHistoryRefKind, QUARN_PROTO_NAME(proto::GitHistoryRefKind, kBranch, "branch"),
                 QUARN_PROTO_NAME(proto::GitHistoryRefKind, kRemote, "remote"),
                 QUARN_PROTO_NAME(proto::GitHistoryRefKind, kTag, "tag"));
QUARN_PROTO_ENUM(proto::ChangeRequestState, QUARN_PROTO_NAME(proto::ChangeRequestState, kOpen, "open"),
                 QUARN_PROTO_NAME(proto::ChangeRequestState, kClosed, "closed"),
                 QUARN_PROTO_NAME(proto::ChangeRequestState, kMerged, "merged"));
QUARN_PROTO_ENUM(proto::ReviewDecision, QUARN_PROTO_NAME(proto::ReviewDecision, kApproved, "approved"),
                 QUARN_PROTO_NAME(proto::ReviewDecision, kChangesRequested, "changesRequested"),
                 QUARN_PROTO_NAME(proto::ReviewDecision, kReviewRequired, "reviewRequired"),
                 QUARN_PROTO_NAME(proto::ReviewDecision, kUnknown, "unknown"));
QUARN_PROTO_ENUM(proto::Mergeability, QUARN_PROTO_NAME(proto::Mergeability, kMergeable, "mergeable"),
                 QUARN_PROTO_NAME(proto::Mergeability, kConflicting, "conflicting"),
                 QUARN_PROTO_NAME(proto::Mergeability, kUnknown, "unknown"));
QUARN_PROTO_ENUM(proto::ChangeRequestCi, QUARN_PROTO_NAME(proto::ChangeRequestCi, kNoChecks, "noChecks"),
                 QUARN_PROTO_NAME(proto::ChangeRequestCi, kPending, "pending"),
                 QUARN_PROTO_NAME(proto::ChangeRequestCi, kPassed, "passed"),
                 QUARN_PROTO_NAME(proto::ChangeRequestCi, kSkipped, "skipped"),
                 QUARN_PROTO_NAME(proto::ChangeRequestCi, kFailed, "failed"),
                 QUARN_PROTO_NAME(proto::ChangeRequestCi, kUnknown, "unknown"));
QUARN_PROTO_ENUM(proto::ProjectActionIcon, QUARN_PROTO_NAME(proto::ProjectActionIcon, kPlay, "play"),
                 QUARN_PROTO_NAME(proto::ProjectActionIcon, kTest, "test"),
                 QUARN_PROTO_NAME(proto::ProjectActionIcon, kLint, "lint"),
                 QUARN_PROTO_NAME(proto::ProjectActionIcon, kConfigure, "configure"),
                 QUARN_PROTO_NAME(proto::ProjectActionIcon, kBuild, "build"),
                 QUARN_PROTO_NAME(proto::ProjectActionIcon, kDebug, "debug"));
QUARN_PROTO_ENUM(proto::ConnectivityState, QUARN_PROTO_NAME(proto::ConnectivityState, kDisabled, "disabled"),
                 QUARN_PROTO_NAME(proto::ConnectivityState, kOffline, "offline"),
                 QUARN_PROTO_NAME(proto::ConnectivityState, kReconnecting, "reconnecting"),
                 QUARN_PROTO_NAME(proto::ConnectivityState, kConnected, "connected"));
QUARN_PROTO_ENUM(proto::ChatSyncStateKind, QUARN_PROTO_NAME(proto::ChatSyncStateKind, kLocal, "local"),
                 QUARN_PROTO_NAME(proto::ChatSyncStateKind, kWaiting, "waiting"),
                 QUARN_PROTO_NAME(proto::ChatSyncStateKind, kConnecting, "connecting"),
                 QUARN_PROTO_NAME(proto::ChatSyncStateKind, kSynced, "synced"),
                 QUARN_PROTO_NAME(proto::ChatSyncStateKind, kOffline, "offline"),
                 QUARN_PROTO_NAME(proto::ChatSyncStateKind, kStorageError, "storageError"),
                 QUARN_PROTO_NAME(proto::ChatSyncStateKind, kUnknown, "unknown"));

QUARN_PROTO_RECORD(proto::WorkspaceEntry, "WorkspaceEntry",
                   field("mutationRevision", &T::mutation_revision).skip_if_none(), field("path", &T::path),
                   field("name", &T::name), field("kind", &T::kind), field("size", &T::size).skip_if_none(),
                   field("modifiedAt", &T::modified_at).skip_if_none(), field("ignored", &T::ignored),
                   field("readOnly", &T::read_only));
QUARN_PROTO_RECORD(proto::FileSearchMatch, "FileSearchMatch", field("path", &T::path), field("name", &T::name),
                   field("kind", &T::kind), field("score", &T::score));
QUARN_PROTO_RECORD(proto::WorkspaceFileChange, "WorkspaceFileChange",
                   field("operationId", &T::operation_id).skip_if_none(), field("kind", &T::kind),
                   field("path", &T::path), field("oldPath", &T::old_path).skip_if_none());
QUARN_PROTO_RECORD(proto::WorkspaceFileChanges, "WorkspaceFileChanges", field("sequence", &T::sequence),
                   field("resyncRequired", &T::resync_required), field("changes", &T::changes));
QUARN_PROTO_RECORD(proto::FolderEntry, "FolderEntry", field("name", &T::name), field("isDir", &T::is_dir),
                   field("isRepo", &T::is_repo));
QUARN_PROTO_RECORD(proto::FolderListing, "FolderListing", field("path", &T::path), field("entries", &T::entries),
                   field("truncated", &T::truncated));
QUARN_PROTO_RECORD(proto::DriveEntry, "DriveEntry", field("name", &T::name), field("path", &T::path));
QUARN_PROTO_RECORD(proto::HomeFolderSearchResult, "HomeFolderSearchResult", field("path", &T::path),
                   field("relative", &T::relative), field("isRepo", &T::is_repo));
QUARN_PROTO_RECORD(proto::GitFileStatus, "GitFileStatus", field("path", &T::path), field("oldPath", &T::old_path),
                   field("index", &T::index), field("worktree", &T::worktree));
QUARN_PROTO_RECORD(proto::CheckoutGitStatus, "CheckoutGitStatus", field("checkoutId", &T::checkout_id),
                   field("deviceId", &T::device_id), field("revision", &T::revision),
                   field("complete", &T::complete), field("files", &T::files));
QUARN_PROTO_RECORD(proto::DiffFileSummary, "DiffFileSummary", field("path", &T::path),
                   field("oldPath", &T::old_path).skip_if_none(), field("status", &T::status),
                   field("additions", &T::additions), field("deletions", &T::deletions), field("binary", &T::binary));
QUARN_PROTO_RECORD(proto::CheckoutDiff, "CheckoutDiff", field("checkoutId", &T::checkout_id),
                   field("deviceId", &T::device_id), field("cwd", &T::cwd), field("patch", &T::patch),
                   field("files", &T::files), field("additions", &T::additions), field("deletions", &T::deletions),
                   field("truncated", &T::truncated), field("checksum", &T::checksum),
                   field("updatedAt", &T::updated_at));
QUARN_PROTO_RECORD(proto::Repo, "Repo", field("path", &T::path), field("name", &T::name),
                   field("defaultBranch", &T::default_branch));
QUARN_PROTO_RECORD(proto::GitHistoryRef, "GitHistoryRef", field("kind", &T::kind), field("label", &T::label));
QUARN_PROTO_RECORD(proto::GitHistoryCommit, "GitHistoryCommit", field("sha", &T::sha),
                   field("parentShas", &T::parent_shas), field("subject", &T::subject),
                   field("authorName", &T::author_name), field("authorEmail", &T::author_email),
                   field("authoredAt", &T::authored_at), field("refs", &T::refs));
QUARN_PROTO_RECORD(proto::ChangeRequestActor, "ChangeRequestActor", field("login", &T::login));
QUARN_PROTO_RECORD(proto::ChangeRequestListItem, "ChangeRequestListItem", field("provider", &T::provider),
                   field("author", &T::author), field("repository", &T::repository),
                   field("headRefOid", &T::head_ref_oid), field("ci", &T::ci),
                   field("viewerDidAuthor", &T::viewer_did_author),
                   field("viewerReviewRequested", &T::viewer_review_requested), field("number", &T::number),
                   field("title", &T::title), field("url", &T::url), field("state", &T::state),
                   field("isDraft", &T::is_draft), field("reviewDecision", &T::review_decision),
                   field("additions", &T::additions), field("deletions", &T::deletions),
                   field("mergeability", &T::mergeability), field("createdAt", &T::created_at),
                   field("updatedAt", &T::updated_at));
QUARN_PROTO_RECORD(proto::ChangeRequestCommentRef, "ChangeRequestCommentRef", field("id", &T::id));
QUARN_PROTO_RECORD(proto::ChangeRequestComment, "ChangeRequestComment", field("id", &T::id), field("url", &T::url),
                   field("replyTo", &T::reply_to), field("viewerDidAuthor", &T::viewer_did_author),
                   field("author", &T::author), field("body", &T::body), field("state", &T::state),
                   field("createdAt", &T::created_at), field("submittedAt", &T::submitted_at));
QUARN_PROTO_RECORD(proto::ChangeRequestReviewThread, "ChangeRequestReviewThread", field("id", &T::id),
                   field("isResolved", &T::is_resolved), field("isOutdated", &T::is_outdated),
                   field("path", &T::path), field("line", &T::line), field("startLine", &T::start_line),
                   field("originalLine", &T::original_line), field("originalStartLine", &T::original_start_line),
                   field("diffSide", &T::diff_side), field("startDiffSide", &T::start_diff_side),
                   field("comments", &T::comments));
QUARN_PROTO_RECORD(proto::ChangeRequestFile, "ChangeRequestFile", field("path", &T::path),
                   field("additions", &T::additions), field("deletions", &T::deletions));
QUARN_PROTO_RECORD(proto::ChangeRequestCheck, "ChangeRequestCheck", field("name", &T::name),
                   field("context", &T::context), field("status", &T::status), field("conclusion", &T::conclusion),
                   field("state", &T::state), field("detailsUrl", &T::details_url),
                   field("targetUrl", &T::target_url));
QUARN_PROTO_RECORD(proto::ChangeRequestSignals, "ChangeRequestSignals", field("reviewDecision", &T::review_decision),
                   field("reviewRequestedOfViewer", &T::review_requested_of_viewer), field("ci", &T::ci));
QUARN_PROTO_RECORD(proto::ChangeRequestSummary, "ChangeRequestSummary", field("provider", &T::provider),
                   field("number", &T::number), field("title", &T::title), field("url", &T::url),
                   field("state", &T::state), field("baseRef", &T::base_ref), field("headRef", &T::head_ref),
                   field("signals", &T::signals).skip_if_none());
QUARN_PROTO_RECORD(proto::CheckoutChangeRequestStatus, "CheckoutChangeRequestStatus",
                   field("checkoutId", &T::checkout_id), field("deviceId", &T::device_id), field("cwd", &T::cwd),
                   field("branch", &T::branch), field("changeRequest", &T::change_request),
                   field("updatedAt", &T::updated_at));
QUARN_PROTO_RECORD(proto::ProjectAction, "ProjectAction", field("id", &T::id), field("name", &T::name),
                   field("command", &T::command), field("icon", &T::icon),
                   field("runOnWorktreeCreate", &T::run_on_worktree_create));
QUARN_PROTO_RECORD(proto::ProjectActionDraft, "ProjectActionDraft", field("name", &T::name),
                   field("command", &T::command), field("icon", &T::icon),
                   field("runOnWorktreeCreate", &T::run_on_worktree_create).or_default());
QUARN_PROTO_RECORD(proto::TransferProgress, "TransferProgress", field("uploadId", &T::upload_id),
                   field("fileName", &T::file_name), field("done", &T::done), field("total", &T::total));
QUARN_PROTO_RECORD(proto::HeldSendStatus, "HeldSendStatus", field("id", &T::id), field("chatId", &T::chat_id),
                   field("messageId", &T::message_id).skip_if_none(), field("prompt", &T::prompt),
                   field("queueRow", &T::queue_row).or_default().skip_if_false(), field("createdAt", &T::created_at),
                   field("failure", &T::failure).skip_if_none());
QUARN_PROTO_RECORD(proto::WaitingMessage, "WaitingMessage", field("id", &T::id), field("chatId", &T::chat_id),
                   field("messageId", &T::message_id).skip_if_none(), field("prompt", &T::prompt),
                   field("issuedBy", &T::issued_by), field("sentAt", &T::sent_at),
                   field("expiresAt", &T::expires_at).skip_if_none(),
                   field("held", &T::held).or_default().skip_if_false(), field("failure", &T::failure).skip_if_none());
QUARN_PROTO_RECORD(proto::ChatSyncState, "ChatSyncState", field("chatId", &T::chat_id),
                   field("syncState", &T::sync_state), field("connected", &T::connected),
                   field("deliveryLive", &T::delivery_live), field("pendingPushes", &T::pending_pushes));
QUARN_PROTO_RECORD(proto::Connectivity, "Connectivity", field("state", &T::state),
                   field("retryAtMs", &T::retry_at_ms), field("lastFailure", &T::last_failure).skip_if_none(),
                   field("chats", &T::chats));
QUARN_PROTO_RECORD(proto::SidebarPreferencesState, "SidebarPreferencesState", field("revision", &T::revision),
                   field("synced", &T::synced), field("initialized", &T::initialized),
                   field("pinnedSessionIds", &T::pinned_session_ids), field("sections", &T::sections));

template <>
struct Codec<proto::TerminalEvent> {
  static Result<proto::TerminalEvent> read(const In& in);
  static Value write(const proto::TerminalEvent& event);
};

}  // namespace quarn::json
