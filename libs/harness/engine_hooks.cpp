#include "harness/engine_hooks.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <spdlog/logger.h>

#include "base/log/logger.h"

namespace quarn::harness {

std::error_code spawn_detached_thread(std::string_view name, std::function<void()> body) {
  try {
    // Linux keeps 15 bytes of a thread's name.
    std::thread t([name = std::string(name.substr(0, 15)), body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return e.code();
  }
}

void ReaperStart::start(const ThreadSpawner& spawner) {
  std::call_once(once_, [&] {
    std::function<void()> reaper = std::move(*reaper_);
    reaper_.reset();
    const std::error_code ec = spawner(kThreadName, std::move(reaper));
    if (ec) {
      static const auto lg = log::logger("quarn_harness::engine_hooks");
      lg->warn(log::event("workspace search reaper did not start", {{"error", ec.message()}}));
    }
  });
}

std::function<void(const FsEvent&)> plugin_folder_callback(rt::UnboundedSender<Kick> kicks) {
  return [kicks = std::move(kicks)](const FsEvent& event) mutable {
    if (event.kind == FsEvent::Kind::Access &&
        !(event.access_kind == FsEvent::AccessKind::Close && event.access_mode == FsEvent::AccessMode::Write)) {
      return;
    }
    Kick kick;
    if (!event.need_rescan && !event.paths.empty()) kick.paths = event.paths;
    (void)kicks.send(std::move(kick));
  };
}

int new_session_step() noexcept { return ::setsid() == -1 ? errno : 0; }

namespace internal {

void WakeTrace::mark(int stage) {
  if (stage < 0 || stage >= kStages) return;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return;
    auto& slot = times_[static_cast<std::size_t>(stage)];
    if (!slot) slot = now_ms_();
  }
  static const auto lg = log::logger("quarn_harness::engine_hooks");
  lg->info(log::event("cloud boot stage", {{"stage", stage}}));
}

}  // namespace internal

std::optional<std::function<void()>> relay_stage_marker(std::string_view device_platform,
                                                        std::shared_ptr<WakeTrace> trace) {
  if (device_platform != "cloud") return std::nullopt;
  return [trace = std::move(trace)] { trace->mark(WakeTrace::kRelayStage); };
}

}  // namespace quarn::harness
