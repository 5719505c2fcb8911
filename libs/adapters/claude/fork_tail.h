// Following a typed fork's transcript while Claude Code runs it.
//
// Claude Code writes a forked slash command's records to
// <config>/projects/<any>/<session>/subagents/agent-<task>.jsonl. The run
// loop reads the new records every 250 ms and hands each to
// `Normalizer::fork_record`; the search for the file stops 10 s after the
// tail was made.
//
//   if (auto f = normalizer.fork_to_follow()) tail.emplace(root, *f, clock);
//   for (auto& record : tail->read()) send(normalizer.fork_record(record));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/claude/normalize.h"
#include "base/json/value.h"
#include "harness/jsonl_tail.h"
#include "rt/clock.h"

namespace quarn::claude {

class ForkTail {
 public:
  static constexpr std::chrono::milliseconds kPoll{250};
  static constexpr std::chrono::seconds kSearchLimit{10};

  ForkTail(const std::filesystem::path& config_root, const Normalizer::ForkToFollow& fork, const rt::Clock& clock);

  // Records added since the last call; empty while the file is not found.
  [[nodiscard]] std::vector<json::Value> read();

  const std::string& chip() const { return chip_; }
  rt::Clock::TimePoint next_read() const { return next_read_; }
  // True once the file is still unfound and no further read will be made.
  [[nodiscard]] bool gave_up() const { return !reader_ && give_up_at_ < next_read_; }
  bool found() const { return reader_.has_value(); }

 private:
  const rt::Clock* clock_;
  std::string chip_;
  std::filesystem::path projects_dir_;
  std::filesystem::path relative_;
  std::optional<harness::jsonl_tail::TailReader> reader_;
  rt::Clock::TimePoint give_up_at_;
  rt::Clock::TimePoint next_read_;
};

}  // namespace quarn::claude
