// InstanceLock: one engine per data directory.
//
//   QUARN_ASSIGN_OR_RETURN(InstanceLock lock, InstanceLock::acquire(data_dir));
//   ... the engine runs while `lock` lives ...
//
// The lock is an exclusive advisory lock on "<data_dir>/engine.lock", which
// holds the holder's process id in decimal. The system drops it when the
// holder exits, however it exits. Move-only; one owner at a time.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/engine_error.h"

namespace quarn::engine::core {

// How long InstanceLock::acquire waits for a lock held elsewhere.
struct LockRetry {
  int attempts = 40;
  std::chrono::milliseconds every{25};
};

class InstanceLock {
 public:
  using Retry = LockRetry;

  // Takes the lock: opens or creates engine.lock (read-write, 0666 before the
  // umask) and locks it without blocking; while another process holds it,
  // tries again every 25 ms, 40 times at most. Then replaces the file's text
  // with this process's id. Fails with the Other variant "another mirravel
  // engine is already running on {dir} (pid {holder}); stop it or use a
  // different data dir (MIRRAVEL_LIGHT_DATA_DIR)" when the lock stays held
  // (holder "unknown" when the file is empty or unreadable), or with the Io
  // variant when the system refuses to open or lock the file.
  [[nodiscard]] static std::expected<InstanceLock, EngineError> acquire(const std::filesystem::path& data_dir,
                                                                        Retry retry = {});

  // The holder's text (its pid, "unknown" when the file is empty or
  // unreadable) while another process holds the lock; nothing when it is free
  // or the file can't be opened.
  [[nodiscard]] static std::optional<std::string> holder(const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Unlocks and closes the file.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  void release() noexcept;
  int fd_ = -1;
};

}  // namespace quarn::engine::core
