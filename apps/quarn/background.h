// The background engine mode: what the desktop app starts (no arguments, or
// `engine`).
#pragma once

#include "cli/error.h"

namespace quarn::app::background {

// Sets up the "engine" log and runs the background engine until it ends.
// Main thread only.
[[nodiscard]] cli::CommandResult run();

}  // namespace quarn::app::background
