// The few git steps automatic titles take in a chat's checkout, run with the
// real `git` program, and the branch name a title gives.
//
//   GitRepos repos;
//   auto branch = co_await repos.current_branch("/work/p");   // "main", or "HEAD" when detached
//   worktree_branch_from_title("Fix Login Bug")               // "mirravel-light/fix-login-bug"
//
// Arguments go to git as separate words, never through a shell. Safe from any
// task.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quarn::engine::sessions {

inline constexpr std::string_view kAutoBranchPrefix = "mirravel-light/";

// The repositories service as titling uses it.
class Repos {
 public:
  virtual ~Repos() = default;
  // The checkout's branch ("HEAD" when detached), or git's failure.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> current_branch(std::string dir) = 0;
  // Whether the branch `name` exists in the checkout's repository.
  virtual boost::asio::awaitable<bool> ref_exists(std::string dir, std::string name) = 0;
  // git's output, or an error carrying its failure.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> run_git(std::string dir,
                                                                                  std::vector<std::string> args) = 0;
};

// Runs the `git` program found in PATH.
class GitRepos final : public Repos {
 public:
  boost::asio::awaitable<std::expected<std::string, std::string>> current_branch(std::string dir) override;
  boost::asio::awaitable<bool> ref_exists(std::string dir, std::string name) override;
  boost::asio::awaitable<std::expected<std::string, std::string>> run_git(std::string dir,
                                                                          std::vector<std::string> args) override;
};

// "mirravel-light/" and a slug of the title: ASCII letters and digits
// lower-cased, every other run of characters one "-" (none at either end), at
// most 48 bytes; "update" when nothing is left.
[[nodiscard]] std::string worktree_branch_from_title(std::string_view title);

}  // namespace quarn::engine::sessions
