// The shared state behind RunDriver, for the run driver's own sources only:
// dispatch, parked-session reuse, steering, retries and warm starts each
// keep their code in a file of their own and meet here.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/run/dispatch.h"
#include "engine/run/engine_sessions.h"
#include "engine/run/turn_driver.h"
#include "engine/run/warm_start.h"
#include "engine/sessions/engine.h"
#include "engine/sessions/segments.h"
#include "rt/mutex.h"

namespace quarn::engine::run {

// The agent program's identity, read on a blocking thread.
struct ReadIdentity {
  std::shared_ptr<harness::Harness> harness;
  std::optional<std::string> operator()() const { return sessions::binary_identity(*harness); }
};

struct RunDriver::State {
  explicit State(sessions::SessionsEngine e) : engine(std::move(e)) {}
  sessions::SessionsEngine engine;
  RunNeighbours n;
  rt::Handle runtime;
  std::shared_ptr<EngineRunSessions> host;
  std::mutex locks_mu;
  std::map<std::string, std::weak_ptr<rt::AsyncMutex>, std::less<>> locks;
  // Stands in for the registry's update lock when none is wired.
  std::mutex update_mu;
  std::shared_ptr<WarmTable> warm = std::make_shared<WarmTable>(engine.inner());

  // The dispatch lock of one chat, made on first use and forgotten when unused.
  std::shared_ptr<rt::AsyncMutex> chat_lock(std::string_view chat) {
    std::lock_guard lock(locks_mu);
    std::erase_if(locks, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = locks[std::string(chat)];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<rt::AsyncMutex>();
      slot = held;
    }
    return held;
  }

  // Runs `body` under the harness registry's update lock with whether an
  // update of the harness is pending.
  void under_update_lock(const proto::HarnessId& harness, const std::function<void(bool)>& body) {
    if (n.under_update_lock) {
      n.under_update_lock(harness, body);
      return;
    }
    std::lock_guard lock(update_mu);
    const auto& registry = engine.inner().registry;
    body(registry && registry->update_pending(harness));
  }
};

}  // namespace quarn::engine::run
