// SelfScheduled: watches one run's tool calls for work the agent scheduled
// for itself (a "ScheduleWakeup", recurring "CronCreate" jobs not yet removed
// with "CronDelete") and says whether that keeps the agent's session alive.
//
//   SelfScheduled scheduled;
//   scheduled.observe(event, clock.now());       // every event of the run
//   if (auto why = scheduled.pending(clock.now())) { /* keep the session */ }
//
// Owned by one run's driver task; no locking.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/agent_event.h"

namespace quarn::engine::sessions {

inline constexpr std::string_view kWakeupPending = "the agent scheduled a wake-up";
inline constexpr std::string_view kCronPending = "the agent scheduled a cron";

class SelfScheduled {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  void observe(const proto::AgentEvent& event, Instant now);
  // kWakeupPending while a wake-up is open or until 60 s after its deadline,
  // else kCronPending while a created job remains, else none.
  [[nodiscard]] std::optional<std::string_view> pending(Instant now) const;

  // The jobs created and not deleted: each creating result's output.
  [[nodiscard]] const std::vector<std::string>& created_crons() const { return created_crons_; }

 private:
  struct None {
    friend bool operator==(None, None) = default;
  };
  struct Open {
    friend bool operator==(Open, Open) = default;
  };
  struct At {
    Instant deadline;
    friend bool operator==(const At&, const At&) = default;
  };
  using Wakeup = std::variant<None, Open, At>;

  void on_call(const proto::AgentEvent::ToolCall& call, Instant now);
  void on_result(const proto::AgentEvent::ToolResult& result);

  std::vector<std::string> created_crons_;
  std::optional<std::string> pending_wakeup_call_;
  Wakeup previous_wakeup_ = None{};
  Wakeup wakeup_ = None{};
  std::set<std::string, std::less<>> pending_creates_;
  std::map<std::string, std::string, std::less<>> pending_deletes_;
  std::set<std::string, std::less<>> deleted_crons_;
};

// The first position of `token` in `text` whose neighbours (where there are
// any) are neither letters or digits of any script, nor "-" or "_".
[[nodiscard]] std::optional<std::size_t> find_whole_token(std::string_view text, std::string_view token);

}  // namespace quarn::engine::sessions
