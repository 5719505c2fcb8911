#include "adapters/claude/stdio.h"

#include <signal.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/logger.h>

#include "adapters/claude/refresh_lock.h"
#include "agentproc/refresh_lock.h"
#include "base/log/logger.h"
#include "harness/lossy_lines.h"
#include "proto/harness_text.h"
#include "rt/time.h"

namespace quarn::claude {

namespace {

const auto& stdio_log() {
  static const auto logger = log::logger("quarn_harness::claude");
  return logger;
}

}  // namespace

bool Stdin::send(StdinMsg msg) {
  if (record_) record_->push_back(msg);
  return sender_.send(std::move(msg)).has_value();
}

boost::asio::awaitable<void> stdin_writer(rt::Child::Pipe pipe, std::string refresh_lock_dir,
                                          rt::Receiver<StdinMsg> rx) {
  for (;;) {
    std::optional<StdinMsg> msg = co_await rx.recv();
    if (!msg) break;
    if (auto* line = std::get_if<StdinLine>(&*msg)) {
      line->text.push_back('\n');
      boost::system::error_code ec;
      co_await boost::asio::async_write(pipe, boost::asio::buffer(line->text),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) {
        stdio_log()->debug(" stdin write failed (tolerated): {}", ec.message());
        break;
      }
      continue;
    }
    co_await agentproc::refresh_lock::settle(refresh_lock_dir, refresh_lock::kSettleLimit);
    break;
  }
  rx.close();
  boost::system::error_code ignored;
  pipe.close(ignored);
}

std::string stderr_log_line(std::string_view line) { return "stderr: " + proto::redact_secrets(line); }

boost::asio::awaitable<void> read_stderr(rt::Handle handle, int fd, harness::StderrTail tail) {
  harness::LossyLines lines(handle, fd, harness::LossyLines::kDefaultBuffer);
  for (;;) {
    auto next = co_await lines.next_line();
    if (!next || !*next) break;
    stdio_log()->debug("{}", stderr_log_line(**next));
    tail.push(**next);
  }
  tail.finish();
}

bool Commands::lifecycle(const std::string& uuid, std::string_view state) {
  seen = true;
  auto it = map.find(uuid);
  if (state == "queued") {
    if (it != map.end() && it->second != CommandState::kStarted) it->second = CommandState::kQueued;
    return false;
  }
  if (state == "started") {
    if (it != map.end() && it->second != CommandState::kStarted) it->second = CommandState::kStarted;
    return true;
  }
  if (state == "completed" || state == "cancelled" || state == "canceled" || state == "failed") {
    if (it != map.end()) map.erase(it);
  }
  return false;
}

boost::asio::awaitable<void> interrupt_escalation(std::string refresh_lock_dir,
                                                  std::chrono::milliseconds interrupt_grace, int target,
                                                  std::chrono::milliseconds shutdown_grace) {
  co_await rt::sleep_for(interrupt_grace);
  co_await agentproc::refresh_lock::settle(refresh_lock_dir, refresh_lock::kSettleLimit);
  ::kill(target, SIGTERM);
  co_await rt::sleep_for(shutdown_grace);
  co_await agentproc::refresh_lock::settle(refresh_lock_dir, refresh_lock::kSettleLimit);
  ::kill(target, SIGKILL);
}

}  // namespace quarn::claude
