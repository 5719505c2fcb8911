// Whole-program tests: the built executable, run as a child process.
#include <sys/stat.h>

#include <gtest/gtest.h>
#if !defined(__SANITIZE_ADDRESS__)
#include <mimalloc.h>
#endif

#include <fstream>

#include "quarn/allocator.h"
#include "engine/core/build_info.h"
#include "engine/core/instance_lock.h"
#include "quarn/engine_commands.h"
#include "run_program.h"

namespace quarn::app {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;
using testing::read_file;
using testing::TempDir;

using testing::kProgram;

class Mirravel : public ::testing::Test {
 protected:
  ProgramResult run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    // Port 1 is privileged and nothing listens there: a command never
    // reaches an engine the developer runs on the default port.
    std::map<std::string, std::string> env{{"HOME", home_.path().string()},
                                           {"MIRRAVEL_LIGHT_DATA_DIR", data_dir().string()},
                                           {"MIRRAVEL_LIGHT_IPC_PORT", "1"},
                                           {"NO_COLOR", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    return testing::run_program(kProgram, args, env);
  }
  fs::path data_dir() const { return data_.path() / "data"; }
  fs::path log_file(std::string_view name) const {
    return data_dir() / "logs" / ("mirravel-light-" + std::string(name) + ".log");
  }

  TempDir home_;
  TempDir data_;
};

TEST_F(Mirravel, FirstArgumentSwitchesAndTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string no_window = "Error: mirravel-engine has no window: open the Mirravel app\n";
  const Case cases[] = {
      {{"-V"}, 0, "mirravel-engine 0.3.8\n", ""},
      {{"--version"}, 0, "mirravel-engine 0.3.8\n", ""},
      {{"--version", "extra", "words"}, 0, "mirravel-engine 0.3.8\n", ""},
      {{"--noop-browser", "https://example.com/login"}, 0, "", ""},
      {{"--safe-mode"}, 1, "", no_window},
      {{"mirravel-light://chat/c1"}, 1, "", no_window},
      {{"Headless"}, 1, "", no_window},
      {{"mcp-proxy"}, 1, "", "Error: `mcp-proxy` is not built yet\n"},
      {{"quiesce"}, 1, "", "Error: `quiesce` is not built yet\n"},
      {{"plugin", "new", "my-plugin"}, 1, "", "Error: `plugin new` is not built yet\n"},
      {{"daemon", "start"}, 1, "", "Error: `daemon start` is not built yet\n"},
      {{"update", "--check"}, 1, "", "Error: `update` is not built yet\n"},
      {{"--safe-mode", "-V"}, 0, "mirravel 0.3.8\n", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    const std::string line = c.args.front();
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
}

TEST_F(Mirravel, StatusAndSyncWithoutAnEngine) {
  auto status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "Data dir: " + data_dir().string() +
                            "\nEdge:     https://edge.mirravel-light.com\nMode:     local only\n"
                            "Auth:     signed out (optional in local-only mode)\nEngine:   not running\n"
                            "IPC:      not listening on 127.0.0.1:1\n");
  auto sync = run({"sync"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_TRUE(sync.err.starts_with("Error: no engine listening on 127.0.0.1:1 (")) << sync.err;
  EXPECT_NE(sync.err.find(") — is mirravel running?"), std::string::npos) << sync.err;
}

TEST_F(Mirravel, CommandLineErrorsExitWithTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-v"},
                                        {"--VERSION"},
                                        {"--frobnicate"},
                                        {"daemon", "frobnicate"},
                                        {"plugin", "frobnicate"},
                                        {"daemon"},
                                        {"plugin", "export"},
                                        {"update", "--check", "--check"},
                                        {"headless", "extra"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << args.front();
    EXPECT_EQ(r.out, "") << args.front();
    EXPECT_NE(r.err.find("Usage: mirravel"), std::string::npos) << r.err;
  }
  auto r = run({"daemon"});
  EXPECT_NE(r.err.find("a subcommand is required but one was not provided"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(data_dir() / "logs"));
}

TEST_F(Mirravel, HelpGoesToStandardOutput) {
  auto r = run({"help", "plugin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Make, sign, check and list plugins (through the running Mirravel)"), std::string::npos);
  auto top = run({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("Multi-device controller for coding agents"), std::string::npos);
}

TEST_F(Mirravel, BuildIdIsStableUntilTheExecutableChanges) {
  TempDir dir;
  const fs::path copy = dir.path() / "mirravel";
  fs::copy_file(kProgram, copy);
  auto set_mtime = [&](time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  };
  set_mtime(1'700'000'000);
  auto first = testing::run_program(copy, {"--build-id"}, {});
  auto second = testing::run_program(copy, {"--build-id"}, {});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, second.out);
  ASSERT_EQ(first.out.size(), 12 + 1 + 10 + 1) << first.out;
  EXPECT_EQ(first.out.substr(12), ".1700000000\n");
  EXPECT_EQ(first.out.find_first_not_of("0123456789abcdef"), 12u);

  set_mtime(1'700'000'123);
  auto replaced = testing::run_program(copy, {"--build-id"}, {});
  EXPECT_EQ(replaced.out, first.out.substr(0, 12) + ".1700000123\n");
  EXPECT_EQ(engine::core::build_id_of(dir.path() / "missing").substr(12), ".0");
}

TEST_F(Mirravel, FatalStopsExitWith101) {
  // A first argument that is not UTF-8.
  auto bad = run({"\xff"});
  EXPECT_EQ(bad.status, 101);
  EXPECT_NE(bad.err.find("argument 1 is not valid Unicode"), std::string::npos) << bad.err;
  // No data directory and no home folder.
  auto no_home = testing::run_program(kProgram, {"headless"}, {});
  EXPECT_EQ(no_home.status, 101);
  EXPECT_NE(no_home.err.find("HOME not set"), std::string::npos) << no_home.err;
}

TEST_F(Mirravel, LongRunningModesLogToTheirFileAndRotateAtStart) {
  // Another engine holds the data directory: headless logs, then stops at once.
  fs::create_directories(data_dir());
  auto held = engine::core::InstanceLock::acquire(data_dir());
  ASSERT_TRUE(held.has_value());
  auto first = run({"headless"});
  EXPECT_EQ(first.status, 1);
  ASSERT_TRUE(fs::exists(log_file("headless")));
  // What an earlier run wrote is kept aside at the next start (an empty file
  // is simply reused).
  { std::ofstream(log_file("headless"), std::ios::app) << "an earlier run\n"; }
  auto second = run({"headless"});
  EXPECT_TRUE(fs::exists(log_file("headless")));
  EXPECT_TRUE(fs::exists(fs::path(log_file("headless").string() + ".old")));

  // No arguments: the background engine mode logs under "engine".
  auto engine = run({}, {{"SPDLOG_LEVEL", "info"}});
  EXPECT_EQ(engine.status, 1);
  EXPECT_EQ(engine.err, "Error: the background engine is not built yet\n");
  EXPECT_NE(read_file(log_file("engine")).find("info quarn_app::background: background engine: starting"),
            std::string::npos);
  EXPECT_NE(engine.out.find("background engine: starting"), std::string::npos) << engine.out;
  EXPECT_EQ(engine.out.find("\x1b["), std::string::npos) << "NO_COLOR is set";

  auto headed = run({"--safe-mode"});
  EXPECT_TRUE(fs::exists(log_file("headed")));
}

TEST_F(Mirravel, ShortCommandsWriteNoLogFile) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"status"}, {"mcp"}, {"engine", "extra"}, {"template", "list"}, {"-V"}}) {
    (void)run(args, {{"SPDLOG_LEVEL", "trace"}});
  }
  EXPECT_FALSE(fs::exists(data_dir() / "logs"));
  // `mcp` keeps standard output for the protocol.
  auto mcp = run({"mcp"}, {{"SPDLOG_LEVEL", "trace"}});
  EXPECT_EQ(mcp.out, "");
}

TEST(Allocator, OptionsTagSystemMemoryAndPurgeAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer builds keep the platform allocator";
#else
  mi_option_set(mi_option_os_tag, 0);
  mi_option_set(mi_option_decommit_delay, 25);
  allocator::apply_options();
  EXPECT_TRUE(allocator::tagged);
  EXPECT_EQ(mi_option_get(mi_option_os_tag), 254);
  EXPECT_EQ(mi_option_get(mi_option_decommit_delay), 0);
  // The trim hook collects what the allocator still holds: a freed block's
  // memory is reused, not lost, and a trim in between changes no live data.
  auto* block = static_cast<unsigned char*>(mi_malloc(1 << 20));
  ASSERT_NE(block, nullptr);
  block[0] = 7;
  auto* keep = static_cast<unsigned char*>(mi_malloc(64));
  keep[0] = 9;
  mi_free(block);
  allocator::trim();
  EXPECT_EQ(keep[0], 9);
  mi_free(keep);
#endif
}

TEST(Allocator, TrimFillsTheEngineHookOnce) {
  engine_commands::fill_engine_hooks();
  engine_commands::fill_engine_hooks();
  // The slot keeps its first value.
  EXPECT_FALSE(engine::core::set_trim_hook(+[] {}));
  engine::core::run_trim_hook();
}

}  // namespace
}  // namespace quarn::app
