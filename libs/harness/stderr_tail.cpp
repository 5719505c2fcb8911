#include "harness/stderr_tail.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "base/utf8.h"
#include "rt/time.h"
#include "rt/watch.h"

namespace quarn::harness {

struct StderrTail::State {
  std::mutex mu;
  std::deque<std::string> lines;
  rt::WatchSender<bool> finished_tx;
  rt::WatchReceiver<bool> finished_rx;
};

StderrTail::StderrTail() : state_(std::make_shared<State>()) {
  auto [tx, rx] = rt::watch(false);
  state_->finished_tx = std::move(tx);
  state_->finished_rx = std::move(rx);
}

void StderrTail::push(std::string_view line) const {
  const std::string_view trimmed = base::trim(line);
  if (trimmed.empty()) return;
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < trimmed.size() && chars < kMaxLineChars) {
    (void)base::decode_utf8(trimmed, pos);
    ++chars;
  }
  std::string kept = base::from_utf8_lossy(trimmed.substr(0, pos));
  std::lock_guard lock(state_->mu);
  state_->lines.push_back(std::move(kept));
  while (state_->lines.size() > kMaxLines) state_->lines.pop_front();
}

std::optional<std::string> StderrTail::snapshot() const {
  std::string joined;
  {
    std::lock_guard lock(state_->mu);
    if (state_->lines.empty()) return std::nullopt;
    for (const auto& l : state_->lines) {
      if (!joined.empty()) joined += '\n';
      joined += l;
    }
  }
  if (joined.size() > kMaxSnapshotBytes) {
    std::size_t start = joined.size() - kMaxSnapshotBytes;
    while (start < joined.size() && (static_cast<unsigned char>(joined[start]) & 0xC0) == 0x80) ++start;
    joined.erase(0, start);
  }
  return joined;
}

void StderrTail::finish() const { state_->finished_tx.send(true); }

boost::asio::awaitable<void> StderrTail::settle() const {
  rt::WatchReceiver<bool> rx = state_->finished_rx;
  (void)co_await rt::timeout(std::chrono::milliseconds(200), rx.wait_for([](bool done) { return done; }));
}

std::string exit_description(const std::optional<rt::ExitStatus>& status) {
  if (!status) return "still running";
  if (status->code) return "exit code " + std::to_string(*status->code);
  if (status->signal) return "killed by signal " + std::to_string(*status->signal);
  return "unknown exit";
}

std::string crash_message(std::string_view what, const std::optional<rt::ExitStatus>& status,
                          const StderrTail& tail) {
  std::string out(what);
  out += " exited unexpectedly (";
  out += exit_description(status);
  const std::optional<std::string> snap = tail.snapshot();
  if (!snap) {
    out += ')';
    return out;
  }
  out += "): ";
  out += redact_secrets(*snap);
  return out;
}

}  // namespace quarn::harness
