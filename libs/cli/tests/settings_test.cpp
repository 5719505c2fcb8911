#include <gtest/gtest.h>

#include "cli/env.h"
#include "cli/error.h"
#include "cli/paths.h"

namespace quarn::cli {
namespace {

TEST(IpcPort, DecimalPortOrTheDefault) {
  const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
      {std::nullopt, 27754}, {"+8080", 8080}, {"08080", 8080}, {"65535", 65535}, {"0", 0},
      {"65536", 27754},      {"-1", 27754},   {" 8080", 27754}, {"8080 ", 27754}, {"80a0", 27754},
      {"+", 27754},          {"-", 27754},    {"", 27754},      {"++80", 27754},  {"\xff", 27754},
      {"99999999999999999999", 27754},
  };
  for (const auto& [value, port] : cases) {
    FakeEnvironment env;
    if (value) env.set("MIRRAVEL_LIGHT_IPC_PORT", *value);
    EXPECT_EQ(env::ipc_port_from_env(env), port) << value.value_or("(unset)");
  }
}

TEST(EdgeUrl, SetAndNotBlankIsTakenAsItIs) {
  const std::string builtin = env::builtin_edge_url();
  EXPECT_EQ(builtin.size(), 31u);
  EXPECT_TRUE(builtin.starts_with("https://"));
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, builtin},
      {"   ", builtin},
      {"\u3000\t", builtin},
      {"\xff", builtin},
      {"http://127.0.0.1:9 ", "http://127.0.0.1:9 "},
  };
  for (const auto& [value, expected] : cases) {
    FakeEnvironment env;
    if (value) env.set("MIRRAVEL_LIGHT_EDGE_URL", *value);
    EXPECT_EQ(env::edge_url_from_env(env), expected) << value.value_or("(unset)");
  }
}

TEST(WorkosClientId, BlankMeansNoneAndAnEdgeTokenDisablesTheBuiltIn) {
  const std::string builtin = env::builtin_workos_client_id();
  EXPECT_EQ(builtin.size(), 33u);
  const std::optional<std::string> token = "tok";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> edge_token;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, builtin},
      {std::nullopt, token, std::nullopt},
      {" ", std::nullopt, std::nullopt},
      {" id ", token, " id "},
      {"\xff", std::nullopt, builtin},
      {"\xff", token, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    if (c.value) env.set("MIRRAVEL_LIGHT_WORKOS_CLIENT_ID", *c.value);
    EXPECT_EQ(env::workos_client_id_from_env(c.edge_token, env), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(DataDir, VariableThenHome) {
  struct Case {
    std::optional<std::string> data_dir;
    std::optional<std::string> home;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"/data", "/Users/someone", "/data"},
      {"", "/Users/someone", ""},
      {"rel/dir", std::nullopt, "rel/dir"},
      {std::nullopt, "/Users/someone", "/Users/someone/.mirravel-light"},
      {std::nullopt, "/Users/someone/", "/Users/someone/.mirravel-light"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    if (c.data_dir) env.set("MIRRAVEL_LIGHT_DATA_DIR", *c.data_dir);
    if (c.home) env.set("HOME", *c.home);
    EXPECT_EQ(paths::data_dir_in(env), c.expected) << c.data_dir.value_or("-") << " " << c.home.value_or("-");
  }
}

TEST(DataDir, NoHomeIsAFatalStop) {
  EXPECT_EXIT((void)paths::data_dir(FakeEnvironment{}), ::testing::ExitedWithCode(101), "HOME not set");
}

TEST(CommandErrorReport, CausesFollowTheMessage) {
  EXPECT_EQ(report(CommandError("could not start")), "could not start");
  EXPECT_EQ(report(CommandError("could not start").caused_by("permission denied")),
            "could not start\n\nCaused by:\n    permission denied");
  EXPECT_EQ(report(CommandError("a").caused_by("b").caused_by("c")), "a\n\nCaused by:\n    0: b\n    1: c");
  EXPECT_EQ(report(CommandError::not_built("status")), "`status` is not built yet");

  CommandError wrapped = CommandError::from(base::SimpleError{"disk full", "writing x"});
  wrapped.add_context("could not save");
  EXPECT_EQ(report(wrapped), "could not save\n\nCaused by:\n    while writing x: disk full");
}

}  // namespace
}  // namespace quarn::cli
