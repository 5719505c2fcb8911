#include "harness/child_env.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "harness/adapter_helpers.h"
#include "harness/bounded_file.h"
#include "harness/claude/mcp_servers.h"
#include "harness/scratch.h"
#include "harness_test_util.h"

namespace quarn::harness {
namespace {

using agentproc::shell_env::LoginEnv;
using testing::TempDir;

EnvSource source(std::map<std::string, std::string> engine, std::optional<LoginEnv> login) {
  EnvSource s;
  s.engine = [engine = std::move(engine)](std::string_view name) -> std::optional<std::string> {
    auto it = engine.find(std::string(name));
    if (it == engine.end()) return std::nullopt;
    return it->second;
  };
  s.login = std::move(login);
  return s;
}

TEST(ChildPath, ComposedFromTheExecutableTheEngineAndTheLoginShell) {
  const LoginEnv login{{}, "/opt/homebrew/bin:/usr/bin"};
  struct Case {
    std::optional<std::string> engine_path;
    std::optional<LoginEnv> login;
    std::string exe;
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", login, "/opt/tools/agent/bin/agent", "/opt/tools/agent/bin:/opt/homebrew/bin:/usr/bin:/bin"},
      {"/Users/me/bin:/usr/bin", login, "/opt/tools/agent/bin/agent",
       "/opt/tools/agent/bin:/Users/me/bin:/usr/bin:/opt/homebrew/bin"},
      {"/x:/usr/bin:/usr/bin/:/usr//bin::/usr/./bin:/x/", std::nullopt, "agent", "/x:/usr/bin"},
      {std::nullopt, std::nullopt, "agent", ""},
      {std::nullopt, login, "/agent", "/:/opt/homebrew/bin:/usr/bin"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> engine{{"LANG", "C.UTF-8"}};
    if (c.engine_path) engine["PATH"] = *c.engine_path;
    rt::Command cmd;
    compose_child_path(cmd, c.exe, source(engine, c.login));
    EXPECT_EQ(env_value(cmd, "PATH"), c.expected) << c.exe << " " << c.engine_path.value_or("<none>");
  }
}

TEST(ChildPath, LeadingFolderWithColonLeavesPathInheritedButAppliesLoginVars) {
  rt::Command cmd;
  compose_child_path_ahead(cmd, "/opt/a:b/agent", {"/updater"},
                           source({{"PATH", "/usr/bin"}}, LoginEnv{{{"SSL_CERT_FILE", "/c.pem"}}, "/l"}));
  EXPECT_FALSE(env_configured(cmd, "PATH"));
  EXPECT_EQ(env_value(cmd, "SSL_CERT_FILE"), "/c.pem");

  rt::Command ahead;
  compose_child_path_ahead(ahead, "/opt/a/agent", {"/updater", "/opt/a"}, source({{"PATH", "/home/me/bin"}}, {}));
  EXPECT_EQ(env_value(ahead, "PATH"), "/opt/a:/updater:/home/me/bin");
}

TEST(LoginEnvironment, VariablesAndTheLocaleDefault) {
  const LoginEnv login{{{"LANG", "de_DE.UTF-8"}, {"SSH_AUTH_SOCK", "/agent.sock"}, {"SSL_CERT_DIR", ""}}, "/l"};
  {
    rt::Command cmd;
    remove_env(cmd, "SSH_AUTH_SOCK");
    set_env(cmd, "SSL_CERT_DIR", "/mine");
    apply_login_env(cmd, source({{"LANG", "en_GB.UTF-8"}}, login));
    EXPECT_EQ(cmd.env_remove, std::vector<std::string>{"SSH_AUTH_SOCK"}) << "a removed variable stays removed";
    EXPECT_FALSE(env_configured(cmd, "LANG")) << "the engine's own LANG wins";
    EXPECT_FALSE(env_configured(cmd, "LC_CTYPE"));
    EXPECT_EQ(env_value(cmd, "SSL_CERT_DIR"), "/mine");
  }
  {
    rt::Command cmd;
    apply_login_env(cmd, source({{"LANG", ""}}, login));
    EXPECT_EQ(env_value(cmd, "LANG"), "de_DE.UTF-8");
    EXPECT_EQ(env_value(cmd, "SSH_AUTH_SOCK"), "/agent.sock");
    EXPECT_FALSE(env_configured(cmd, "LC_CTYPE")) << "the login shell gave a locale";
  }
  {
    rt::Command cmd;
    apply_login_env(cmd, source({{"LANG", ""}}, std::nullopt));
    EXPECT_EQ(cmd.env, (std::vector<std::pair<std::string, std::string>>{{"LC_CTYPE", "en_US.UTF-8"}}));
  }
  {
    rt::Command cmd;
    remove_env(cmd, "LC_CTYPE");
    apply_login_env(cmd, source({}, std::nullopt));
    EXPECT_FALSE(env_value(cmd, "LC_CTYPE"));
  }
}

TEST(ChildPath, NonAgentCommandsGetThePathOnly) {
  rt::Command cmd;
  apply_child_path(cmd, source({{"PATH", "/usr/bin:/bin:/usr/bin"}}, std::nullopt));
  EXPECT_EQ(cmd.env, (std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"}}));
  rt::Command both;
  apply_child_path(both, source({{"PATH", "/home/me/bin:/usr/bin"}}, LoginEnv{{{"LANG", "x"}}, "/usr/bin:/opt/b"}));
  EXPECT_EQ(both.env, (std::vector<std::pair<std::string, std::string>>{{"PATH", "/home/me/bin:/usr/bin:/opt/b"}}));
  rt::Command none;
  apply_child_path(none, source({}, std::nullopt));
  EXPECT_EQ(env_value(none, "PATH"), "");
}

TEST(RunEnv, SetInNameOrderAndReplacing) {
  rt::Command cmd;
  remove_env(cmd, "B");
  set_env(cmd, "A", "old");
  apply_run_env(cmd, {{"B", "2"}, {"A", "1"}});
  EXPECT_EQ(cmd.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
  EXPECT_TRUE(cmd.env_remove.empty());
}

TEST(Scratch, NamesCounterModeAndRemoval) {
  TempDir base;
  std::atomic<std::uint64_t> counter{0};
  const scratch::ScratchSettings settings{.base = base.path()};
  const std::string pid = std::to_string(::getpid());
  std::filesystem::create_directory(base.path() / ("mirravel-light-pi-mcp-" + pid + "-1"));
  std::filesystem::path first, second;
  {
    auto a = scratch::ScratchDir::create("claude-mcp", settings, counter);
    ASSERT_TRUE(a);
    first = a->path();
    EXPECT_EQ(first, base.path() / ("mirravel-light-claude-mcp-" + pid + "-0"));
    struct stat st{};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto b = scratch::ScratchDir::create("pi-mcp", settings, counter);
    ASSERT_TRUE(b);
    second = b->path();
    EXPECT_EQ(second, base.path() / ("mirravel-light-pi-mcp-" + pid + "-2")) << "an existing name is skipped";
    std::ofstream(second / "f") << "x";
    rt::Command cmd;
    b->apply(cmd);
    EXPECT_EQ(cmd.env, (std::vector<std::pair<std::string, std::string>>{
                           {"TEMP", second.string()}, {"TMP", second.string()}, {"TMPDIR", second.string()}}));
  }
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_EQ(scratch::sanitize_name("a b/c\xc3\xa9-9"), "a-b-c--9");
  auto missing = scratch::ScratchDir::create("x", {.base = base.path() / "none"}, counter);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST(Scratch, ProcessWideFolderInTheTempFolder) {
  auto dir = scratch::ScratchDir::create("claude-mcp");
  ASSERT_TRUE(dir);
  const std::string name = dir->path().filename().string();
  EXPECT_TRUE(name.starts_with("mirravel-light-claude-mcp-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_EQ(dir->path().parent_path(), std::filesystem::temp_directory_path());
}

TEST(AgentPorts, CountedReservations) {
  {
    auto a = agent_ports::reserve(40001);
    {
      auto b = agent_ports::reserve(40001);
      EXPECT_TRUE(agent_ports::reserved().contains(40001));
    }
    EXPECT_TRUE(agent_ports::reserved().contains(40001));
  }
  EXPECT_FALSE(agent_ports::reserved().contains(40001));
}

TEST(SpawnError, Texts) {
  TempDir dir;
  const std::string gone = (dir.path() / "gone").string();
  const IoError not_found{std::make_error_code(std::errc::no_such_file_or_directory), {}};
  EXPECT_EQ(spawn_error(not_found, gone, "/no/such/agent").message(), "io: working directory " + gone + " does not exist");
  EXPECT_EQ(spawn_error(not_found, std::nullopt, "/no/such/agent").message(),
            "harness binary not found: /no/such/agent (version unknown)");
  const std::string file = dir.write("file", "x").string();
  EXPECT_EQ(spawn_error(not_found, file, "/no/such/agent").kind(), HarnessError::Kind::BinaryNotFound)
      << "a working directory that exists as a file is not reported as missing";
  const IoError denied{std::make_error_code(std::errc::permission_denied), {}};
  EXPECT_EQ(spawn_error(denied, std::nullopt, "/x").message(),
            "io: " + std::make_error_code(std::errc::permission_denied).message());
  // Through a real start of a missing program.
  rt::Runtime runtime;
  rt::Command cmd{.program = "/no/such/agent", .cwd = gone};
  auto child = rt::Child::spawn(runtime.handle(), cmd);
  ASSERT_FALSE(child);
  EXPECT_EQ(spawn_error(child.error(), cmd.cwd, cmd.program).message(),
            "io: working directory " + gone + " does not exist");
  cmd.cwd.reset();
  child = rt::Child::spawn(runtime.handle(), cmd);
  ASSERT_FALSE(child);
  EXPECT_EQ(spawn_error(child.error(), cmd.cwd, cmd.program).message(),
            "harness binary not found: /no/such/agent (version unknown)");
}

TEST(AdapterHelpers, SubagentOverridesAndCursorVariables) {
  proto::AgentEvent inner;
  inner.event = proto::AgentEvent::UserMessage{"hi"};
  auto once = subagent_event("tool-1", inner);
  auto twice = subagent_event("", once);
  const auto& outer = std::get<proto::AgentEvent::Subagent>(twice.event);
  EXPECT_EQ(outer.parent_tool_use_id, "");
  EXPECT_EQ(*outer.event, once);
  EXPECT_EQ(*std::get<proto::AgentEvent::Subagent>(once.event).event, inner);

  auto overrides = multi_agent_overrides();
  ASSERT_EQ(overrides.size(), 3u);
  EXPECT_EQ(overrides[0].first, "features.multi_agent");
  EXPECT_EQ(overrides[1].first, "features.multi_agent_v2");
  EXPECT_EQ(overrides[2].first, "agents.enabled");
  for (const auto& [k, v] : overrides) EXPECT_EQ(v, boost::json::value(false));

  ::setenv("CURSOR_", "a", 1);
  ::setenv("CURSOR_X\xff", "b", 1);
  ::setenv("CURSOR", "c", 1);
  ::setenv("cursor_y", "d", 1);
  ::setenv("MY_CURSOR_Z", "e", 1);
  auto vars = cursor_env_vars();
  ::unsetenv("CURSOR_");
  ::unsetenv("CURSOR_X\xff");
  ::unsetenv("CURSOR");
  ::unsetenv("cursor_y");
  ::unsetenv("MY_CURSOR_Z");
  std::map<std::string, std::string> got(vars.begin(), vars.end());
  EXPECT_EQ(got.count("CURSOR_"), 1u);
  EXPECT_EQ(got.count("CURSOR_X\xff"), 1u);
  EXPECT_EQ(got.count("CURSOR"), 0u);
  EXPECT_EQ(got.count("cursor_y"), 0u);
  EXPECT_EQ(got.count("MY_CURSOR_Z"), 0u);
}

TEST(BoundedFile, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = bounded_file::read(fifo, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a regular file");
  EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  EXPECT_EQ(bounded_file::read(dir.path().string(), 100).error().message(), "not a regular file");
  EXPECT_EQ(bounded_file::read("/dev/null", 100).error().message(), "not a regular file");

  const std::string ten = dir.write("ten", "0123456789").string();
  EXPECT_EQ(bounded_file::read(ten, 10), "0123456789");
  auto big = bounded_file::read(ten, 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "file too large");
  EXPECT_EQ(big.error().code, std::errc::file_too_large);
  EXPECT_EQ(bounded_file::read(dir.write("empty", "").string(), 0), "");
  EXPECT_FALSE(bounded_file::read(ten, 0));
  EXPECT_TRUE(bounded_file::read((dir.path() / "none").string(), 10).error().is_not_found());
  EXPECT_EQ(bounded_file::read(std::string("a\0b", 3), 10).error().code, std::errc::invalid_argument);
}

TEST(BoundedFile, OpenReportsTheSize) {
  TempDir dir;
  const std::string path = dir.write("five", "12345").string();
  auto opened = bounded_file::open(path, 5);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 5u);
  EXPECT_GE(opened->fd(), 0);
}

TEST(ClaudeMcp, ServersWithoutToken) {
  proto::McpServer local{.name = "a", .command = "x", .args = {"1"}, .env = {{"K", "v"}}, .http = std::nullopt};
  proto::McpServer with_token = local;
  with_token.name = "t";
  with_token.env["MIRRAVEL_LIGHT_MCP_TOKEN"] = "";
  proto::McpServer http = local;
  http.name = "h";
  http.http = proto::McpHttp{"http://127.0.0.1:1/mcp", {}};
  proto::McpServer second = local;
  second.name = "b";
  EXPECT_TRUE(claude::servers_without_token({}).empty());
  EXPECT_EQ(claude::servers_without_token({local, with_token, http, second}),
            (std::vector<proto::McpServer>{local, second}));
}

}  // namespace
}  // namespace quarn::harness
