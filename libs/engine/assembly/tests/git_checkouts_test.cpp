// The git look-ups and worktrees over the real `git` program, on real
// repositories: checkouts, subfolders, links, a detached head, an unborn
// branch, a linked worktree, a plain folder and a missing one.
#include "engine/assembly/git_checkouts.h"

#include <fstream>
#include <map>
#include <regex>

#include "base/crypto.h"
#include "git_fixture.h"

namespace quarn::engine::assembly {
namespace {

using test::git;
using test::git_out;
namespace fs = std::filesystem;
using test::make_repo;

using test::kDevice;

std::string expected_id(const fs::path& git_dir) {
  std::string bytes(kDevice);
  bytes.push_back('\0');
  bytes += fs::canonical(git_dir).string();
  return base::sha256_hex(bytes);
}

class GitCheckouts : public ::testing::Test {
 protected:
  void SetUp() override {
    make_repo(repo);
    fs::create_directories(repo / "src");
    git(repo, "worktree add -q -b feature '" + worktree.string() + "'");
    make_repo(detached);
    git(detached, "commit -q --allow-empty -m second");
    git(detached, "checkout -q --detach HEAD~1");
    fs::create_directories(unborn);
    git(unborn, "init -q -b main");
    fs::create_directories(plain);
    fs::create_directory_symlink(repo, link);
    fs::create_directories(broken);
    std::ofstream(broken / ".git") << "gitdir: " << (tmp.path() / "nowhere").string() << "\n";
  }

  testing::TempDir tmp;
  fs::path repo = tmp.path() / "repo";
  fs::path worktree = tmp.path() / "wt";
  fs::path detached = tmp.path() / "detached";
  fs::path unborn = tmp.path() / "unborn";
  fs::path plain = tmp.path() / "plain";
  fs::path link = tmp.path() / "link";
  fs::path broken = tmp.path() / "broken";
  GitRepoLookups lookups{std::string(kDevice)};
};

TEST_F(GitCheckouts, LookupsAnswerWhatGitKnowsOfEachFolder) {
  struct Case {
    std::string name;
    fs::path dir;
    std::optional<fs::path> root;     // with the checkout id of `git_dir`
    std::optional<fs::path> git_dir;
    std::optional<std::string> branch;
    std::optional<std::string> head;
  };
  const std::string repo_head = git_out(repo, "rev-parse HEAD");
  const std::string detached_head = git_out(detached, "rev-parse HEAD");
  const std::vector<Case> cases{
      {"checkout", repo, repo, repo / ".git", "main", repo_head},
      {"subfolder", repo / "src", repo, repo / ".git", "main", repo_head},
      {"link to the checkout", link, repo, repo / ".git", "main", repo_head},
      {"linked worktree", worktree, worktree, repo / ".git" / "worktrees" / "wt", "feature", repo_head},
      {"detached head", detached, detached, detached / ".git", std::nullopt, detached_head},
      {"no commit yet", unborn, unborn, unborn / ".git", "main", std::nullopt},
      {"plain folder", plain, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"missing folder", tmp.path() / "missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = lookups.repo_root(c.dir.string());
    ASSERT_TRUE(root.has_value()) << root.error();
    ASSERT_EQ(root->has_value(), c.root.has_value());
    if (c.root) {
      EXPECT_EQ((*root)->root, fs::canonical(*c.root).string());
      EXPECT_EQ((*root)->checkout_id, expected_id(*c.git_dir));
      EXPECT_TRUE(std::regex_match((*root)->checkout_id, std::regex("[0-9a-f]{64}")));
    }
    auto branch = lookups.current_branch(c.dir.string());
    ASSERT_TRUE(branch.has_value()) << branch.error();
    EXPECT_EQ(*branch, c.branch);
    auto head = lookups.head_commit(c.dir.string());
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(*head, c.head);
  }
}

TEST_F(GitCheckouts, ABrokenCheckoutIsAnErrorNotAPlainFolder) {
  EXPECT_FALSE(lookups.repo_root(broken.string()).has_value());
  EXPECT_FALSE(lookups.current_branch(broken.string()).has_value());
  EXPECT_FALSE(lookups.head_commit(broken.string()).has_value());
}

TEST_F(GitCheckouts, TheIdentityIsTheDevicesOwn) {
  auto here = git_roots("device-1", repo.string());
  auto there = git_roots("device-2", repo.string());
  ASSERT_TRUE(here && there);
  EXPECT_NE(here->id, there->id);
  EXPECT_EQ(here->git_dir, fs::canonical(repo / ".git").string());
}

TEST_F(GitCheckouts, RunnerFailuresSayWhatFailed) {
  auto quiet = run_git_blocking(repo.string(), {"rev-parse", "--verify", "--quiet", "refs/heads/nope"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "git rev-parse failed (exit status: 1)");

  auto spoken = run_git_blocking(repo.string(), {"rev-parse", "--verify", "refs/heads/nope"});
  ASSERT_FALSE(spoken);
  EXPECT_TRUE(spoken.error().starts_with("git: fatal:")) << spoken.error();

  const std::string missing = (tmp.path() / "missing").string();
  auto unstarted = run_git_blocking(missing, {"status", "-s"});
  ASSERT_FALSE(unstarted);
  EXPECT_TRUE(unstarted.error().starts_with("git [\"status\", \"-s\"] in Some(\"" + missing + "\") failed to start: "))
      << unstarted.error();

  auto fine = run_git_blocking(repo.string(), {"branch", "--show-current"});
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, "main");
}

TEST_F(GitCheckouts, AWorktreeGetsAFreshFolderAndBranch) {
  const fs::path root = tmp.path() / "worktrees";
  auto made = create_worktree(repo.string(), "main", root, kDevice);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(std::regex_match(made->name, std::regex("[a-z]+-[a-z]+")));
  EXPECT_EQ(made->path, (root / "repo" / made->name).string());
  EXPECT_EQ(made->branch, "mirravel-light/" + made->name);
  EXPECT_EQ(made->repo_path, repo.string());
  EXPECT_EQ(git_out(made->path, "branch --show-current"), made->branch);
  EXPECT_EQ(git_out(made->path, "rev-parse HEAD"), git_out(repo, "rev-parse main"));
  EXPECT_NE(git_out(repo, "worktree list --porcelain").find(fs::canonical(made->path).string()), std::string::npos);
  EXPECT_EQ(made->checkout_id, git_roots(kDevice, made->path)->id);

  // A second one never takes the first one's name.
  auto second = create_worktree(repo.string(), "", root, kDevice);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->name, made->name);
}

TEST_F(GitCheckouts, WorktreeFailuresLeaveTheRepositoryAlone) {
  fs::create_directories(repo / "trees");
  auto inside = create_worktree(repo.string(), "main", repo / "trees", kDevice);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "Worktrees for repo would be created inside the repository at " +
                                          repo.string() + ". Choose a different worktree location in Settings.");

  auto bad_start = create_worktree(repo.string(), "no-such-branch", tmp.path() / "worktrees", kDevice);
  ASSERT_FALSE(bad_start);
  EXPECT_TRUE(bad_start.error().message().starts_with("git: ")) << bad_start.error().message();
  EXPECT_EQ(git_out(repo, "branch --list 'mirravel-light/*'"), "");

  auto not_a_repo = create_worktree(plain.string(), "main", tmp.path() / "worktrees", kDevice);
  EXPECT_FALSE(not_a_repo);
}

TEST(WorktreesRoot, OverrideThenHomeThenRoot) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path root;
  };
  const std::vector<Case> cases{
      {{{"MIRRAVEL_LIGHT_WORKTREES_DIR", "/w"}, {"HOME", "/h"}}, "/w"},
      {{{"MIRRAVEL_LIGHT_WORKTREES_DIR", ""}, {"HOME", "/h"}}, "/h/.mirravel-light/worktrees"},
      {{{"USERPROFILE", "/u"}}, "/u/.mirravel-light/worktrees"},
      {{}, "/.mirravel-light/worktrees"},
  };
  for (const Case& c : cases) {
    const run::EnvReader env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(worktrees_root(env), c.root);
  }
}

}  // namespace
}  // namespace quarn::engine::assembly
