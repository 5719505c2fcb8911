#include "cli/cli.h"

#include <gtest/gtest.h>

namespace quarn::cli {
namespace {

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out{"/usr/local/bin/mirravel"};
  std::size_t start = 0;
  while (start < line.size()) {
    auto end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) out.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::expected<Cli, ParseExit> parse_line(std::string_view line) { return parse(words(line), "0.3.8"); }

Cli with(std::optional<Command> command, std::optional<std::string> url = std::nullopt, bool safe_mode = false) {
  return Cli{std::move(url), safe_mode, std::move(command)};
}

TEST(CommandLine, ParsesEveryCommand) {
  const std::pair<const char*, Cli> cases[] = {
      {"", with(std::nullopt)},
      {"mirravel-light://chat/c1", with(std::nullopt, "mirravel-light://chat/c1")},
      {"--safe-mode", with(std::nullopt, std::nullopt, true)},
      {"Headless", with(std::nullopt, "Headless")},
      {"-- --not-a-flag", with(std::nullopt, "--not-a-flag")},
      {"headless", with(cmd::Headless{})},
      {"--safe-mode headless", with(cmd::Headless{}, std::nullopt, true)},
      {"engine", with(cmd::Engine{})},
      {"login", with(cmd::Login{})},
      {"logout", with(cmd::Logout{})},
      {"status", with(cmd::Status{})},
      {"sync", with(cmd::Sync{})},
      {"quiesce", with(cmd::Quiesce{})},
      {"mcp", with(cmd::Mcp{})},
      {"plugin new my-plugin", with(cmd::Plugin{plugin::New{"my-plugin", std::nullopt, {}}})},
      {"plugin new my-plugin --permission a --permission b --name Mine",
       with(cmd::Plugin{plugin::New{"my-plugin", "Mine", {"a", "b"}}})},
      {"plugin new headless", with(cmd::Plugin{plugin::New{"headless", std::nullopt, {}}})},
      {"plugin sign ./folder", with(cmd::Plugin{plugin::Sign{"./folder"}})},
      {"plugin verify /p", with(cmd::Plugin{plugin::Verify{"/p"}})},
      {"plugin list", with(cmd::Plugin{plugin::List{}})},
      {"plugin export my-plugin", with(cmd::Plugin{plugin::Export{"my-plugin", std::nullopt}})},
      {"plugin export my-plugin --to ./out", with(cmd::Plugin{plugin::Export{"my-plugin", "./out"}})},
      {"template list", with(cmd::Template{tmpl::List{}})},
      {"template use quarn", with(cmd::Template{tmpl::Use{"quarn"}})},
      {"template create t --from base", with(cmd::Template{tmpl::Create{"t", std::nullopt, "base"}})},
      {"template create t --name N", with(cmd::Template{tmpl::Create{"t", "N", std::nullopt}})},
      {"template status t", with(cmd::Template{tmpl::Status{"t"}})},
      {"template delete t", with(cmd::Template{tmpl::Delete{"t"}})},
      {"daemon install", with(cmd::Daemon{DaemonCommand::kInstall})},
      {"daemon uninstall", with(cmd::Daemon{DaemonCommand::kUninstall})},
      {"daemon start", with(cmd::Daemon{DaemonCommand::kStart})},
      {"daemon stop", with(cmd::Daemon{DaemonCommand::kStop})},
      {"daemon restart", with(cmd::Daemon{DaemonCommand::kRestart})},
      {"daemon status", with(cmd::Daemon{DaemonCommand::kStatus})},
      {"update", with(cmd::Update{false})},
      {"update --check", with(cmd::Update{true})},
      {"update-watchdog", with(cmd::UpdateWatchdog{})},
  };
  for (const auto& [line, expected] : cases) {
    auto got = parse_line(line);
    ASSERT_TRUE(got) << line << ": " << got.error().err;
    EXPECT_EQ(*got, expected) << line;
  }
}

TEST(CommandLine, ParseErrorsExitWithTwoAndAUsageLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"-v", "-v"},
      {"--VERSION", "--VERSION"},
      {"one two", "two"},
      {"headless extra", "extra"},
      {"headless --safe-mode", "--safe-mode"},
      {"daemon frobnicate", "frobnicate"},
      {"daemon headless", "headless"},
      {"plugin export", "ID"},
      {"plugin new", "ID"},
      {"update --check --check", "--check"},
      {"update --check=true", "unexpected value 'true' for '--check'"},
      {"--safe-mode=yes", "'--safe-mode'"},
      {"--safe-mode --safe-mode", "--safe-mode"},
      {"plugin new x --name a --name b", "--name"},
      {"plugin new x --permission a b", "b"},
      {"status -V", "-V"},
      {"daemon", "a subcommand is required but one was not provided"},
      {"plugin", "a subcommand is required but one was not provided"},
      {"template", "a subcommand is required but one was not provided"},
      {"help nothing", "unrecognized subcommand 'nothing'"},
  };
  for (const auto& [line, mention] : cases) {
    auto got = parse_line(line);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().status, 2) << line;
    EXPECT_EQ(got.error().out, "") << line;
    EXPECT_NE(got.error().err.find(mention), std::string::npos) << line << ": " << got.error().err;
    EXPECT_NE(got.error().err.find("Usage: mirravel"), std::string::npos) << line << ": " << got.error().err;
  }
}

TEST(CommandLine, HelpAndVersion) {
  struct Case {
    const char* line;
    std::vector<const char*> shown;
    std::vector<const char*> hidden;
  };
  const Case cases[] = {
      {"--help",
       {"Multi-device controller for coding agents", "Usage: mirravel [OPTIONS] [URL] [SUBCOMMAND]",
        "Open a Mirravel conversation URL", "--safe-mode",
        "Run the engine without a UI (local-only unless a saved session enables sync)", "update",
        "Print this message or the help of the given subcommand(s)"},
       {"engine", "quiesce", "plugin", "template", "update-watchdog"}},
      {"help", {"Usage: mirravel [OPTIONS] [URL] [SUBCOMMAND]"}, {"quiesce"}},
      {"help plugin", {"Usage: mirravel plugin", "Make, sign, check and list plugins", "export"}, {}},
      {"plugin --help", {"Usage: mirravel plugin", "Make, sign, check and list plugins", "export"}, {}},
      {"plugin new -h",
       {"Usage: mirravel plugin new [OPTIONS] ID", "--name NAME", "--permission P",
        "A permission it asks for (repeat for more)"},
       {}},
      {"help plugin export", {"--to PATH", "The plugin's id (`mirravel plugin list` names them)"}, {}},
      {"daemon help install", {"Install, enable, and start the service (captures MIRRAVEL_LIGHT_* env)"}, {}},
      {"help quiesce", {"Exits 0 when quiesced, 75 when busy"}, {}},
      {"--safe-mode -V", {"mirravel 0.3.8\n"}, {}},
      {"--safe-mode --version", {"mirravel 0.3.8\n"}, {}},
  };
  for (const auto& c : cases) {
    auto got = parse_line(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().status, 0) << c.line;
    EXPECT_EQ(got.error().err, "") << c.line;
    const std::string& out = got.error().out;
    for (const char* text : c.shown) EXPECT_NE(out.find(text), std::string::npos) << c.line << " lacks " << text << "\n" << out;
    for (const char* text : c.hidden) {
      EXPECT_EQ(out.find(std::string("\n  ") + text + " "), std::string::npos) << c.line << " shows " << text;
    }
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  auto got = parse(std::vector<std::string>{"./bin/mirravel-engine", "--help"}, "0.3.8");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().out.find("Usage: mirravel-engine [OPTIONS]"), std::string::npos) << got.error().out;
}

TEST(CommandLine, EngineCommandsAndNames) {
  const std::pair<Command, const char*> cases[] = {
      {cmd::Headless{}, "headless"},
      {cmd::Plugin{plugin::Export{"x", std::nullopt}}, "plugin export"},
      {cmd::Template{tmpl::Use{"x"}}, "template use"},
      {cmd::Daemon{DaemonCommand::kRestart}, "daemon restart"},
      {cmd::UpdateWatchdog{}, "update-watchdog"},
  };
  for (const auto& [command, name] : cases) EXPECT_EQ(command_name(command), name);
  EXPECT_TRUE(as_engine_command(cmd::Template{tmpl::List{}}));
  EXPECT_TRUE(as_engine_command(cmd::Mcp{}));
  EXPECT_FALSE(as_engine_command(cmd::Update{true}));
  EXPECT_FALSE(as_engine_command(cmd::Daemon{DaemonCommand::kStart}));
  EXPECT_FALSE(as_engine_command(cmd::UpdateWatchdog{}));
}

}  // namespace
}  // namespace quarn::cli
