// Codex sub-agents and turn bookkeeping. Each sub-agent runs in a child
// thread of the conversation; its notifications arrive on the same
// connection. Subagents binds each child thread to the main-thread tool call
// that spawned it, wraps the child's events as "subagent" events of that
// call, and holds back (up to 4 MiB of JSON in all) the events of children
// not bound yet. TurnRouter decides which turn a "turn/completed" ends.
//
//   Subagents subs("main-thread");
//   subs.restore(answer.at("thread"));
//   auto events = subs.parent_item(true, item);             // main-thread item
//   auto more = subs.notification(child_id, method, params); // child-thread notification
//
// Single-threaded: owned by the one task that drives a conversation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/codex/normalize.h"

namespace quarn::codex {

// A bounded list of recent ids; the oldest is dropped when full.
class RecentIds {
 public:
  explicit RecentIds(std::size_t capacity) : capacity_(capacity) {}
  // False when already present; an empty id is new and not stored.
  bool remember(std::string_view id);
  [[nodiscard]] bool contains(std::string_view id) const;

 private:
  std::size_t capacity_;
  std::deque<std::string> ids_;
};

class TurnRouter {
 public:
  [[nodiscard]] bool is_completed(std::string_view id) const { return completed_.contains(id); }
  // The app server announced the turn.
  void note_started(std::string_view id);
  // A turn id learned from a response before its announcement.
  void adopt_started(std::string_view id);
  void note_completed(std::string_view id);
  // Whether a turn end with this id ends the turn in flight (false: stale).
  [[nodiscard]] bool settles(std::string_view id) const;

  [[nodiscard]] const std::optional<std::string>& current() const { return current_; }
  [[nodiscard]] bool noted() const { return noted_; }

 private:
  RecentIds completed_{32};
  std::optional<std::string> current_;
  bool noted_ = false;
};

// The spawned child thread of a spawn call, if any.
[[nodiscard]] std::optional<std::string> spawned_thread(const json::Value& item);

class Subagents {
 public:
  static constexpr std::uint64_t kBacklogLimit = 4 * 1024 * 1024;

  explicit Subagents(std::string own_thread) : own_(std::move(own_thread)) {}

  // Events of a main-thread item (any type but agent messages); binds its
  // child and releases the child's held events after the item's own.
  [[nodiscard]] normalize::Events parent_item(bool completed, const json::Value& item);
  // Events of one child-thread notification: wrapped when the child is bound, held otherwise.
  [[nodiscard]] normalize::Events notification(std::string_view thread, std::string_view method,
                                               const json::Value& params);
  // Rebuilds bindings from the "thread" object of a start or resume answer.
  void restore(const json::Value& thread);

  [[nodiscard]] std::uint64_t backlog_bytes() const { return backlog_bytes_; }

 private:
  struct Child {
    RecentIds completed_items{256};
    RecentIds completed_turns{256};
    normalize::ReasoningStream reasoning;
    std::optional<std::string> pending_error;
    std::set<std::string> streamed;
    bool turn_ended = false;

    normalize::Events route(std::string_view thread, std::string_view method, const json::Value& params);
    normalize::Events item(bool completed, const json::Value& item);
    normalize::Events turn_end(std::string_view thread, std::string_view method, const json::Value& params);
  };
  struct Held {
    std::vector<proto::AgentEvent> events;
    std::uint64_t bytes = 0;
  };

  normalize::Events filter_agent_calls(normalize::Events events);

  std::string own_;
  std::map<std::string, std::string, std::less<>> bindings_;
  std::map<std::string, Held, std::less<>> backlog_;
  std::map<std::string, Child, std::less<>> children_;
  std::set<std::string, std::less<>> agent_calls_;
  std::set<std::string, std::less<>> agent_results_;
  std::uint64_t backlog_bytes_ = 0;
  bool backlog_warned_ = false;
};

}  // namespace quarn::codex
