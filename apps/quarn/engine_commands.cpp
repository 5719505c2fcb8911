#include "quarn/engine_commands.h"

#include "engine/core/build_info.h"
#include "quarn/allocator.h"
#include "quarn/background.h"

namespace quarn::app::engine_commands {

void fill_engine_hooks() { engine::core::set_trim_hook(&allocator::trim); }

cli::CommandResult run_engine_command(const cli::EngineCommand& command) {
  fill_engine_hooks();
  if (std::holds_alternative<cli::cmd::Engine>(command)) return background::run();
  // The command bodies come with the engine, its RPC client and the MCP server.
  return std::unexpected(cli::CommandError::not_built(cli::command_name(command)));
}

}  // namespace quarn::app::engine_commands
