#include "cli/cli.h"

#include <cstdio>
#include <cstdlib>
#include <list>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace quarn::cli {
namespace {

constexpr std::string_view kProgramName = "mirravel";
constexpr std::string_view kHelpCommandHelp = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kMissingSubcommand = "a subcommand is required but one was not provided";

// The parser's layout, with the description set apart from the usage line.
class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    std::string out = CLI::Formatter::make_description(app);
    return out.empty() ? out : out + "\n";
  }
};

// Storage the parser writes into, and the apps it is made of.
struct Grammar {
  CLI::App root;
  std::string open_url;
  bool safe_mode = false;

  // One entry per subcommand, in grammar order.
  std::vector<CLI::App*> commands;
  CLI::App* daemon = nullptr;
  std::vector<CLI::App*> daemon_commands;
  CLI::App* plugin = nullptr;
  CLI::App* plugin_new = nullptr;
  CLI::App* plugin_sign = nullptr;
  CLI::App* plugin_verify = nullptr;
  CLI::App* plugin_list = nullptr;
  CLI::App* plugin_export = nullptr;
  CLI::App* tmpl = nullptr;
  CLI::App* tmpl_list = nullptr;
  CLI::App* tmpl_use = nullptr;
  CLI::App* tmpl_create = nullptr;
  CLI::App* tmpl_status = nullptr;
  CLI::App* tmpl_delete = nullptr;
  bool update_check = false;

  // The `help` subcommands and the names given to them (a list: the parser
  // keeps pointers to the name vectors).
  std::list<std::pair<CLI::App*, std::vector<std::string>>> helps;

  plugin::New p_new;
  plugin::Sign p_sign;
  plugin::Verify p_verify;
  std::string p_export_id;
  std::string p_export_to;
  tmpl::Use t_use;
  tmpl::Create t_create;
  tmpl::Status t_status;
  tmpl::Delete t_delete;
  std::string plugin_new_name, t_create_name, t_create_from;
};

// Help and usage name the program as it was invoked.
std::string invoked_name(std::span<const std::string> args) {
  if (args.empty() || args[0].empty()) return std::string(kProgramName);
  return std::filesystem::path(args[0]).filename().string();
}

CLI::App* add_command(CLI::App& parent, std::string_view name, std::string_view help, bool hidden = false) {
  CLI::App* app = parent.add_subcommand(std::string(name), std::string(help));
  // Subcommands inherit their parent's group; a hidden parent's would hide them.
  app->group(hidden ? "" : "Subcommands");
  return app;
}

CLI::Option* add_positional(CLI::App* app, std::string_view value_name, std::string& into, std::string_view help) {
  return app->add_option(std::string(value_name), into, std::string(help))->required()->type_name("");
}

CLI::Option* add_value(CLI::App* app, std::string_view flag, std::string_view value_name, std::string& into,
                       std::string_view help) {
  return app->add_option(std::string(flag), into, std::string(help))
      ->option_text(std::string(value_name))
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

void add_help_command(Grammar& g, CLI::App* parent) {
  CLI::App* help = add_command(*parent, "help", kHelpCommandHelp);
  g.helps.emplace_back(help, std::vector<std::string>{});
  help->add_option("COMMAND", g.helps.back().second, "")->type_name("");
}

void build(Grammar& g, std::string_view version, const std::string& name) {
  CLI::App& root = g.root;
  root.formatter(std::make_shared<HelpFormatter>());
  root.name(name);
  root.description("Multi-device controller for coding agents");
  root.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, version));
  root.require_subcommand(0, 1);
  root.add_option("URL", g.open_url, "Open a Mirravel conversation URL")->type_name("");
  root.add_flag("--safe-mode", g.safe_mode,
                "Open with Mirravel's own interface, whatever template is in use (as holding Alt, or ⌥ on a Mac, "
                "as Mirravel opens does)")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  auto& c = g.commands;
  c.push_back(add_command(root, "headless",
                          "Run the engine without a UI (local-only unless a saved session enables sync)"));
  c.push_back(add_command(root, "engine",
                          "The desktop app's background engine (`mirravel-engine` where it ships separately): started "
                          "by the app, it keeps sessions running with the app closed",
                          true));
  c.push_back(add_command(root, "login", "Sign in and enable sync on the next engine start"));
  c.push_back(add_command(root, "logout", "Remove the saved session and return to local-only on the next start"));
  c.push_back(add_command(root, "status", "Show workspace mode, optional auth, and engine status"));
  c.push_back(add_command(root, "sync",
                          "Live sync introspection from the running engine: per-room connection state, last "
                          "pushed-frame/ack ages, rejoin/probe/resync counters"));
  c.push_back(add_command(root, "quiesce",
                          "Cloud sleep handshake: ask the running engine to start no new work. Exits 0 when quiesced, "
                          "75 when busy (a turn in flight, a message waiting) — the edge then keeps the machine awake",
                          true));
  c.push_back(add_command(root, "mcp",
                          "Serve the Mirravel MCP (Model Context Protocol) server on stdin/stdout, proxying to the "
                          "running engine's IPC. Agents use it to create, read, and message chats. Logs go to "
                          "stderr; stdout is the protocol"));

  g.plugin = add_command(root, "plugin", "Make, sign, check and list plugins (through the running Mirravel)", true);
  c.push_back(g.plugin);
  g.plugin_new = add_command(*g.plugin, "new", "Make a new plugin in Mirravel's plugins folder, signed as you");
  add_positional(g.plugin_new, "ID", g.p_new.id, "Its id: lowercase letters, digits and dashes");
  add_value(g.plugin_new, "--name", "NAME", g.plugin_new_name, "Its name (defaults to the id)");
  g.plugin_new->add_option("--permission", g.p_new.permissions, "A permission it asks for (repeat for more)")
      ->option_text("P")
      ->allow_extra_args(false);
  g.plugin_sign =
      add_command(*g.plugin, "sign", "Sign a plugin as you: an id in the plugins folder, or a folder's path");
  add_positional(g.plugin_sign, "TARGET", g.p_sign.target, "");
  g.plugin_verify = add_command(*g.plugin, "verify", "Check a plugin folder's signature and who made it");
  add_positional(g.plugin_verify, "PATH", g.p_verify.path, "");
  g.plugin_list = add_command(*g.plugin, "list", "List the plugins Mirravel knows");
  g.plugin_export = add_command(*g.plugin, "export",
                                "Save a plugin as one signed .quarn-plugin file to share (attach it to a GitHub "
                                "release, or send it): anyone installs it from that file or its link. Your own "
                                "plugin is signed again first");
  add_positional(g.plugin_export, "ID", g.p_export_id, "The plugin's id (`mirravel plugin list` names them)");
  add_value(g.plugin_export, "--to", "PATH", g.p_export_to,
            "Where to save it: a folder, or a file ending .quarn-plugin (defaults to Mirravel's plugin-exports "
            "folder)");
  add_help_command(g, g.plugin);

  g.tmpl = add_command(root, "template",
                       "List, make, use and delete templates: whole replacements of Mirravel's interface (through "
                       "the running Mirravel). `mirravel template use quarn` puts Mirravel's own back",
                       true);
  c.push_back(g.tmpl);
  g.tmpl_list = add_command(*g.tmpl, "list", "List the templates on this device, Mirravel's own first");
  g.tmpl_use = add_command(*g.tmpl, "use",
                           "Run Mirravel's window with a template. `mirravel template use quarn` puts Mirravel's own "
                           "back, even with Mirravel closed");
  add_positional(g.tmpl_use, "ID", g.t_use.id, "");
  g.tmpl_create = add_command(*g.tmpl, "create", "Make a new template: a full copy of Mirravel's interface to rewrite");
  add_positional(g.tmpl_create, "ID", g.t_create.id, "Its id: lowercase letters, digits and dashes");
  add_value(g.tmpl_create, "--name", "NAME", g.t_create_name, "Its name (defaults to the id)");
  add_value(g.tmpl_create, "--from", "FROM", g.t_create_from, "A template to start from (defaults to Mirravel's own)");
  g.tmpl_status = add_command(*g.tmpl, "status", "Show a template's errors, out-of-date files and what it inherits");
  add_positional(g.tmpl_status, "ID", g.t_status.id, "");
  g.tmpl_delete = add_command(*g.tmpl, "delete", "Delete a template (it's set aside in the templates folder's .removed)");
  add_positional(g.tmpl_delete, "ID", g.t_delete.id, "");
  add_help_command(g, g.tmpl);

  g.daemon = add_command(root, "daemon", "Manage `mirravel headless` as a background service (launchd / systemd --user)");
  c.push_back(g.daemon);
  for (auto [sub, help] : {
           std::pair{"install", "Install, enable, and start the service (captures MIRRAVEL_LIGHT_* env)"},
           std::pair{"uninstall", "Stop and remove the service"},
           std::pair{"start", "Start the installed service"},
           std::pair{"stop", "Stop the service"},
           std::pair{"restart", "Restart the service"},
           std::pair{"status", "Show the service manager's view of the daemon"},
       }) {
    g.daemon_commands.push_back(add_command(*g.daemon, sub, help));
  }
  add_help_command(g, g.daemon);

  CLI::App* update = add_command(root, "update",
                                 "Check for a newer release and apply it (download → verify → swap → service "
                                 "restart). `--check` only reports (exits 1 when one is available)");
  c.push_back(update);
  update->add_flag("--check", g.update_check)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  c.push_back(add_command(root, "update-watchdog",
                          "Watches a new version while it proves itself after an update: started by the old version "
                          "just before it hands over",
                          true));
  add_help_command(g, &root);

  // Nested commands report a missing subcommand themselves, after parsing.
  for (CLI::App* nested : {g.daemon, g.plugin, g.tmpl}) nested->require_subcommand(0, 1);
}

// The selected chain of subcommands below `app`, deepest last.
std::vector<const CLI::App*> selected_chain(const CLI::App& root) {
  std::vector<const CLI::App*> chain{&root};
  while (true) {
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) return chain;
    chain.push_back(subs.front());
  }
}

std::string chain_name(const std::vector<const CLI::App*>& chain) {
  std::string name;
  for (const CLI::App* app : chain) {
    if (!name.empty()) name += ' ';
    name += app->get_name();
  }
  return name;
}

std::string usage_of(const std::vector<const CLI::App*>& chain) {
  const CLI::App* app = chain.back();
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app->get_formatter());
  return formatter ? formatter->make_usage(app, chain_name(chain)) : std::string();
}

ParseExit parse_error(const std::vector<const CLI::App*>& chain, std::string_view message) {
  return ParseExit{2, "",
                   fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage_of(chain))};
}

// Flags take no value; the parser would accept "--check=true" otherwise.
std::optional<std::string> flag_with_value(std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return std::nullopt;
    for (std::string_view flag : {"--safe-mode", "--check", "--help", "--version"}) {
      if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') {
        return fmt::format("unexpected value '{}' for '{}' found; no more were expected", arg.substr(flag.size() + 1),
                           flag);
      }
    }
  }
  return std::nullopt;
}

// The help text of the command that `help NAME...` under `parent` names.
std::expected<std::string, std::string> help_for(const CLI::App& root, CLI::App* parent,
                                                 const std::vector<std::string>& names) {
  std::vector<const CLI::App*> chain{&root};
  while (chain.back() != parent) {
    chain.push_back(chain.back()->get_subcommands().front());
  }
  for (const std::string& name : names) {
    const CLI::App* current = chain.back();
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : current->get_subcommands({})) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) return std::unexpected(fmt::format("unrecognized subcommand '{}'", name));
    chain.push_back(next);
  }
  const CLI::App* target = chain.back();
  return target->get_formatter()->make_help(target, chain_name(chain), CLI::AppFormatMode::Normal);
}

std::optional<std::string> value_if_given(const CLI::App* app, std::string_view flag, const std::string& value) {
  if (app->get_option(std::string(flag))->count() == 0) return std::nullopt;
  return value;
}

}  // namespace

std::expected<Cli, ParseExit> parse(std::span<const std::string> args, std::string_view version) {
  Grammar g;
  const std::string name = invoked_name(args);
  build(g, version, name);

  if (auto message = flag_with_value(args)) return std::unexpected(parse_error({&g.root}, *message));

  std::vector<std::string> reversed(args.size() > 1 ? args.size() - 1 : 0);
  for (std::size_t i = 1; i < args.size(); ++i) reversed[args.size() - 1 - i] = args[i];
  try {
    g.root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    auto chain = selected_chain(g.root);
    const CLI::App* app = chain.back();
    return std::unexpected(
        ParseExit{0, app->get_formatter()->make_help(app, chain_name(chain), CLI::AppFormatMode::Normal), ""});
  } catch (const CLI::CallForVersion& e) {
    return std::unexpected(ParseExit{0, std::string(e.what()) + "\n", ""});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(parse_error(selected_chain(g.root), e.what()));
  }

  for (auto& [help, names] : g.helps) {
    if (!help->parsed()) continue;
    auto text = help_for(g.root, help->get_parent(), names);
    if (!text) return std::unexpected(parse_error(selected_chain(g.root), text.error()));
    return std::unexpected(ParseExit{0, *text, ""});
  }

  Cli cli;
  cli.safe_mode = g.safe_mode;
  if (g.root.get_option("URL")->count() > 0) cli.open_url = g.open_url;

  auto chain = selected_chain(g.root);
  if (chain.size() == 1) return cli;
  const CLI::App* top = chain[1];
  const CLI::App* sub = chain.size() > 2 ? chain[2] : nullptr;
  if ((top == g.daemon || top == g.plugin || top == g.tmpl) && sub == nullptr) {
    return std::unexpected(parse_error(chain, kMissingSubcommand));
  }

  const auto index = static_cast<std::size_t>(std::find(g.commands.begin(), g.commands.end(), top) - g.commands.begin());
  switch (index) {
    case 0: cli.command = cmd::Headless{}; break;
    case 1: cli.command = cmd::Engine{}; break;
    case 2: cli.command = cmd::Login{}; break;
    case 3: cli.command = cmd::Logout{}; break;
    case 4: cli.command = cmd::Status{}; break;
    case 5: cli.command = cmd::Sync{}; break;
    case 6: cli.command = cmd::Quiesce{}; break;
    case 7: cli.command = cmd::Mcp{}; break;
    case 8: {
      PluginCommand p;
      if (sub == g.plugin_new) {
        plugin::New n = g.p_new;
        n.name = value_if_given(g.plugin_new, "--name", g.plugin_new_name);
        p = std::move(n);
      } else if (sub == g.plugin_sign) {
        p = g.p_sign;
      } else if (sub == g.plugin_verify) {
        p = g.p_verify;
      } else if (sub == g.plugin_list) {
        p = plugin::List{};
      } else {
        auto to = value_if_given(g.plugin_export, "--to", g.p_export_to);
        p = plugin::Export{g.p_export_id, to ? std::optional<std::filesystem::path>(*to) : std::nullopt};
      }
      cli.command = cmd::Plugin{std::move(p)};
      break;
    }
    case 9: {
      TemplateCommand t;
      if (sub == g.tmpl_list) {
        t = tmpl::List{};
      } else if (sub == g.tmpl_use) {
        t = g.t_use;
      } else if (sub == g.tmpl_create) {
        tmpl::Create c = g.t_create;
        c.name = value_if_given(g.tmpl_create, "--name", g.t_create_name);
        c.from = value_if_given(g.tmpl_create, "--from", g.t_create_from);
        t = std::move(c);
      } else if (sub == g.tmpl_status) {
        t = g.t_status;
      } else {
        t = g.t_delete;
      }
      cli.command = cmd::Template{std::move(t)};
      break;
    }
    case 10: {
      auto at = std::find(g.daemon_commands.begin(), g.daemon_commands.end(), sub) - g.daemon_commands.begin();
      cli.command = cmd::Daemon{static_cast<DaemonCommand>(at)};
      break;
    }
    case 11: cli.command = cmd::Update{g.update_check}; break;
    default: cli.command = cmd::UpdateWatchdog{}; break;
  }
  return cli;
}

}  // namespace quarn::cli
