#include "cli/paths.h"

#include "cli/panic.h"

namespace quarn::cli::paths {

std::optional<std::filesystem::path> data_dir_in(const Environment& env) {
  if (auto dir = env.get("MIRRAVEL_LIGHT_DATA_DIR")) return std::filesystem::path(*dir);
  auto home = env.get("HOME");
  if (!home) return std::nullopt;
  // operator/ adds one separator and keeps a trailing one from doubling.
  return std::filesystem::path(*home) / kDataDirName;
}

std::filesystem::path data_dir(const Environment& env) {
  auto dir = data_dir_in(env);
  if (!dir) fatal_stop("HOME not set");
  return *dir;
}

}  // namespace quarn::cli::paths
