#include "quarn/engine_commands.h"

#include <iostream>

#include "engine/assembly/engine.h"
#include "engine/core/build_info.h"
#include "quarn/allocator.h"
#include "quarn/auth_cli.h"
#include "quarn/background.h"
#include "quarn/engine_config.h"
#include "quarn/ipc_cli.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::app::engine_commands {
namespace {

// Runs `body` on a runtime of its own (one worker per core), then shuts it
// down, giving the tasks still running `grace` to end before they are
// aborted.
cli::CommandResult on_runtime(const std::function<boost::asio::awaitable<cli::CommandResult>()>& body,
                              std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  rt::Runtime runtime;
  cli::CommandResult result = rt::block_on(runtime.handle(), body());
  runtime.shutdown(grace);
  return result;
}

// The engine has saved its documents, journals and registry and stopped its
// runs before it returns; what still runs then only follows those services
// and is ended at once.
constexpr std::chrono::milliseconds kAfterEngineGrace{200};

}  // namespace

void fill_engine_hooks() { engine::core::set_trim_hook(&allocator::trim); }

cli::CommandResult run_engine_command(const cli::EngineCommand& command) {
  fill_engine_hooks();
  if (std::holds_alternative<cli::cmd::Engine>(command)) return background::run();
  if (std::holds_alternative<cli::cmd::Headless>(command)) {
    return on_runtime([]() -> boost::asio::awaitable<cli::CommandResult> {
      EngineConfig config = engine_config_from_env();
      const std::string dir = config.data_dir.string();
      engine::EngineEvents events;
      events.listening = [dir](std::uint16_t port) {
        std::cout << "mirravel headless: listening on 127.0.0.1:" << port << ", data dir " << dir
                  << " (Ctrl-C stops it)" << std::endl;
      };
      auto ran = co_await engine::Engine::run(std::move(config), std::move(events));
      if (!ran) co_return std::unexpected(cli::CommandError(ran.error().message()));
      co_return cli::CommandResult{};
    }, kAfterEngineGrace);
  }
  if (std::holds_alternative<cli::cmd::Status>(command)) {
    return on_runtime([config = engine_config_from_env()] { return auth_cli::status(config); });
  }
  if (std::holds_alternative<cli::cmd::Sync>(command)) {
    return on_runtime([config = engine_config_from_env()] { return ipc_cli::sync(config.data_dir, config.ipc_port); });
  }
  // The remaining bodies come with the engine, product sign-in and the MCP server.
  return std::unexpected(cli::CommandError::not_built(cli::command_name(command)));
}

}  // namespace quarn::app::engine_commands
