// Parameter records of the folder, repository, worktree, change request and
// history methods, and the reply record of `CreateWorktree`.
//
// Records whose codec name is `P` print "struct P" in messages; the C++
// names tell them apart. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json_support.h"

namespace quarn::rpc::records {

// SearchHomeFolders.
struct SearchHomeFoldersRequest {
  std::string query;
  std::optional<std::uint16_t> limit;
  friend bool operator==(const SearchHomeFoldersRequest&, const SearchHomeFoldersRequest&) = default;
};

// SearchFiles.
struct FileSearchParams {
  std::string query;
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> path;
  friend bool operator==(const FileSearchParams&, const FileSearchParams&) = default;
};

// ListFolders.
struct ListFoldersParams {
  std::optional<std::string> path;
  friend bool operator==(const ListFoldersParams&, const ListFoldersParams&) = default;
};

// AddRepo (codec name "P").
struct AddRepoParams {
  std::string path;
  friend bool operator==(const AddRepoParams&, const AddRepoParams&) = default;
};

// The plugin request handler's VerifyPlugin.
struct PathParams {
  std::string path;
  friend bool operator==(const PathParams&, const PathParams&) = default;
};

// ListRefs, FetchAll, ListBranches; "repo" is a second key of "repoPath".
struct RepoPathParams {
  std::string repo_path;
  friend bool operator==(const RepoPathParams&, const RepoPathParams&) = default;
};

struct SwitchRefParams {
  std::string repo_path;
  std::string ref_name;
  friend bool operator==(const SwitchRefParams&, const SwitchRefParams&) = default;
};

struct CreateWorktreeParams {
  std::string repo_path;
  std::string branch;
  std::optional<std::string> space_id;
  friend bool operator==(const CreateWorktreeParams&, const CreateWorktreeParams&) = default;
};

struct DeleteWorktreeParams {
  std::string repo_path;
  std::string worktree_path;
  friend bool operator==(const DeleteWorktreeParams&, const DeleteWorktreeParams&) = default;
};

// SetWorktreeSettings.
struct WorktreeSettingsParams {
  bool use_custom_directory = false;
  std::optional<std::string> custom_directory;
  friend bool operator==(const WorktreeSettingsParams&, const WorktreeSettingsParams&) = default;
};

// CloneRepo (codec name "P").
struct CloneRepoParams {
  std::string url;
  std::optional<std::string> parent;
  friend bool operator==(const CloneRepoParams&, const CloneRepoParams&) = default;
};

// ListGithubRepos (codec name "P"); a request without params reads no
// record at all.
struct ListGithubReposParams {
  std::optional<std::string> query;
  friend bool operator==(const ListGithubReposParams&, const ListGithubReposParams&) = default;
};

// ListCloudBranches (codec name "P").
struct ListCloudBranchesParams {
  std::string repo;
  std::optional<std::string> default_branch;
  friend bool operator==(const ListCloudBranchesParams&, const ListCloudBranchesParams&) = default;
};

// The terminal a worktree's setup action runs in.
struct SetupTerminal {
  std::string id;
  std::string cwd;
  std::string shell;
  bool host_replies = false;
  friend bool operator==(const SetupTerminal&, const SetupTerminal&) = default;
};

struct WorktreeSetupAction {
  std::string action_id;
  std::string action_name;
  SetupTerminal terminal;
  friend bool operator==(const WorktreeSetupAction&, const WorktreeSetupAction&) = default;
};

// The reply of CreateWorktree.
struct CreatedWorktree {
  std::string repo_path;
  std::string path;
  std::string branch;
  std::string name;
  std::optional<std::string> checkout_id;
  std::optional<WorktreeSetupAction> setup_action;
  std::optional<std::string> setup_error;
  friend bool operator==(const CreatedWorktree&, const CreatedWorktree&) = default;
};

// WatchCheckoutChangeRequest.
struct CheckoutChangeRequestParams {
  std::string cwd;
  std::optional<std::string> branch;
  friend bool operator==(const CheckoutChangeRequestParams&, const CheckoutChangeRequestParams&) = default;
};

// GetChangeRequestRepository (codec name "P").
struct ChangeRequestRepositoryParams {
  std::string cwd;
  std::optional<std::string> repository;
  friend bool operator==(const ChangeRequestRepositoryParams&, const ChangeRequestRepositoryParams&) = default;
};

enum class ChangeRequestFilter : std::uint8_t { kAuthored, kAll, kReviewing };

// ListChangeRequestPage (codec name "P").
struct ChangeRequestPageParams {
  std::string repository;
  ChangeRequestFilter filter = ChangeRequestFilter::kAuthored;
  std::optional<std::string> after;
  bool refresh = false;
  bool cached = false;
  friend bool operator==(const ChangeRequestPageParams&, const ChangeRequestPageParams&) = default;
};

// PostChangeRequestComment (codec name "P").
struct ChangeRequestCommentParams {
  std::string url;
  std::string body;
  friend bool operator==(const ChangeRequestCommentParams&, const ChangeRequestCommentParams&) = default;
};

// GetChangeRequest and GetChangeRequestDiff (codec name "P").
struct ChangeRequestParams {
  std::string url;
  bool refresh = false;
  std::optional<std::string> head_ref_oid;
  std::optional<std::string> base_ref_oid;
  friend bool operator==(const ChangeRequestParams&, const ChangeRequestParams&) = default;
};

// ListGitHistory (codec name "P").
struct GitHistoryParams {
  std::string cwd;
  json::Usize cursor;
  json::Usize limit{100};
  friend bool operator==(const GitHistoryParams&, const GitHistoryParams&) = default;
};

struct GitAvatarAuthor {
  std::string sha;
  std::string email;
  friend bool operator==(const GitAvatarAuthor&, const GitAvatarAuthor&) = default;
};

// ResolveGitAvatars (codec name "P").
struct GitAvatarsParams {
  std::string cwd;
  std::vector<GitAvatarAuthor> authors;
  json::Usize cursor;
  json::Usize limit{100};
  friend bool operator==(const GitAvatarsParams&, const GitAvatarsParams&) = default;
};

struct DiscardWorkingTreeParams {
  std::string chat_id;
  std::string checkout_id;
  std::string expected_checksum;
  friend bool operator==(const DiscardWorkingTreeParams&, const DiscardWorkingTreeParams&) = default;
};

// Checks the methods run after reading; each failure is a bad-params text.
// "repository must be owner/repo" unless two parts of ASCII letters, digits,
// "-", "." and "_", neither empty, "." nor "..".
[[nodiscard]] bool valid_pr_repository(std::string_view repository);
// "invalid page cursor" unless 1 to 256 bytes of ASCII letters, digits and
// "+", "-", "/", ":", "=", "_".
[[nodiscard]] bool valid_page_cursor(std::string_view cursor);
// "Comment must contain 1–60000 bytes" unless the trimmed body is not empty
// and the body is at most 60,000 bytes.
[[nodiscard]] bool valid_comment_body(std::string_view body);
// The authors a ResolveGitAvatars request keeps: the first 200, of them
// those whose sha is at most 64 bytes and whose email at most 512.
[[nodiscard]] std::vector<GitAvatarAuthor> avatar_authors(std::vector<GitAvatarAuthor> authors);

inline constexpr std::string_view kBadRepository = "repository must be owner/repo";
inline constexpr std::string_view kBadPageCursor = "invalid page cursor";
inline constexpr std::string_view kBadCommentBody = "Comment must contain 1\u201360000 bytes";

}  // namespace quarn::rpc::records

namespace quarn::json {

QUARN_PROTO_RECORD(rpc::records::SearchHomeFoldersRequest, "SearchHomeFoldersRequest", field("query", &T::query),
                   field("limit", &T::limit).or_default());
QUARN_PROTO_RECORD(rpc::records::FileSearchParams, "FileSearchParams", field("query", &T::query),
                   field("chatId", &T::chat_id).or_default(), field("spaceId", &T::space_id).or_default(),
                   field("path", &T::path).or_default());
QUARN_PROTO_RECORD(rpc::records::ListFoldersParams, "ListFoldersParams", field("path", &T::path).or_default());
QUARN_PROTO_RECORD(rpc::records::AddRepoParams, "P", field("path", &T::path));
QUARN_PROTO_RECORD(rpc::records::PathParams, "PathParams", field("path", &T::path));
QUARN_PROTO_RECORD(rpc::records::RepoPathParams, "RepoPathParams", field("repoPath", &T::repo_path).also("repo"));
QUARN_PROTO_RECORD(rpc::records::SwitchRefParams, "SwitchRefParams", field("repoPath", &T::repo_path),
                   field("refName", &T::ref_name));
QUARN_PROTO_RECORD(rpc::records::CreateWorktreeParams, "CreateWorktreeParams",
                   field("repoPath", &T::repo_path).also("repo"), field("branch", &T::branch),
                   field("spaceId", &T::space_id).or_default());
QUARN_PROTO_RECORD(rpc::records::DeleteWorktreeParams, "DeleteWorktreeParams",
                   field("repoPath", &T::repo_path).also("repo"),
                   field("worktreePath", &T::worktree_path).also("path"));
QUARN_PROTO_RECORD(rpc::records::WorktreeSettingsParams, "WorktreeSettings",
                   field("useCustomDirectory", &T::use_custom_directory).or_default(),
                   field("customDirectory", &T::custom_directory).or_default());
QUARN_PROTO_RECORD(rpc::records::CloneRepoParams, "P", field("url", &T::url),
                   field("parent", &T::parent).or_default());
QUARN_PROTO_RECORD(rpc::records::ListGithubReposParams, "P", field("query", &T::query).or_default());
QUARN_PROTO_RECORD(rpc::records::ListCloudBranchesParams, "P", field("repo", &T::repo),
                   field("defaultBranch", &T::default_branch).or_default());
QUARN_PROTO_RECORD(rpc::records::SetupTerminal, "SetupTerminal", field("id", &T::id), field("cwd", &T::cwd),
                   field("shell", &T::shell), field("hostReplies", &T::host_replies));
QUARN_PROTO_RECORD(rpc::records::WorktreeSetupAction, "WorktreeSetupAction", field("actionId", &T::action_id),
                   field("actionName", &T::action_name), field("terminal", &T::terminal));
QUARN_PROTO_RECORD(rpc::records::CreatedWorktree, "CreatedWorktree", field("repoPath", &T::repo_path),
                   field("path", &T::path), field("branch", &T::branch), field("name", &T::name),
                   field("checkoutId", &T::checkout_id).skip_if_none(),
                   field("setupAction", &T::setup_action).skip_if_none(),
                   field("setupError", &T::setup_error).skip_if_none());
QUARN_PROTO_RECORD(rpc::records::CheckoutChangeRequestParams, "CheckoutChangeRequestParams", field("cwd", &T::cwd),
                   field("branch", &T::branch).or_default());
QUARN_PROTO_RECORD(rpc::records::ChangeRequestRepositoryParams, "P", field("cwd", &T::cwd),
                   field("repository", &T::repository).or_default());
QUARN_PROTO_ENUM(rpc::records::ChangeRequestFilter,
                 QUARN_PROTO_NAME(rpc::records::ChangeRequestFilter, kAuthored, "authored"),
                 QUARN_PROTO_NAME(rpc::records::ChangeRequestFilter, kAll, "all"),
                 QUARN_PROTO_NAME(rpc::records::ChangeRequestFilter, kReviewing, "reviewing"));
QUARN_PROTO_RECORD(rpc::records::ChangeRequestPageParams, "P", field("repository", &T::repository),
                   field("filter", &T::filter).or_default(), field("after", &T::after).or_default(),
                   field("refresh", &T::refresh).or_default(), field("cached", &T::cached).or_default());
QUARN_PROTO_RECORD(rpc::records::ChangeRequestCommentParams, "P", field("url", &T::url), field("body", &T::body));
QUARN_PROTO_RECORD(rpc::records::ChangeRequestParams, "P", field("url", &T::url),
                   field("refresh", &T::refresh).or_default(), field("headRefOid", &T::head_ref_oid).or_default(),
                   field("baseRefOid", &T::base_ref_oid).or_default());
QUARN_PROTO_RECORD(rpc::records::GitHistoryParams, "P", field("cwd", &T::cwd), field("cursor", &T::cursor).or_default(),
                   field("limit", &T::limit).or_default());
QUARN_PROTO_RECORD(rpc::records::GitAvatarAuthor, "GitAvatarAuthor", field("sha", &T::sha),
                   field("email", &T::email));
QUARN_PROTO_RECORD(rpc::records::GitAvatarsParams, "P", field("cwd", &T::cwd), field("authors", &T::authors),
                   field("cursor", &T::cursor).or_default(), field("limit", &T::limit).or_default());
QUARN_PROTO_RECORD(rpc::records::DiscardWorkingTreeParams, "DiscardWorkingTreeParams", field("chatId", &T::chat_id),
                   field("checkoutId", &T::checkout_id), field("expectedChecksum", &T::expected_checksum));

}  // namespace quarn::json
