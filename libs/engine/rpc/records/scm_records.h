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

#include "proto/cloud.h"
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

// A GitHub repository as the app lists it (the shared protocol record).
using GithubRepo = proto::GithubRepo;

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
QUARN_PROTO_RECORD(engine::rpc::GitStatusItem, "GitStatusItem", field("status", &T::status));
QUARN_PROTO_RECORD(engine::rpc::CommitCredit, "CommitCredit", field("enabled", &T::enabled),
                   field("cloud", &T::cloud));

}  // namespace quarn::json
