#include "quarn/entry.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "cli/cli.h"
#include "cli/panic.h"
#include "engine/core/build_info.h"
#include "quarn/background.h"
#include "quarn/engine_commands.h"

namespace quarn::app {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

int exit_status(const cli::CommandResult& result) {
  if (result) return 0;
  std::fflush(stdout);
  std::fputs(fmt::format("Error: {}\n", cli::report(result.error())).c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

cli::CommandResult run_switch_or_front_end(int argc, char** argv) {
  if (argc < 2) return background::run();
  const std::string_view first = argv[1];
  if (first == "-V" || first == "--version") {
    print_line(fmt::format("{} {}", kEngineName, kVersion));
    return {};
  }
  if (first == "--build-id") {
    print_line(engine::core::build_id());
    return {};
  }
  if (first == "mcp-proxy") return std::unexpected(cli::CommandError::not_built("mcp-proxy"));
  if (first == "--noop-browser") return {};

  std::vector<std::string> args(argv, argv + argc);
  return std::visit(Overloaded{
                        [](const cli::outcome::Engine& e) { return engine_commands::run_engine_command(e.command); },
                        [](const cli::outcome::Finished& f) { return f.result; },
                        [](const cli::outcome::Headed&) -> cli::CommandResult {
                          return std::unexpected(cli::CommandError(
                              fmt::format("{} has no window: open the Mirravel app", kEngineName)));
                        },
                    },
                    cli::run(kVersion, args));
}

}  // namespace

int run_main(int argc, char** argv) {
  // Only the program path and the first argument are read here; the front end
  // reads the rest as raw bytes.
  for (int i = 0; i < argc && i < 2; ++i) {
    if (!base::is_valid_utf8(argv[i])) {
      cli::fatal_stop(fmt::format("argument {} is not valid Unicode: {}", i, base::debug_quote(argv[i])));
    }
  }
  return exit_status(run_switch_or_front_end(argc, argv));
}

}  // namespace quarn::app
