#include "rpc/ipc_auth.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include <sys/stat.h>
#include <unistd.h>

#include "rpc_test_util.h"

namespace quarn::rpc {
namespace {

namespace fs = std::filesystem;

using ::quarn::testing::TempDir;

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets (or unsets) the client variables for one test.
class EnvScope {
 public:
  EnvScope(std::optional<std::string> file, std::optional<std::string> token) {
    set("MIRRAVEL_LIGHT_IPC_TOKEN_FILE", file);
    set("MIRRAVEL_LIGHT_IPC_TOKEN", token);
  }
  ~EnvScope() {
    ::unsetenv("MIRRAVEL_LIGHT_IPC_TOKEN_FILE");
    ::unsetenv("MIRRAVEL_LIGHT_IPC_TOKEN");
  }

 private:
  static void set(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
};

bool is_token(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(IpcAuth, IssuedTokenFilesAreFreshPrivateAndWhole) {
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    TempDir dir;
    const mode_t old = ::umask(mask);
    const fs::path data = dir.path() / "not" / "yet";
    auto first = issue_tokens(data);
    auto second = issue_tokens(data);
    ::umask(old);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(is_token(first->app) && is_token(first->agent));
    EXPECT_NE(first->app, second->app);
    EXPECT_NE(first->agent, second->agent);
    EXPECT_NE(second->app, second->agent);
    EXPECT_EQ(slurp(data / "ipc-token"), second->app + "\n");
    EXPECT_EQ(slurp(data / "ipc-token-agent"), second->agent + "\n");
    for (const char* name : {"ipc-token", "ipc-token-agent"}) {
      struct stat st {};
      ASSERT_EQ(::stat((data / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name << " umask " << mask;
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++files;
    EXPECT_EQ(files, 2u) << "a temporary file was left behind";
  }
}

TEST(IpcAuth, WriteFailureLeavesTheOldFile) {
  TempDir dir;
  const fs::path target = dir.path() / "ipc-token";
  fs::create_directory(target);  // a rename cannot replace a folder
  EXPECT_FALSE(write_token(target, std::string(64, 'a')));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(IpcAuth, ReadsTrimmedTokens) {
  TempDir dir;
  put(dir.path() / "a", "\n  tok  \n\n");
  put(dir.path() / "blank", " \n\t ");
  put(dir.path() / "bad", std::string("\xff\xfe"));
  EXPECT_EQ(*read_token(dir.path() / "a"), "tok");
  EXPECT_EQ(*read_token(dir.path() / "blank"), std::nullopt);
  EXPECT_EQ(*read_token(dir.path() / "missing"), std::nullopt);
  EXPECT_FALSE(read_token(dir.path() / "bad"));
}

TEST(IpcAuth, ClientCandidates) {
  TempDir dir;
  put(dir.path() / "ipc-token", "file-token\n");
  put(dir.path() / "ipc-token-agent", "agent-token\n");
  put(dir.path() / "named", " named-token ");
  const auto data = std::optional<fs::path>(dir.path());
  struct Case {
    std::optional<std::string> file_var;
    std::optional<std::string> token_var;
    std::optional<fs::path> data_dir;
    std::vector<std::string> app;
    std::vector<std::string> agent;
  } cases[] = {
      {std::nullopt, std::nullopt, data, {"file-token"}, {"agent-token"}},
      {std::nullopt, "stale", data, {"stale", "file-token"}, {"agent-token"}},
      {std::nullopt, " file-token ", data, {"file-token"}, {"agent-token"}},
      {"", "stale", data, {"stale", "file-token"}, {"agent-token"}},
      {(dir.path() / "named").string(), "stale", data, {"named-token"}, {"named-token"}},
      {(dir.path() / "missing").string(), "stale", data, {}, {}},
      {std::nullopt, "  ", std::nullopt, {}, {}},
      {std::nullopt, "direct", std::nullopt, {"direct"}, {}},
  };
  for (const auto& c : cases) {
    EnvScope env(c.file_var, c.token_var);
    EXPECT_EQ(client_tokens(c.data_dir), c.app);
    EXPECT_EQ(agent_client_tokens(c.data_dir), c.agent);
  }
}

TEST(IpcAuth, UnreadableTokenFileIsLoggedAndSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
  TempDir dir;
  put(dir.path() / "ipc-token", "secret\n");
  fs::permissions(dir.path() / "ipc-token", fs::perms::none);
  testing::CapturedLog log;
  EnvScope env(std::nullopt, std::nullopt);
  EXPECT_TRUE(client_tokens(dir.path()).empty());
  EXPECT_EQ(log.with("rpc: cannot read the IPC token").size(), 1u);
  EXPECT_TRUE(client_tokens(dir.path() / "elsewhere").empty());
  EXPECT_EQ(log.with("rpc: cannot read the IPC token").size(), 1u) << "a missing file is not worth a warning";
}

TEST(IpcAuth, BearerMatches) {
  const std::string token = "0123456789abcdef";
  struct Case {
    std::optional<std::string> header;
    bool matches;
  } cases[] = {
      {"Bearer 0123456789abcdef", true},
      {"BEARER  0123456789abcdef\t", true},
      {"bEaReR \t0123456789abcdef \r\n", true},
      {"Bearer0123456789abcdef", false},
      {"Basic 0123456789abcdef", false},
      {"Bearer 0123456789abcdee", false},
      {"Bearer 0123456789abcde", false},
      {"Bearer 0123456789abcdef0", false},
      {"Bearer", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(bearer_matches(h, token), c.matches) << (c.header ? *c.header : "<none>");
  }
}

}  // namespace
}  // namespace quarn::rpc
