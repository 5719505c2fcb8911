// Private temporary folders for agent children, and the register of ports
// that agents' local servers use.
//
//   auto dir = scratch::ScratchDir::create("claude-mcp");   // $TMPDIR/mirravel-light-claude-mcp-<pid>-<n>, 0700
//   dir->apply(cmd);                                        // TEMP, TMP, TMPDIR
//   // the folder and its contents go when `dir` is dropped
//
//   auto r = agent_ports::reserve(4096);   // agent_ports::reserved() holds 4096 until `r` is dropped
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "harness/harness_error.h"
#include "rt/process.h"

namespace quarn::harness {

namespace scratch {

struct ScratchSettings {
  // Where the folders go; the system temporary folder when empty.
  std::filesystem::path base;
  // Removal attempts when dropped, and the pause between them.
  int removal_attempts = 10;
  std::chrono::milliseconds removal_pause{50};
};

// ASCII letters and digits kept, every other character (counted once) "-".
[[nodiscard]] std::string sanitize_name(std::string_view name);

class ScratchDir {
 public:
  // A new folder "mirravel-light-<name>-<pid>-<n>" with mode 0700, n from the
  // process-wide counter (or `counter`), skipping names that exist.
  [[nodiscard]] static std::expected<ScratchDir, IoError> create(std::string_view name);
  [[nodiscard]] static std::expected<ScratchDir, IoError> create(std::string_view name,
                                                                 const ScratchSettings& settings,
                                                                 std::atomic<std::uint64_t>& counter);

  ScratchDir(ScratchDir&& o) noexcept;
  ScratchDir& operator=(ScratchDir&& o) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Removes the folder with its contents (retrying; a warning when it can't).
  ~ScratchDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Sets "TEMP", "TMP" and "TMPDIR" to the folder.
  void apply(rt::Command& cmd) const;

 private:
  ScratchDir(std::filesystem::path path, ScratchSettings settings)
      : path_(std::move(path)), settings_(std::move(settings)) {}
  void remove();

  std::filesystem::path path_;
  ScratchSettings settings_;
};

}  // namespace scratch

namespace agent_ports {

// One reservation of one port, released when dropped.
class Reservation {
 public:
  explicit Reservation(std::uint16_t port) : port_(port) {}
  Reservation(Reservation&& o) noexcept : port_(o.port_), held_(std::exchange(o.held_, false)) {}
  Reservation& operator=(Reservation&& o) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void release();
  std::uint16_t port_;
  bool held_ = true;
};

// Records one more reservation of a port the caller chose.
[[nodiscard]] Reservation reserve(std::uint16_t port);
// The ports with at least one reservation now (a copy).
[[nodiscard]] std::set<std::uint16_t> reserved();

}  // namespace agent_ports

}  // namespace quarn::harness
