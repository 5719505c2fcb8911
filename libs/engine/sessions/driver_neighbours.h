// What start-up recovery, the auto-resume tasks and the follower of deleted
// chats need of the run driver and of the document host beyond neighbours.h.
// The engine core wires the real ones; tests hand in doubles.
//
// Implementations are called from any thread or task, never while the
// sessions engine holds a lock of its own.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/sessions/neighbours.h"
#include "proto/agent.h"
#include "proto/harness_id.h"

namespace quarn::engine::sessions {

// The run driver: starting and ending runs.
class RunDriver {
 public:
  virtual ~RunDriver() = default;
  // The message starts with a command or skill invocation for the harness.
  [[nodiscard]] virtual bool starts_with_invocation(const proto::HarnessId& harness, std::string_view text) const = 0;
  // Dispatches `request` for the chat's message `message_id`; the error's
  // display text on failure.
  virtual boost::asio::awaitable<std::expected<void, std::string>> dispatch_with(std::string chat,
                                                                                 proto::RunRequest request,
                                                                                 std::string message_id) = 0;
  // Ends the chat's run (stops its agent session, drops its pending work).
  virtual boost::asio::awaitable<std::expected<void, std::string>> end_run(std::string chat) = 0;
};

// The document host's part in closing and resuming interrupted turns.
class ResumeDocHost {
 public:
  virtual ~ResumeDocHost() = default;
  // A run request from the chat's registry row for `prompt`; none when the
  // row does not give one.
  [[nodiscard]] virtual std::optional<proto::RunRequest> request_from_chat_row(std::string_view chat,
                                                                               std::string_view prompt) = 0;
  // The engine's default harness.
  [[nodiscard]] virtual std::optional<proto::HarnessId> default_harness() = 0;
  // Runs the chats' command drains again.
  virtual void kick_drains() = 0;
  // Sets this device's assistant entries still streaming to aborted and adds
  // `note` to each as an error part; how many it marked.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> mark_abandoned_streams(ChatDocHandle& handle,
                                                                                        std::string_view note) = 0;
  // Adds `text` as an error message right after the entry `entry_id` (nothing
  // when that entry already has one).
  [[nodiscard]] virtual std::expected<void, std::string> note_turn_failure(ChatDocHandle& handle,
                                                                           std::string_view entry_id,
                                                                           std::string_view text) = 0;
};

}  // namespace quarn::engine::sessions
