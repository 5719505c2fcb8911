#include "agentproc/executable.h"

#include <gtest/gtest.h>

#include "agentproc/version.h"
#include "agentproc_test_util.h"

namespace quarn::agentproc {
namespace {

using testing::TempDir;

TEST(SystemPath, DefaultSystemFolders) {
  struct Case {
    std::optional<std::string> path;
    bool system;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"/usr/bin:/bin:/usr/sbin:/sbin", true},
      {"/usr/local/bin/:/usr//bin", true},
      {"::/usr/bin:", true},
      {"/var/run/com.apple.security.cryptexd/codex.system/bootstrap/usr/bin:/bin", true},
      {"/var/run/com.apple.security.cryptexdX/bin", false},
      {"/usr/bin:.", false},
      {"/usr/bin:/home/me/bin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_default_system_path(c.path), c.system) << c.path.value_or("<none>");
}

TEST(SystemPath, PathKeys) {
  EXPECT_EQ(path_key("/usr/bin/"), "/usr/bin");
  EXPECT_EQ(path_key("/usr//bin"), "/usr/bin");
  EXPECT_EQ(path_key("/usr/./bin"), "/usr/bin");
  EXPECT_EQ(path_key("./bin/./x"), "./bin/x");
  EXPECT_EQ(path_key("/usr/../bin"), "/usr/../bin");
  EXPECT_EQ(path_key("."), ".");
  EXPECT_EQ(path_key(""), "");
}

TEST(NodeManagers, FoldersInOrder) {
  TempDir dir;
  const std::string home = dir.str();
  dir.sub(".nvm/versions/node/v9.11.2");
  dir.sub(".nvm/versions/node/v22.3.0");
  const std::vector<std::string> expected = {
      "/fnm/aliases/default/bin",
      home + "/.local/share/fnm/aliases/default/bin",
      home + "/Library/Application Support/fnm/aliases/default/bin",
      home + "/.fnm/aliases/default/bin",
      home + "/.volta/bin",
      home + "/.bun/bin",
      home + "/Library/pnpm",
      home + "/.local/share/pnpm",
      home + "/.nvm/versions/node/v9.11.2/bin",
      home + "/.nvm/versions/node/v22.3.0/bin",
  };
  EXPECT_EQ(node_manager_dirs(home, "/fnm"), expected);
  EXPECT_EQ(node_manager_dirs(std::nullopt, "/fnm"), std::vector<std::string>{"/fnm/aliases/default/bin"});
  EXPECT_TRUE(node_manager_dirs(std::nullopt, std::nullopt).empty());
}

struct Lookup : ::testing::Test {
  TempDir dir;
  VersionCache cache;
  LookupContext ctx(std::optional<std::string> engine, std::optional<std::string> login,
                    std::optional<std::string> home = std::nullopt) {
    LookupContext c;
    c.engine_path = std::move(engine);
    c.login_path = std::move(login);
    c.home = std::move(home);
    c.versions = &cache;
    return c;
  }
};

TEST_F(Lookup, SearchOrderFollowsTheEnginePath) {
  // Same version everywhere: the earlier candidate stays.
  auto in_login = dir.script("login/agent", "echo 1.0.0\n");
  auto in_engine = dir.script("engine/agent", "echo 1.0.0\n");
  EXPECT_EQ(find_on_paths("agent", {}, ctx("/usr/bin:" + dir.str() + "/engine", dir.str() + "/login")), in_engine)
      << "a non-system folder makes the engine PATH first";
  EXPECT_EQ(find_on_paths("agent", {}, ctx("/usr/bin:/bin", dir.str() + "/login")), in_login);
  EXPECT_EQ(find_on_paths("agent", {}, ctx(std::nullopt, dir.str() + "/login")), in_login);
  EXPECT_EQ(find_on_paths("agent", {}, ctx(dir.str() + "/engine", dir.str() + "/login")), in_engine);
  EXPECT_EQ(find_on_paths("agent", {}, ctx("::" + dir.str() + "/engine:", std::nullopt)), in_engine);
}

TEST_F(Lookup, OnlyExecutableRegularFilesCount) {
  dir.write("plain/agent", "echo 1.0.0\n", 0644);
  dir.sub("folder/agent");
  std::filesystem::create_directories(dir.path() / "dangling");
  std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling/agent");
  const std::string path = dir.str() + "/plain:" + dir.str() + "/folder:" + dir.str() + "/dangling";
  EXPECT_EQ(find_on_paths("agent", {dir.str() + "/folder"}, ctx(path, std::nullopt)), std::nullopt);
  auto linked = dir.path() / "link/agent";
  std::filesystem::create_directories(linked.parent_path());
  auto real = dir.script("real-agent", "echo 1.0.0\n");
  std::filesystem::create_symlink(real, linked);
  EXPECT_EQ(find_on_paths("agent", {}, ctx(path + ":" + dir.str() + "/link", std::nullopt)), linked.string());
  // The regular-file search takes the plain file.
  EXPECT_EQ(find_first_on_paths("agent", {}, ctx(path, std::nullopt)), dir.str() + "/plain/agent");
}

TEST_F(Lookup, ExtrasAndNodeManagerFolders) {
  auto extra = dir.script("vendor/the-agent", "echo 1.0.0\n");
  EXPECT_EQ(find_on_paths("agent", {extra}, ctx("/usr/bin", std::nullopt)), extra);
  auto volta = dir.script("home/.volta/bin/agent2", "echo 1.0.0\n");
  EXPECT_EQ(find_on_paths("agent2", {}, ctx("/usr/bin", std::nullopt, dir.str() + "/home")), volta);
  EXPECT_EQ(find_on_paths("agent2", {}, ctx("/usr/bin", std::nullopt)), std::nullopt);
}

TEST(PathHelpers, ExistingFile) {
  TempDir dir;
  auto f = dir.write("f", "x");
  EXPECT_EQ(existing_file(f), f);
  EXPECT_EQ(existing_file(dir.str()).error(), dir.str() + " does not exist");
  EXPECT_EQ(existing_file(dir.str() + "/none").error(), dir.str() + "/none does not exist");
}

}  // namespace
}  // namespace quarn::agentproc
