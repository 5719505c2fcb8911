// The turn driver's subagents: events a harness wraps in `subagent`
// envelopes are folded into the parent's chip and, for the agent's own
// "Agent" tool, mirrored into a transcript of their own
// ("<chat>--sub--<parent tool-use id>").
//
//   SubagentTracker subagents(env);
//   bool fold = subagents.on_envelope(envelope, parts, now);   // parts: the parent's message
//   subagents.flush();                                         // on the parent's commit tick
//   subagents.finish_all();                                    // at the end of the run
//
// Owned by one run's driver task; no locking.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "doc/parts.h"
#include "engine/run/run_sessions.h"
#include "engine/sessions/subagent_sink.h"
#include "proto/agent_event.h"

namespace quarn::engine::run {

class SubagentTracker {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Env {
    std::string chat;
    std::string device_id;
    std::shared_ptr<const doc::SessionDoc> doc;  // the parent chat's document
    std::shared_ptr<RunSessions> sessions;
    // Opens a subagent's own document; the error's text when it cannot.
    std::function<std::expected<std::shared_ptr<const doc::SessionDoc>, std::string>(const std::string& doc_id)>
        open_doc;
    // Hands a finished subagent's transcript to the document host. Empty: kept nowhere.
    std::function<void(const std::string& chat, const std::string& sidecar)> upload_sidecar;
  };

  explicit SubagentTracker(Env env) : env_(std::move(env)) {}

  // One envelope popped from the pending queue: published, folded into the
  // parent's `parts` (its chip) and mirrored. False when it was dropped (the
  // subagent had finished).
  bool on_envelope(const proto::AgentEvent& envelope, std::vector<doc::MessagePart>& parts, Instant now);
  // A tool call with this id was processed: it is looked at again.
  void tool_call_seen(const std::string& id) { non_spawns_.erase(id); }

  // Writes every sink with unwritten output.
  void flush();
  // The run ends: every subagent still running fails and its transcript ends interrupted.
  void finish_all();

  [[nodiscard]] std::size_t running() const { return running_.size(); }
  [[nodiscard]] bool dirty() const { return !dirty_.empty(); }
  [[nodiscard]] std::optional<Instant> last_activity() const { return last_activity_; }

 private:
  void finish(const std::string& parent, doc::MessageStatus status);

  Env env_;
  std::map<std::string, sessions::SubagentSink> running_;
  std::set<std::string> finished_;
  std::set<std::string> non_spawns_;
  std::set<std::string> dirty_;  // sinks with unwritten output
  std::optional<Instant> last_activity_;
};

}  // namespace quarn::engine::run
