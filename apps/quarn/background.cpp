#include "quarn/background.h"
#include "quarn/engine_commands.h"

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "cli/logging.h"

namespace quarn::app::background {

cli::CommandResult run() {
  engine_commands::fill_engine_hooks();
  cli::logging::init_logging(true, "engine", false);
  cli::logging::long_running_setup();
  quarn::log::logger("quarn_app::background")->info("background engine: starting");
  return std::unexpected(cli::CommandError("the background engine is not built yet"));
}

}  // namespace quarn::app::background
