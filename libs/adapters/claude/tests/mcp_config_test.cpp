#include "adapters/claude/mcp_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace quarn::claude {
namespace {

namespace fs = std::filesystem;

proto::McpServer stdio(std::string name, std::map<std::string, std::string> env = {}) {
  proto::McpServer s;
  s.name = std::move(name);
  s.command = "srv";
  s.env = std::move(env);
  return s;
}

proto::McpServer http(std::string name) {
  proto::McpServer s;
  s.name = std::move(name);
  s.http = proto::McpHttp{"http://127.0.0.1:1/mcp", {{"B", "2"}, {"A", "1"}}};
  return s;
}

TEST(ClaudeMcpDocument, OrderTokensAndFallback) {
  EXPECT_FALSE(mcp_config_document(std::nullopt, {}));
  auto own = stdio("own", {{"MIRRAVEL_LIGHT_MCP_TOKEN", ""}});
  auto doc = mcp_config_document(own, {});
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->carries_token);
  EXPECT_EQ(doc->text, R"({"mcpServers":{"own":{"command":"srv","args":[],"env":{"MIRRAVEL_LIGHT_MCP_TOKEN":""}}}})");
  EXPECT_FALSE(mcp_config_document(stdio("plain"), {})->carries_token);
  EXPECT_TRUE(mcp_config_document(std::nullopt, {http("h")})->carries_token);
  EXPECT_EQ(mcp_config_document(std::nullopt, {http("h")})->text,
            R"({"mcpServers":{"h":{"type":"http","url":"http://127.0.0.1:1/mcp","headers":{"A":"1","B":"2"}}}})");

  auto same = stdio("x");
  same.command = "mine";
  auto merged = mcp_config_document(same, {stdio("x"), stdio("y")});
  EXPECT_EQ(merged->text,
            R"({"mcpServers":{"x":{"command":"mine","args":[],"env":{}},"y":{"command":"srv","args":[],"env":{}}}})");

  auto fallback = mcp_config_fallback(own, {http("h"), stdio("keep")});
  EXPECT_EQ(fallback.left_out, 2u);
  ASSERT_TRUE(fallback.document);
  EXPECT_EQ(fallback.document->text, R"({"mcpServers":{"keep":{"command":"srv","args":[],"env":{}}}})");
}

TEST(ClaudeMcpDocument, PrivateFile) {
  fs::path dir;
  {
    auto file = write_private_mcp_config("{}");
    ASSERT_TRUE(file) << file.error().message();
    dir = file->dir.path();
    struct stat st{};
    ASSERT_EQ(::stat(file->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file->path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST(ClaudeMcpConfig, ExpandVars) {
  VarLookup lookup = [](std::string_view n) -> std::optional<std::string> {
    if (n == "HOME") return std::string("/h");
    return std::nullopt;
  };
  const std::pair<const char*, const char*> cases[] = {
      {"${HOME}/bin/server", "/h/bin/server"}, {"${MISSING:-fallback}", "fallback"}, {"a${MISSING}b", "ab"},
      {"a${B", "a${B"},                        {"${A:-${B}}", "${B}"},                {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expand_vars(in, lookup), want) << in;
}

class ClaudeMcpConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quarn-claude-mcp-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".claude" / "plugins");
    fs::create_directories(root_ / "repo" / ".git");
    fs::create_directories(root_ / "repo" / "sub" / ".claude");
    fs::create_directories(root_ / "plugin" / ".claude-plugin");
    fs::create_directories(root_ / "managed");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  fs::path root_;
};

TEST_F(ClaudeMcpConfigFiles, WalksEverySource) {
  std::string sub = (root_ / "repo" / "sub").string();
  write("home/.claude.json", R"({"mcpServers":{"u":{"command":"${HOME}/bin/u"},"proj":{"command":"p"}},)"
                             R"("projects":{")" + sub + R"(":{"mcpServers":{"d":{"command":"d","args":["1",2]}}}}})");
  write("home/.claude/settings.json",
        R"({"disabledMcpjsonServers":["proj"],"enabledPlugins":{"pa@m":true,"pb@m":true}})");
  write("repo/sub/.claude/settings.local.json", R"({"enabledPlugins":{"pb@m":false}})");
  write("repo/.mcp.json", R"({"mcpServers":{"proj":{"command":"gone"},"ok":{"command":"ok"},)"
                          R"("web":{"url":"http://x","command":"w"},"typed":{"type":"sse","command":"t"}}})");
  write("home/.claude/plugins/installed_plugins.json",
        R"({"plugins":{"pa@m":[{"installPath":")" + (root_ / "plugin").string() +
            R"("},{"projectPath":"/elsewhere","installPath":"/nope"}],"pb@m":[{"installPath":"/never"}]}})");
  write("plugin/.mcp.json", R"({"pl":{"command":"${CLAUDE_PLUGIN_ROOT}/run","args":["${CLAUDE_PLUGIN_ROOT}"]}})");
  write("plugin/.claude-plugin/plugin.json", R"({"mcpServers":["extra.json",{"inline":{"command":"in"}}]})");
  write("plugin/extra.json", R"({"mcpServers":{"ex":{"command":"ex"}}})");
  write("managed/managed-mcp.json", R"({"mcpServers":{"m":{"command":"ok"},"m2":{"command":"managed"}}})");

  std::map<std::string, std::string> env{{"HOME", (root_ / "home").string()}, {"CLAUDE_CONFIG_DIR", ""}};
  auto servers = configured_mcp_servers(env, root_ / "repo" / "sub", root_ / "managed");
  std::string plugin = (root_ / "plugin").string();
  std::vector<ConfiguredMcpServer> want = {
      {(root_ / "home").string() + "/bin/u", {}},
      {"p", {}},
      {"d", {"1"}},
      {"ok", {}},
      {plugin + "/run", {plugin}},
      {"ex", {}},
      {"in", {}},
      {"managed", {}},
  };
  EXPECT_EQ(servers, want);
}

}  // namespace
}  // namespace quarn::claude
