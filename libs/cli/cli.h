// The command line of `mirravel`: its grammar, parsing and dispatch.
//
// `run` parses the arguments, sets up logging for the command asked for and
// either runs the command itself (`daemon`, `update`, `update-watchdog`) or
// hands it back: one of the ten engine commands, or the window request that
// this executable refuses. Help, version output and parse errors end the
// process inside `run` (status 0, or 2 for errors).
//
//   auto outcome = quarn::cli::run("0.3.8", args);
//   if (auto* e = std::get_if<quarn::cli::outcome::Engine>(&outcome)) ...
//
// `parse` is the pure part, for tests: it gives the parsed command line or
// what the process would print and exit with.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/environment.h"
#include "cli/error.h"

namespace quarn::cli {

enum class DaemonCommand { kInstall, kUninstall, kStart, kStop, kRestart, kStatus };

namespace plugin {
struct New {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> permissions;
  friend bool operator==(const New&, const New&) = default;
};
struct Sign {
  std::string target;
  friend bool operator==(const Sign&, const Sign&) = default;
};
struct Verify {
  std::string path;
  friend bool operator==(const Verify&, const Verify&) = default;
};
struct List {
  friend bool operator==(const List&, const List&) = default;
};
struct Export {
  std::string id;
  std::optional<std::filesystem::path> to;
  friend bool operator==(const Export&, const Export&) = default;
};
}  // namespace plugin
using PluginCommand = std::variant<plugin::New, plugin::Sign, plugin::Verify, plugin::List, plugin::Export>;

namespace tmpl {
struct List {
  friend bool operator==(const List&, const List&) = default;
};
struct Use {
  std::string id;
  friend bool operator==(const Use&, const Use&) = default;
};
struct Create {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> from;
  friend bool operator==(const Create&, const Create&) = default;
};
struct Status {
  std::string id;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Delete {
  std::string id;
  friend bool operator==(const Delete&, const Delete&) = default;
};
}  // namespace tmpl
using TemplateCommand = std::variant<tmpl::List, tmpl::Use, tmpl::Create, tmpl::Status, tmpl::Delete>;

// The subcommands, in grammar order.
namespace cmd {
#define QUARN_CLI_UNIT_COMMAND(Name) \
  struct Name {                      \
    friend bool operator==(const Name&, const Name&) = default; \
  }
QUARN_CLI_UNIT_COMMAND(Headless);
QUARN_CLI_UNIT_COMMAND(Engine);
QUARN_CLI_UNIT_COMMAND(Login);
QUARN_CLI_UNIT_COMMAND(Logout);
QUARN_CLI_UNIT_COMMAND(Status);
QUARN_CLI_UNIT_COMMAND(Sync);
QUARN_CLI_UNIT_COMMAND(Quiesce);
QUARN_CLI_UNIT_COMMAND(Mcp);
QUARN_CLI_UNIT_COMMAND(UpdateWatchdog);
#undef QUARN_CLI_UNIT_COMMAND
struct Plugin {
  PluginCommand command;
  friend bool operator==(const Plugin&, const Plugin&) = default;
};
struct Template {
  TemplateCommand command;
  friend bool operator==(const Template&, const Template&) = default;
};
struct Daemon {
  DaemonCommand command;
  friend bool operator==(const Daemon&, const Daemon&) = default;
};
struct Update {
  bool check = false;
  friend bool operator==(const Update&, const Update&) = default;
};
}  // namespace cmd

// The commands that need the engine configuration and a task runtime.
using EngineCommand = std::variant<cmd::Headless, cmd::Engine, cmd::Login, cmd::Logout, cmd::Status, cmd::Sync,
                                   cmd::Quiesce, cmd::Mcp, cmd::Plugin, cmd::Template>;
using Command = std::variant<cmd::Headless, cmd::Engine, cmd::Login, cmd::Logout, cmd::Status, cmd::Sync,
                             cmd::Quiesce, cmd::Mcp, cmd::Plugin, cmd::Template, cmd::Daemon, cmd::Update,
                             cmd::UpdateWatchdog>;

// The parsed command line.
struct Cli {
  std::optional<std::string> open_url;
  bool safe_mode = false;
  std::optional<Command> command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// The command as typed: "headless", "plugin new", "daemon status".
[[nodiscard]] std::string command_name(const Command& command);
[[nodiscard]] std::string command_name(const EngineCommand& command);

// The engine command of `command`, when it is one.
[[nodiscard]] std::optional<EngineCommand> as_engine_command(const Command& command);

// What the process prints and the status it ends with instead of running a
// command: help, version or a parse error.
struct ParseExit {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Parses `args` (argument 0 is the program as invoked) against the grammar,
// with `version` as the program version. Pure; safe from any thread.
[[nodiscard]] std::expected<Cli, ParseExit> parse(std::span<const std::string> args, std::string_view version);

namespace outcome {
// An engine command for the engine-command runner.
struct Engine {
  EngineCommand command;
};
// A command that ran here, with its result.
struct Finished {
  CommandResult result;
};
// A window was asked for (a conversation link and/or --safe-mode, no
// subcommand); this executable has none.
struct Headed {
  std::optional<std::string> open_url;
  bool safe_mode = false;
};
}  // namespace outcome
using CliOutcome = std::variant<outcome::Engine, outcome::Finished, outcome::Headed>;

// The front end: parses `args`, sets up logging for the command and
// dispatches it. Ends the process on help, version and parse errors. Main
// thread only.
[[nodiscard]] CliOutcome run(std::string_view version, std::span<const std::string> args,
                             const Environment& env = process_environment());

}  // namespace quarn::cli
