#include "adapters/claude/fork_tail.h"

#include <spdlog/logger.h>

#include "base/log/logger.h"

namespace quarn::claude {

namespace fs = std::filesystem;

ForkTail::ForkTail(const fs::path& config_root, const Normalizer::ForkToFollow& fork, const rt::Clock& clock)
    : clock_(&clock),
      chip_(fork.id),
      projects_dir_(config_root / "projects"),
      relative_(fs::path(fork.session_id) / "subagents" / ("agent-" + fork.agent_id + ".jsonl")),
      give_up_at_(clock.now() + kSearchLimit),
      next_read_(clock.now()) {}

std::vector<json::Value> ForkTail::read() {
  next_read_ = clock_->now() + kPoll;
  if (!reader_) {
    std::error_code ec;
    fs::directory_iterator it(projects_dir_, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      fs::path candidate = it->path() / relative_;
      std::error_code sec;
      if (fs::is_regular_file(fs::status(candidate, sec))) {
        reader_.emplace(std::move(candidate));
        break;
      }
    }
  }
  if (!reader_) {
    if (give_up_at_ < next_read_) {
      static const auto lg = log::logger("quarn_harness::claude");
      lg->info(log::event("no transcript on disk for the typed fork: its tab fills when it ends", {{"chip", chip_}}));
    }
    return {};
  }
  return reader_->read_new();
}

}  // namespace quarn::claude
