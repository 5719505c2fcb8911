// Runs the engine commands that the command-line front end hands back.
#pragma once

#include "cli/cli.h"
#include "cli/error.h"

namespace quarn::app::engine_commands {

// Fills the engine's process-wide hooks: the memory-trim hook gets the
// allocator's trim. Called before an engine is built; a second call changes
// nothing.
void fill_engine_hooks();

// Builds what `command` needs, runs its body to the end on the calling (main)
// thread and returns its result.
[[nodiscard]] cli::CommandResult run_engine_command(const cli::EngineCommand& command);

}  // namespace quarn::app::engine_commands
