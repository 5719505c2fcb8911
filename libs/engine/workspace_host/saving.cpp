// Saving the replica as a base plus deltas, and the snapshot worker.
#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/workspace_host/internal/inner.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"
#include "store/docs_store.h"

namespace quarn::engine::workspace_host {

namespace {

using core::EngineError;
using namespace std::chrono_literals;
using TimePoint = rt::Clock::TimePoint;

const auto& saving_log() {
  static const auto logger = log::logger(kLogTarget);
  return logger;
}

constexpr std::string_view kRegistryKey = "registry1";
constexpr std::uint64_t kDeltaBytesFloor = 1024 * 1024;
constexpr std::uint64_t kMaxDeltas = 512;

constexpr auto kSoonDelay = 1s;
constexpr auto kQuietDelay = 30s;
constexpr auto kCompactQuiet = 30s;
constexpr auto kCompactAtMost = 300s;
constexpr auto kRetryFirst = 30s;
constexpr auto kRetryMost = 300s;
constexpr auto kBeat = 15s;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The next wall-clock multiple of the beat, as an instant of the runtime's
// clock. A first tick less than 100 ms away moves one period on; ticks that
// were missed are skipped.
TimePoint next_beat(rt::Clock& clock, const base::Clock& wall, bool first) {
  const std::int64_t period = std::chrono::duration_cast<std::chrono::milliseconds>(kBeat).count();
  const std::int64_t now_ms = wall.now_ms();
  std::int64_t rem = now_ms % period;
  if (rem < 0) rem += period;
  std::int64_t wait = period - rem;
  if (first && wait < 100) wait += period;
  return clock.now() + std::chrono::milliseconds(wait);
}

// Runs a save as a blocking job and waits for it; a job that throws is
// logged. The task's own cancellation goes on up.
boost::asio::awaitable<void> run_save_job(std::shared_ptr<WorkspaceHostInner> inner, bool compact) {
  try {
    // Built before the co_await: g++ 12 may destroy temporaries of that
    // expression twice.
    auto pending = rt::spawn_blocking(inner->runtime, [inner, compact] {
      if (compact)
        inner->save_compacted();
      else
        inner->save_snapshot();
    });
    co_await std::move(pending);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    saving_log()->warn(log::event(compact ? "registry compaction failed" : "registry snapshot worker failed",
                          {{"error", e.what()}}));
  } catch (const std::exception& e) {
    saving_log()->warn(log::event(compact ? "registry compaction failed" : "registry snapshot worker failed",
                          {{"error", e.what()}}));
  }
}

}  // namespace

std::expected<std::uint64_t, EngineError> WorkspaceHostInner::save_registry(bool compact) {
  std::lock_guard doc_lock(replica->mu);
  doc::registry::RegistryDoc& doc = replica->doc;
  const bool was_soon = save_soon.exchange(false, std::memory_order_acq_rel);
  std::lock_guard state_lock(save_mu);
  SaveState& st = save_state;

  auto attempt = [&]() -> std::expected<std::uint64_t, EngineError> {
    const std::uint64_t threshold = std::max(st.base_size, kDeltaBytesFloor);
    if (!compact && st.has_base && st.delta_bytes < threshold && st.delta_count < kMaxDeltas) {
      auto delta = doc.delta_bytes();
      if (!delta) return std::unexpected(EngineError(delta.error()));
      if (*delta) {
        auto appended = store->append_row_delta(kRegistryKey, st.base_id, bytes_of(**delta));
        if (!appended)
          return std::unexpected(EngineError::other("registry snapshot save failed: " + appended.error().message()));
        if (*appended) {
          st.delta_bytes += (*delta)->size();
          st.delta_count += 1;
          doc.mark_saved();
          return (*delta)->size();
        }
      }
    }
    auto whole = doc.to_bytes();
    if (!whole) return std::unexpected(EngineError(whole.error()));
    auto base = store->save_snapshot_base(kRegistryKey, bytes_of(*whole));
    if (!base) return std::unexpected(EngineError::other("registry snapshot save failed: " + base.error().message()));
    st = SaveState{true, *base, whole->size(), 0, 0};
    doc.mark_saved();
    return whole->size();
  };

  auto out = attempt();
  if (!out && was_soon) save_soon.store(true, std::memory_order_release);
  return out;
}

void WorkspaceHostInner::save_snapshot() {
  if (auto r = save_registry(false); !r)
    saving_log()->warn(log::event("registry snapshot save failed", {{"error", r.error().message()}}));
}

void WorkspaceHostInner::save_compacted() {
  if (auto r = save_registry(true); !r)
    saving_log()->warn(log::event("registry snapshot save failed", {{"error", r.error().message()}}));
}

bool WorkspaceHostInner::row_deltas_outstanding() {
  std::lock_guard lock(save_mu);
  return save_state.has_base && save_state.delta_count != 0;
}

std::expected<std::uint64_t, EngineError> WorkspaceHost::save_registry(bool compact) const {
  return inner_->save_registry(compact);
}
void WorkspaceHost::save_snapshot() const { inner_->save_snapshot(); }
void WorkspaceHost::save_compacted() const { inner_->save_compacted(); }
bool WorkspaceHost::row_deltas_outstanding() const { return inner_->row_deltas_outstanding(); }

boost::asio::awaitable<void> workspace_task(std::weak_ptr<WorkspaceHostInner> weak,
                                            rt::WatchReceiver<std::uint64_t> changes) {
  rt::Clock& clock = rt::current_clock();
  const base::Clock* wall = nullptr;
  bool has_edge = false;
  if (auto inner = weak.lock()) {
    has_edge = inner->config.edge.has_value();
    wall = inner->deps.wall;
  }
  std::optional<TimePoint> snapshot_deadline;
  TimePoint last_change = clock.now();
  std::optional<TimePoint> outstanding_since;
  // After a failed compaction the next try waits, doubling from 30 s to 5 min.
  std::optional<TimePoint> retry_not_before;
  rt::Clock::Duration retry_delay = kRetryFirst;
  std::optional<TimePoint> beat_at;
  if (has_edge && wall) beat_at = next_beat(clock, *wall, true);

  for (;;) {
    auto changed = changes.changed_source(rt::OnClosed::counts);
    std::optional<rt::Sleep> snapshot_timer;
    std::optional<rt::Sleep> compact_timer;
    std::optional<rt::Sleep> beat_timer;
    if (snapshot_deadline) snapshot_timer.emplace(clock, *snapshot_deadline);
    if (outstanding_since && !snapshot_deadline) {
      TimePoint at = std::min(*outstanding_since + kCompactAtMost, last_change + kCompactQuiet);
      if (retry_not_before) at = std::max(at, *retry_not_before);
      compact_timer.emplace(clock, at);
    }
    if (beat_at) beat_timer.emplace(clock, *beat_at);

    // Disabled waits are placeholders the select never looks at.
    rt::Sleep idle(clock, TimePoint::max());
    std::array<rt::Source*, 4> sources{&changed, snapshot_timer ? &*snapshot_timer : &idle,
                                       compact_timer ? &*compact_timer : &idle, beat_timer ? &*beat_timer : &idle};
    std::uint64_t disabled = 0;
    if (!snapshot_timer) disabled |= 1u << 1;
    if (!compact_timer) disabled |= 1u << 2;
    if (!beat_timer) disabled |= 1u << 3;
    const std::size_t which = co_await rt::select_random(sources, disabled);

    switch (which) {
      case 0: {
        if (!changed.changed()) co_return;
        last_change = clock.now();
        auto inner = weak.lock();
        if (!inner) co_return;
        inner->publish_lists(false);
        rt::Clock::Duration delay = kQuietDelay;
        if (inner->save_soon.load(std::memory_order_acquire)) {
          delay = kSoonDelay;
        } else {
          std::lock_guard lock(inner->replica->mu);
          if (!inner->replica->doc.pending().empty()) delay = kSoonDelay;
        }
        const TimePoint at = clock.now() + delay;
        if (!snapshot_deadline || at < *snapshot_deadline) snapshot_deadline = at;
        break;
      }
      case 1: {
        snapshot_deadline.reset();
        auto inner = weak.lock();
        if (!inner) co_return;
        co_await run_save_job(inner, false);
        if (inner->row_deltas_outstanding()) {
          if (!outstanding_since) outstanding_since = clock.now();
        } else {
          outstanding_since.reset();
          retry_not_before.reset();
          retry_delay = kRetryFirst;
        }
        break;
      }
      case 2: {
        auto inner = weak.lock();
        if (!inner) co_return;
        co_await run_save_job(inner, true);
        if (inner->row_deltas_outstanding()) {
          retry_not_before = clock.now() + retry_delay;
          retry_delay = std::min<rt::Clock::Duration>(retry_delay * 2, kRetryMost);
        } else {
          outstanding_since.reset();
          retry_not_before.reset();
          retry_delay = kRetryFirst;
        }
        break;
      }
      case 3: {
        beat_at = next_beat(clock, *wall, false);
        auto inner = weak.lock();
        if (!inner) co_return;
        // Presence announcements join the beat here once peers are tracked.
        inner->publish_lists(true);
        break;
      }
      default:
        co_return;
    }
  }
}

}  // namespace quarn::engine::workspace_host
