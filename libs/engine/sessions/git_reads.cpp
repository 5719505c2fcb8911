#include "engine/sessions/git_reads.h"

#include <utility>

#include "base/text.h"
#include "rt/process.h"
#include "rt/runtime.h"

namespace quarn::engine::sessions {

boost::asio::awaitable<std::expected<std::string, std::string>> GitRepos::run_git(std::string dir,
                                                                                  std::vector<std::string> args) {
  rt::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.cwd = std::move(dir);
  cmd.stdin_mode = rt::Stdio::null;
  auto child = rt::Child::spawn(rt::Handle::current(), cmd);
  if (!child) co_return std::unexpected("could not run git: " + child.error().message());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  std::string output = co_await rt::read_to_end(*out);
  std::string errors = co_await rt::read_to_end(*err);
  const rt::ExitStatus status = co_await child->wait_exit();
  if (!status.success()) {
    std::string text(base::trim(errors));
    if (text.empty()) text = "git failed with " + status.to_string();
    co_return std::unexpected(std::move(text));
  }
  co_return output;
}

boost::asio::awaitable<std::expected<std::string, std::string>> GitRepos::current_branch(std::string dir) {
  std::vector<std::string> args{std::string("branch"), std::string("--show-current")};
  auto out = co_await run_git(std::move(dir), std::move(args));
  if (!out) co_return std::unexpected(std::move(out.error()));
  std::string branch(base::trim(*out));
  if (branch.empty()) branch = "HEAD";
  co_return branch;
}

boost::asio::awaitable<bool> GitRepos::ref_exists(std::string dir, std::string name) {
  std::vector<std::string> args{std::string("show-ref"), std::string("--verify"), std::string("--quiet"),
                                "refs/heads/" + name};
  auto out = co_await run_git(std::move(dir), std::move(args));
  co_return out.has_value();
}

std::string worktree_branch_from_title(std::string_view title) {
  std::string slug;
  bool gap = false;
  for (const char c : title) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      gap = true;
      continue;
    }
    if (gap && !slug.empty()) slug += '-';
    gap = false;
    slug += base::ascii_lower(c);
  }
  if (slug.size() > 48) slug.resize(48);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) slug = "update";
  return std::string(kAutoBranchPrefix) + slug;
}

}  // namespace quarn::engine::sessions
