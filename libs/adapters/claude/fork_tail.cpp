#include "adapters/claude/fork_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/logger.h>

#include "base/json/parse.h"
#include "base/log/logger.h"

namespace quarn::claude {

namespace fs = std::filesystem;

std::vector<json::Value> TailReader::read_new() {
  std::vector<json::Value> out;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string added;
  char buf[65536];
  off_t at = static_cast<off_t>(offset_);
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    added.append(buf, static_cast<size_t>(n));
    at += n;
  }
  ::close(fd);
  offset_ += added.size();
  pending_ += added;
  size_t start = 0;
  for (;;) {
    size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    auto value = json::parse_value(std::string_view(pending_).substr(start, nl - start));
    if (value) out.push_back(std::move(*value));
    start = nl + 1;
  }
  pending_.erase(0, start);
  return out;
}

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
      static const auto lg = log::logger("quarn::claude");
      lg->info(log::event("no transcript on disk for the typed fork: its tab fills when it ends", {{"chip", chip_}}));
    }
    return {};
  }
  return reader_->read_new();
}

}  // namespace quarn::claude
