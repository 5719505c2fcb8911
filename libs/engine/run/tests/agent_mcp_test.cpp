// The engine MCP entry of an agent run.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/testing/captured_log.h"
#include "base/testing/temp_dir.h"
#include "engine/run/agent_mcp.h"

namespace quarn::engine::run {
namespace {

using Env = std::map<std::string, std::string>;

// An endpoint whose grants count as live until destroyed.
class FakeEndpoint final : public AgentMcpEndpoint {
 public:
  struct Grant final : McpGrant {
    Grant(FakeEndpoint* owner, std::string token) : owner_(owner), token_(std::move(token)) {
      owner_->live.insert(token_);
    }
    ~Grant() override { owner_->live.erase(token_); }
    const std::string& token() const override { return token_; }
    FakeEndpoint* owner_;
    std::string token_;
  };
  std::uint16_t port() const override { return 41234; }
  std::expected<std::unique_ptr<McpGrant>, std::string> grant(const McpOrigin& origin) override {
    origins.push_back(origin);
    if (fail) return std::unexpected(std::string("no randomness"));
    return std::make_unique<Grant>(this, "tok-" + std::to_string(origins.size()));
  }
  bool fail = false;
  std::vector<McpOrigin> origins;
  std::set<std::string> live;
};

AgentMcpWiring wiring_with(std::string exe = "/opt/m/mirravel") {
  return AgentMcpWiring("dev-1", [exe] { return std::optional<std::string>(exe); });
}

TEST(AgentMcp, HttpFormCarriesTheGrantInTheHeaderAndEnvironment) {
  auto endpoint = std::make_shared<FakeEndpoint>();
  AgentMcpWiring wiring = wiring_with();
  wiring.set_endpoint(endpoint);
  wiring.set_ipc_port(7000);  // ignored while the endpoint grants
  {
    auto mcp = wiring.quarn_mcp("c1", true, false);
    ASSERT_TRUE(mcp.has_value());
    EXPECT_EQ(mcp->server.name, "mirravel");
    EXPECT_EQ(mcp->server.command, "/opt/m/mirravel");
    EXPECT_EQ(mcp->server.args, std::vector<std::string>{"mcp-proxy"});
    EXPECT_EQ(mcp->server.env, (Env{{"MIRRAVEL_LIGHT_CHAT_ID", "c1"},
                                    {"MIRRAVEL_LIGHT_DEVICE_ID", "dev-1"},
                                    {"MIRRAVEL_LIGHT_MCP_TOKEN", "tok-1"},
                                    {"MIRRAVEL_LIGHT_MCP_URL", "http://127.0.0.1:41234/mcp"},
                                    {"MIRRAVEL_LIGHT_SIDE_CHATS_ONLY", "1"}}));
    ASSERT_TRUE(mcp->server.http.has_value());
    EXPECT_EQ(mcp->server.http->url, "http://127.0.0.1:41234/mcp");
    EXPECT_EQ(mcp->server.http->headers, (Env{{"Authorization", "Bearer tok-1"}}));
    EXPECT_EQ(endpoint->origins.at(0), (McpOrigin{"c1", "dev-1", true, false}));
    EXPECT_EQ(endpoint->live.count("tok-1"), 1u);
  }
  EXPECT_TRUE(endpoint->live.empty()) << "dropping the entry revokes its token";
}

TEST(AgentMcp, StdioFormAndTheCasesWithoutAnEntry) {
  testing::TempDir dir;
  const auto token_file = dir.path() / "agent-token";
  struct Case {
    const char* name;
    bool endpoint;
    bool grant_fails;
    std::uint16_t port;
    bool waits;
    std::optional<Env> want;  // nullopt: no entry
  };
  const Case cases[] = {
      {"no endpoint, ipc port", false, false, 7000, true,
       Env{{"MIRRAVEL_LIGHT_CHAT_ID", "c1"},
           {"MIRRAVEL_LIGHT_DEVICE_ID", "dev-1"},
           {"MIRRAVEL_LIGHT_IPC_PORT", "7000"},
           {"MIRRAVEL_LIGHT_IPC_TOKEN_FILE", token_file.string()},
           {"MIRRAVEL_LIGHT_WAITS_ON_BACKGROUND", "1"}}},
      {"grant fails, falls back", true, true, 80, false,
       Env{{"MIRRAVEL_LIGHT_CHAT_ID", "c1"},
           {"MIRRAVEL_LIGHT_DEVICE_ID", "dev-1"},
           {"MIRRAVEL_LIGHT_IPC_PORT", "80"},
           {"MIRRAVEL_LIGHT_IPC_TOKEN_FILE", token_file.string()}}},
      {"no endpoint, port 0", false, false, 0, false, std::nullopt},
      {"grant fails, port 0", true, true, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::CapturedLog log("quarn::engine::run");
    AgentMcpWiring wiring = wiring_with();
    auto endpoint = std::make_shared<FakeEndpoint>();
    endpoint->fail = c.grant_fails;
    if (c.endpoint) wiring.set_endpoint(endpoint);
    wiring.set_ipc_port(c.port);
    wiring.set_ipc_token_file(token_file);
    auto mcp = wiring.quarn_mcp("c1", false, c.waits);
    EXPECT_EQ(log.with("no token for the agent MCP endpoint; using the stdio server").size(),
              c.grant_fails ? 1u : 0u)
        << c.name;
    if (!c.want) {
      EXPECT_FALSE(mcp.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(mcp.has_value()) << c.name;
    EXPECT_EQ(mcp->server.args, std::vector<std::string>{"mcp"}) << c.name;
    EXPECT_EQ(mcp->server.env, *c.want) << c.name;
    EXPECT_FALSE(mcp->server.http.has_value()) << c.name;
    EXPECT_EQ(mcp->grant, nullptr) << c.name;
  }
}

TEST(AgentMcp, NoExecutableMeansNoEntryAndBadTokenPathsAreLeftOut) {
  AgentMcpWiring none("dev-1", [] { return std::optional<std::string>(); });
  none.set_ipc_port(7000);
  EXPECT_FALSE(none.quarn_mcp("c1", false, false).has_value());

  AgentMcpWiring wiring = wiring_with();
  wiring.set_ipc_port(7000);
  wiring.set_ipc_token_file(std::filesystem::path(std::string("/tmp/bad\xff")));
  auto mcp = wiring.quarn_mcp("c1", false, false);
  ASSERT_TRUE(mcp.has_value());
  EXPECT_EQ(mcp->server.env.count("MIRRAVEL_LIGHT_IPC_TOKEN_FILE"), 0u);
}

TEST(AgentMcp, ReplacedImageFallsBackToTheInstalledCopy) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "current");
  const auto live = dir.path() / "current" / "mirravel";
  std::ofstream(live) << "x";
  const std::string stale = (dir.path() / "versions" / "1.2" / "mirravel").string();

  // A running image that still exists is used as it is.
  EXPECT_EQ(agent_mcp_executable_from(live.string(), versioned_install(dir.path())), live.string());

  testing::CapturedLog log("quarn::engine::run");
  EXPECT_EQ(agent_mcp_executable_from(stale + " (deleted)", versioned_install(dir.path())), live.string());
  const auto moved = log.with("this engine's image moved; agents launch the installed Mirravel MCP");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0].find(stale), std::string::npos);
  EXPECT_NE(moved[0].find(live.string()), std::string::npos);

  // Another install kind keeps the stale path, which no longer exists.
  EXPECT_EQ(agent_mcp_executable_from(stale + " (deleted)", InstalledCopy{}), std::nullopt);
  EXPECT_EQ(agent_mcp_executable_from(std::nullopt, versioned_install(dir.path())), std::nullopt);
  EXPECT_TRUE(agent_mcp_executable(InstalledCopy{}).has_value()) << "the test binary's own image";
}

}  // namespace
}  // namespace quarn::engine::run
