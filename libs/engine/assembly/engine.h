// The engine as a whole: `Engine::run` assembles it on the data directory and
// serves it until it is told to stop.
//
// In this build the engine runs local-only: no product sign-in, sync or
// edge service. It takes the data directory's single-instance lock before it
// writes anything there, opens the documents store, the workspace host and
// the harness registry, serves the local RPC on 127.0.0.1 with fresh token
// files, and stops on "StopEngine", SIGINT or SIGTERM: running commands are
// stopped, the registry saved and the lock released.
//
//   auto done = co_await engine::Engine::run(engine::EngineConfig{.data_dir = dir, .ipc_port = 27754});
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/core/engine_error.h"
#include "proto/harness_id.h"

namespace quarn::engine {

// The configuration every engine mode starts from (read from the process
// environment by the program).
struct EngineConfig {
  std::optional<std::string> edge_token{};
  std::filesystem::path data_dir{};
  std::string edge_url{};
  std::uint16_t ipc_port = 27754;
  proto::HarnessId harness = proto::HarnessId::Kind::ClaudeCode;
  std::optional<std::string> org_id{};
  std::optional<std::string> workos_client_id{};
  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

// What the engine reports while it starts (for the program's console line and tests).
struct EngineEvents {
  // Called once the local RPC listens, with its port.
  std::function<void(std::uint16_t port)> listening;
};

class Engine {
 public:
  // Runs until stopped; an error when it could not start (the instance lock
  // held by another engine, the store or the port unusable).
  static boost::asio::awaitable<std::expected<void, core::EngineError>> run(EngineConfig config,
                                                                           EngineEvents events = {});
};

}  // namespace quarn::engine
