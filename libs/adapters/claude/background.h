// Claude Code's background shells, as the run loop publishes them.
//
// Feed every parsed frame of the session to `observe`; when it answers yes,
// publish `published_tasks()`, and register `output_files()` after such
// frames and after every user message:
//
//   claude::BackgroundShells shells(base::system_clock());
//   if (shells.observe(frame)) work.set(shells.published_tasks());
//
// Owned by the run loop; not thread-safe.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/claude/wire.h"
#include "base/time.h"
#include "proto/entities.h"

namespace quarn::claude {

struct ShellTask {
  std::string id;
  std::optional<std::string> description;
  base::UtcTime since;
};

class BackgroundShells {
 public:
  static constexpr size_t kMaxPending = 256;

  explicit BackgroundShells(const base::Clock& clock) : clock_(&clock) {}

  // True when the list of shells to publish may have changed.
  bool observe(const Frame& frame);

  [[nodiscard]] std::vector<proto::BackgroundTask> published_tasks() const;
  [[nodiscard]] std::vector<std::pair<std::string, std::filesystem::path>> output_files() const;

  const std::vector<ShellTask>& tasks() const { return tasks_; }
  const std::optional<std::filesystem::path>& output_dir() const { return output_dir_; }

 private:
  void assistant(const MessageFrame& m);
  void user(const MessageFrame& m);
  bool system(const SystemFrame& s);
  const std::string* pending_command(const std::string& tool_use_id) const;

  const base::Clock* clock_;
  std::deque<std::pair<std::string, std::string>> pending_;
  std::vector<ShellTask> tasks_;
  std::optional<std::filesystem::path> output_dir_;
  std::map<std::string, std::string> task_tools_;
  std::map<std::string, std::filesystem::path> outputs_;
};

// The output file named after "Output is being written to: " in a tool
// result's text, or none.
[[nodiscard]] std::optional<std::string> announced_output_path(std::string_view text);

}  // namespace quarn::claude
