// Records of the engine that the thread-start and callback pieces use. They
// stand in for the file-watch hub's event, the plugin registry's kick and
// the Cloud wake trace until those modules exist; field names follow them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quarn::harness::internal {

// One file-system event of a watched folder.
struct FsEvent {
  enum class Kind { Any, Access, Create, Modify, Remove, Other };
  enum class AccessKind { Any, Read, Open, Close, Other };
  enum class AccessMode { Any, Execute, Read, Write, Other };
  Kind kind = Kind::Any;
  AccessKind access_kind = AccessKind::Any;  // for Access events
  AccessMode access_mode = AccessMode::Any;  // for Open and Close access events
  std::vector<std::filesystem::path> paths;
  bool need_rescan = false;
};

// Asks the plugin registry to look again: at these paths, or at everything when absent.
struct Kick {
  std::optional<std::vector<std::filesystem::path>> paths;
  friend bool operator==(const Kick&, const Kick&) = default;
};

// The timeline of one wake of a Cloud machine: the first time each stage was
// reached, recorded only while the trace is on. Safe from any thread.
class WakeTrace {
 public:
  static constexpr int kStages = 8;
  static constexpr int kRelayStage = 5;
  static constexpr int kNudgeStage = 6;

  // `now_ms`: the wall clock in milliseconds since the Unix epoch.
  explicit WakeTrace(std::function<std::int64_t()> now_ms) : now_ms_(std::move(now_ms)) {}

  void set_enabled(bool on) {
    std::lock_guard lock(mu_);
    enabled_ = on;
  }
  // Records the stage's first time; does nothing while the trace is off.
  void mark(int stage);
  std::optional<std::int64_t> stage_time(int stage) const {
    std::lock_guard lock(mu_);
    if (stage < 0 || stage >= kStages) return std::nullopt;
    return times_[static_cast<std::size_t>(stage)];
  }

 private:
  std::function<std::int64_t()> now_ms_;
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::array<std::optional<std::int64_t>, kStages> times_{};
};

}  // namespace quarn::harness::internal
