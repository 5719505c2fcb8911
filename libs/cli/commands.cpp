// What a parsed command line leads to: the commands' names, the engine's
// share of them, and `run`. Kept apart from the parser (cli.cpp), whose
// command-line library is a long compile of its own.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/logging.h"

namespace quarn::cli {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string command_name(const Command& command) {
  static constexpr std::string_view kDaemon[] = {"install", "uninstall", "start", "stop", "restart", "status"};
  return std::visit(
      Overloaded{
          [](const cmd::Headless&) -> std::string { return "headless"; },
          [](const cmd::Engine&) -> std::string { return "engine"; },
          [](const cmd::Login&) -> std::string { return "login"; },
          [](const cmd::Logout&) -> std::string { return "logout"; },
          [](const cmd::Status&) -> std::string { return "status"; },
          [](const cmd::Sync&) -> std::string { return "sync"; },
          [](const cmd::Quiesce&) -> std::string { return "quiesce"; },
          [](const cmd::Mcp&) -> std::string { return "mcp"; },
          [](const cmd::Plugin& p) -> std::string {
            static constexpr std::string_view kNames[] = {"new", "sign", "verify", "list", "export"};
            return fmt::format("plugin {}", kNames[p.command.index()]);
          },
          [](const cmd::Template& t) -> std::string {
            static constexpr std::string_view kNames[] = {"list", "use", "create", "status", "delete"};
            return fmt::format("template {}", kNames[t.command.index()]);
          },
          [](const cmd::Daemon& d) -> std::string {
            return fmt::format("daemon {}", kDaemon[static_cast<int>(d.command)]);
          },
          [](const cmd::Update&) -> std::string { return "update"; },
          [](const cmd::UpdateWatchdog&) -> std::string { return "update-watchdog"; },
      },
      command);
}

std::string command_name(const EngineCommand& command) {
  return std::visit([](const auto& c) { return command_name(Command(c)); }, command);
}

std::optional<EngineCommand> as_engine_command(const Command& command) {
  return std::visit(
      [](const auto& c) -> std::optional<EngineCommand> {
        if constexpr (std::is_constructible_v<EngineCommand, decltype(c)>) {
          return EngineCommand(c);
        } else {
          return std::nullopt;
        }
      },
      command);
}

CliOutcome run(std::string_view version, std::span<const std::string> args, const Environment& env) {
  if (args.size() > 1 && args[1] == "--noop-browser") return outcome::Finished{{}};

  auto parsed = parse(args, version);
  if (!parsed) {
    std::fputs(parsed.error().out.c_str(), stdout);
    std::fputs(parsed.error().err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(parsed.error().status);
  }
  Cli cli = std::move(*parsed);

  // Logging is set up before the command runs, by what kind of process this is.
  if (!cli.command) {
    logging::init_logging(true, "headed", false, env);
    logging::long_running_setup();
    return outcome::Headed{std::move(cli.open_url), cli.safe_mode};
  }
  const Command& command = *cli.command;
  if (std::holds_alternative<cmd::Headless>(command)) {
    logging::init_logging(true, "headless", false, env);
    logging::long_running_setup();
  } else if (std::holds_alternative<cmd::Mcp>(command) || std::holds_alternative<cmd::Plugin>(command) ||
             std::holds_alternative<cmd::Template>(command)) {
    logging::init_logging(false, "headless", true, env);
  } else if (!std::holds_alternative<cmd::Engine>(command)) {
    logging::init_logging(false, "headless", false, env);
  }

  if (auto engine = as_engine_command(command)) return outcome::Engine{std::move(*engine)};
  // The service, update and watchdog bodies come with their own work.
  return outcome::Finished{std::unexpected(CommandError::not_built(command_name(command)))};
}

}  // namespace quarn::cli
