#include "adapters/claude/claude_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace quarn::claude {
namespace {

namespace fs = std::filesystem;

TEST(ClaudeHarnessRecord, DerivedValues) {
  proto::RunRequest r;
  EXPECT_FALSE(wants_200k(r));
  r.model_options["contextWindow"] = "200K";
  EXPECT_TRUE(wants_200k(r));
  r.model_options["contextWindow"] = "200";
  EXPECT_FALSE(wants_200k(r));
  r.model_options["contextWindow"] = 200;
  EXPECT_FALSE(wants_200k(r));

  struct Case {
    bool plan, auto_approve;
    proto::AccessMode access;
    const char* mode;
  };
  using AM = proto::AccessMode;
  const Case cases[] = {
      {true, true, AM::kSupervised, "plan"},          {false, true, AM::kSupervised, "bypassPermissions"},
      {false, false, AM::kSupervised, "default"},     {false, false, AM::kAutoAcceptEdits, "acceptEdits"},
      {false, false, AM::kAuto, "auto"},              {false, false, AM::kFullAccess, "default"},
  };
  for (const auto& c : cases) {
    proto::RunRequest q;
    q.plan = c.plan;
    q.auto_approve = c.auto_approve;
    q.access = c.access;
    EXPECT_EQ(permission_mode_name(q), c.mode);
    EXPECT_EQ(effective_access(q), c.auto_approve ? AM::kFullAccess : c.access);
  }
  EXPECT_LT(permission_rank("bypassPermissions"), permission_rank("auto"));
  EXPECT_LT(permission_rank("default"), permission_rank("plan"));
  EXPECT_FALSE(version_stops_when_idle(*base::Version::parse("2.1.312-beta")));
  EXPECT_TRUE(version_stops_when_idle(*base::Version::parse("2.1.312")));
  EXPECT_TRUE(version_stops_when_idle(*base::Version::parse("2.1.400")));
  EXPECT_EQ(start_idle_error().message(), "harness protocol error: idle runtime unsupported");
}

TEST(ClaudeHarnessRecord, ConfigRoot) {
  setenv("CLAUDE_CONFIG_DIR", "/process/dir", 1);
  EXPECT_EQ(config_root({{"CLAUDE_CONFIG_DIR", ""}, {"HOME", "/h"}}), fs::path("/h/.claude"));
  EXPECT_EQ(config_root({{"CLAUDE_CONFIG_DIR", "/c"}}), fs::path("/c"));
  EXPECT_EQ(config_root({}), fs::path("/process/dir"));
  unsetenv("CLAUDE_CONFIG_DIR");
}

TEST(ClaudeHarnessRecord, ResolveExecutable) {
  auto dir = fs::temp_directory_path() / ("quarn-claude-exe-" + std::to_string(::getpid()));
  fs::create_directories(dir / "node_modules" / "@anthropic-ai" / "claude-code" / "bin");
  std::ofstream(dir / "claude.cmd") << "";
  EXPECT_EQ(prefer_native_executable((dir / "claude.cmd").string()), (dir / "claude.cmd").string());
  std::ofstream(dir / "node_modules" / "@anthropic-ai" / "claude-code" / "bin" / "claude.exe") << "";
  EXPECT_EQ(prefer_native_executable((dir / "claude.CMD").string()),
            (dir / "node_modules" / "@anthropic-ai" / "claude-code" / "bin" / "claude.exe").string());

  ClaudeHarness fixed;
  fixed.executable = dir / "claude.cmd";
  EXPECT_EQ(fixed.resolve_executable(), (dir / "claude.cmd").string());
  setenv("CLAUDE_CODE_EXECUTABLE", (dir / "missing").c_str(), 1);
  ClaudeHarness h;
  auto missing = h.resolve_executable();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "harness binary not found: " + (dir / "missing").string() + " does not exist");

  // Nowhere to be found: the fixed detail.
  setenv("CLAUDE_CODE_EXECUTABLE", "", 1);
  std::string saved_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  std::string saved_home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("PATH", dir.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  auto none = h.resolve_executable();
  setenv("PATH", saved_path.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
  unsetenv("CLAUDE_CODE_EXECUTABLE");
  fs::remove_all(dir);
  if (none) GTEST_SKIP() << "a claude is installed on this machine: " << *none;
  EXPECT_EQ(none.error().message(), "harness binary not found: " + std::string(kNotFoundDetail));
}

}  // namespace
}  // namespace quarn::claude
