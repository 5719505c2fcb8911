// The engine configuration every mode starts from, read from the process
// environment: the headless engine, the background engine mode and the
// command-line clients of a running engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/environment.h"
#include "proto/harness_id.h"

namespace quarn::app {

struct EngineConfig {
  std::optional<std::string> edge_token;
  std::filesystem::path data_dir;
  std::string edge_url;
  std::uint16_t ipc_port = 27754;
  proto::HarnessId harness = proto::HarnessId::Kind::ClaudeCode;
  std::optional<std::string> org_id;
  std::optional<std::string> workos_client_id;
  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

// Never fails; a missing HOME (and no data directory set) stops the process.
// Installs the allocator's trim as the engine's memory-trim hook once.
[[nodiscard]] EngineConfig engine_config_from_env(const cli::Environment& env = cli::process_environment());

// MIRRAVEL_LIGHT_HARNESS, trimmed, from this reader's own table; Claude Code
// for anything else.
[[nodiscard]] proto::HarnessId harness_from_env(const cli::Environment& env = cli::process_environment());

}  // namespace quarn::app
