// DataDir: the engine's data directory and the names of what lies in it.
//
//   DataDir dir(cli::paths::data_dir());
//   QUARN_TRY(dir.create());                // the folder, journals/, scratch/, uploads/
//   RunJournal::open(dir.journals());
//
// Where the directory is comes from the command-line front end
// (MIRRAVEL_LIGHT_DATA_DIR or ~/.mirravel-light). A plain value; safe from any
// thread.
#pragma once

#include <expected>
#include <filesystem>

#include "engine/core/engine_error.h"

namespace quarn::engine::core {

class DataDir {
 public:
  explicit DataDir(std::filesystem::path root) : root_(std::move(root)) {}

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // The run journals and their marker files.
  [[nodiscard]] std::filesystem::path journals() const { return root_ / "journals"; }
  // Scratch space of runs (the sessions engine's scratch root).
  [[nodiscard]] std::filesystem::path scratch() const { return root_ / "scratch"; }
  // The uploads store's folder (attached, shown and generated files).
  [[nodiscard]] std::filesystem::path uploads() const { return root_ / "uploads"; }
  [[nodiscard]] std::filesystem::path cache() const { return root_ / "cache"; }
  [[nodiscard]] std::filesystem::path logs() const { return root_ / "logs"; }
  // The documents database.
  [[nodiscard]] std::filesystem::path docs_db() const { return root_ / "docs.sqlite3"; }
  // The single-instance lock (InstanceLock).
  [[nodiscard]] std::filesystem::path engine_lock() const { return root_ / "engine.lock"; }
  // This device's identifier (load_or_create_device_id).
  [[nodiscard]] std::filesystem::path device_id_file() const { return root_ / "device-id"; }
  [[nodiscard]] std::filesystem::path ipc_token() const { return root_ / "ipc-token"; }
  [[nodiscard]] std::filesystem::path ipc_token_agent() const { return root_ / "ipc-token-agent"; }

  // Creates the directory with its parents and the folders `journals`,
  // `scratch` and `uploads` (existing ones are kept; a new `uploads` is
  // private to this user, 0700); the Io variant on failure.
  [[nodiscard]] std::expected<void, EngineError> create() const;

 private:
  std::filesystem::path root_;
};

}  // namespace quarn::engine::core
