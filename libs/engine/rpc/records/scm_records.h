// Records that answer the source control methods and the git status stream:
// a page of git history, the current branch against its base, the GitHub
// repositories of the account, a checkout's git status item and the commit
// credit setting. Repositories, diffs, comments and change-request statuses
// are proto records (proto/workspace_records.h).
//
// Tables are declared here and defined once in scm_records.cpp.
// Plain values: copy freely, one owner at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/json_support.h"
#include "proto/workspace_records.h"

namespace quarn::engine::rpc {

// How the current branch stands against its base.
struct GitBranchComparison {
  std::string base;
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  friend bool operator==(const GitBranchComparison&, const GitBranchComparison&) = default;
};

struct GitHistoryPage {
  std::vector<proto::GitHistoryCommit> commits;
  std::vector<proto::GitHistoryCommit> branch_tips;
  std::optional<std::string> head_sha;
  std::optional<std::uint64_t> next_cursor;
  std::optional<std::uint64_t> total_count;
  std::optional<std::uint64_t> head_commit_count;
  std::optional<GitBranchComparison> comparison;
  friend bool operator==(const GitHistoryPage&, const GitHistoryPage&) = default;
};

// Resolved avatars: one member per key, its value the avatar's text.
using AvatarMap = std::vector<std::pair<std::string, std::string>>;

struct GithubRepo {
  std::string full_name;
  std::string clone_url;
  std::string default_branch;
  bool is_private = false;  // "private"
  std::optional<std::string> description;
  std::int64_t pushed_at = 0;
  std::optional<std::int64_t> installation_id;
  std::optional<std::string> account;
  std::vector<std::string> accounts;
  friend bool operator==(const GithubRepo&, const GithubRepo&) = default;
};

// One item of the git status stream: the checkout's status, null when the
// checkout has none.
struct GitStatusItem {
  std::optional<proto::CheckoutGitStatus> status;
  friend bool operator==(const GitStatusItem&, const GitStatusItem&) = default;
};

struct CommitCredit {
  bool enabled = false;
  bool cloud = false;
  friend bool operator==(const CommitCredit&, const CommitCredit&) = default;
};

}  // namespace quarn::engine::rpc

namespace quarn::json {

QUARN_PROTO_RECORD(engine::rpc::GitBranchComparison, "GitBranchComparison", field("base", &T::base),
                   field("ahead", &T::ahead), field("behind", &T::behind));
QUARN_PROTO_RECORD(engine::rpc::GitHistoryPage, "GitHistoryPage", field("commits", &T::commits),
                   field("branchTips", &T::branch_tips), field("headSha", &T::head_sha),
                   field("nextCursor", &T::next_cursor), field("totalCount", &T::total_count),
                   field("headCommitCount", &T::head_commit_count),
                   field("comparison", &T::comparison).skip_if_none());
QUARN_PROTO_RECORD(engine::rpc::GithubRepo, "GithubRepo", field("fullName", &T::full_name),
                   field("cloneUrl", &T::clone_url), field("defaultBranch", &T::default_branch),
                   field("private", &T::is_private), field("description", &T::description).skip_if_none(),
                   field("pushedAt", &T::pushed_at), field("installationId", &T::installation_id).skip_if_none(),
                   field("account", &T::account).skip_if_none(),
                   field("accounts", &T::accounts).or_default().skip_if_empty());
QUARN_PROTO_RECORD(engine::rpc::GitStatusItem, "GitStatusItem", field("status", &T::status));
QUARN_PROTO_RECORD(engine::rpc::CommitCredit, "CommitCredit", field("enabled", &T::enabled),
                   field("cloud", &T::cloud));

}  // namespace quarn::json
