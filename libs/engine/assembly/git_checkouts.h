// What the engine learns of a git checkout, and the worktrees it makes for
// chats, by running the real `git` program. Everything here blocks its
// calling thread on git: call it on the blocking pool, never on a runtime
// worker.
//
//   auto out = run_git_blocking("/work/p", {"rev-parse", "HEAD"});      // trimmed output, or git's failure
//   auto id = git_roots(device_id, "/work/p/src");                      // {id, root, git_dir}
//   GitRepoLookups lookups(device_id);                                  // the source-context look-ups
//   auto made = create_worktree("/work/p", "main", worktrees_root(env), device_id);
//
// Arguments go to git as separate words, never through a shell; git gets
// the engine's environment unchanged and standard input on the null device.
// Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/dochost/source_context.h"
#include "engine/run/intervals.h"

namespace quarn::engine::assembly {

// git's standard output (invalid UTF-8 replaced, trimmed), or the failure:
// "git [\"a\", \"b\"] in Some(\"dir\") failed to start: …", "git: <its error
// text>", or "git <first argument> failed (exit status: N)" when git said
// nothing.
[[nodiscard]] std::expected<std::string, std::string> run_git_blocking(const std::optional<std::string>& dir,
                                                                      const std::vector<std::string>& args);

// Which checkout a folder belongs to: `id` is the lower-case hexadecimal
// SHA-256 of the device id, one zero byte and the canonical git folder, so
// every folder of one working tree shares it and each linked worktree has
// its own.
struct CheckoutIdentity {
  std::string id;
  std::string root;     // the work tree's top level, canonical when possible
  std::string git_dir;  // the git folder, canonical when possible
};
[[nodiscard]] std::expected<CheckoutIdentity, std::string> git_roots(std::string_view device_id,
                                                                     const std::string& dir);

// The three look-ups of the source-context stamp. A folder with no ".git"
// in it or above it answers none; a detached head has no branch (none); a
// repository without commits has no head commit (none).
class GitRepoLookups final : public dochost::RepoLookups {
 public:
  explicit GitRepoLookups(std::string device_id) : device_id_(std::move(device_id)) {}
  std::expected<std::optional<Root>, std::string> repo_root(const std::string& dir) override;
  std::expected<std::optional<std::string>, std::string> current_branch(const std::string& dir) override;
  std::expected<std::optional<std::string>, std::string> head_commit(const std::string& dir) override;

 private:
  std::string device_id_;
};

// Where new worktrees go: MIRRAVEL_LIGHT_WORKTREES_DIR when set and not
// empty, else ".mirravel-light/worktrees" in the home folder (HOME, else
// USERPROFILE, else "/"). `env` empty: the process environment.
[[nodiscard]] std::filesystem::path worktrees_root(const run::EnvReader& env);

// A worktree made for a chat.
struct CreatedWorktree {
  std::string repo_path;  // as the caller gave it
  std::string path;       // root / repository folder name / worktree name
  std::string branch;     // "mirravel-light/<name>"
  std::string name;       // "<adjective>-<noun>"
  std::string checkout_id;
};

// Makes a linked worktree of `repo_path` under `root`, on a new branch that
// starts at `start` (the repository's HEAD when empty). Fails with git's
// text, "Could not allocate a worktree name", or "Worktrees for <name> would
// be created inside the repository at <repo>. Choose a different worktree
// location in Settings."
[[nodiscard]] std::expected<CreatedWorktree, core::EngineError> create_worktree(const std::string& repo_path,
                                                                              const std::string& start,
                                                                              const std::filesystem::path& root,
                                                                              std::string_view device_id);

}  // namespace quarn::engine::assembly
