// The engine configuration every mode starts from, read from the process
// environment: the headless engine, the background engine mode and the
// command-line clients of a running engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/environment.h"
#include "engine/assembly/engine.h"
#include "proto/harness_id.h"

namespace quarn::app {

using EngineConfig = engine::EngineConfig;

// Never fails; a missing HOME (and no data directory set) stops the process.
// Installs the allocator's trim as the engine's memory-trim hook once.
[[nodiscard]] EngineConfig engine_config_from_env(const cli::Environment& env = cli::process_environment());

// MIRRAVEL_LIGHT_HARNESS, trimmed, from this reader's own table; Claude Code
// for anything else.
[[nodiscard]] proto::HarnessId harness_from_env(const cli::Environment& env = cli::process_environment());

}  // namespace quarn::app
