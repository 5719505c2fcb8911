// Where the data directory is.
//
// Every mode asks for the data directory first, on the main thread:
// `MIRRAVEL_LIGHT_DATA_DIR` when set (taken unchanged, even empty), otherwise
// `$HOME/.mirravel-light`. The folder is not created here; its users create
// what they need. Safe from any thread; nothing is cached.
#pragma once

#include <filesystem>
#include <optional>

#include "cli/environment.h"

namespace quarn::cli::paths {

// Name of the data directory folder inside the home folder.
inline constexpr std::string_view kDataDirName = ".mirravel-light";

// The data directory of `env`, or nothing when neither
// `MIRRAVEL_LIGHT_DATA_DIR` nor `HOME` is set.
[[nodiscard]] std::optional<std::filesystem::path> data_dir_in(const Environment& env);

// The data directory. Stops the process with "HOME not set" (exit status
// 101) when neither variable is set.
[[nodiscard]] std::filesystem::path data_dir(const Environment& env = process_environment());

}  // namespace quarn::cli::paths
