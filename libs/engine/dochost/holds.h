// Holds and stops of sends on the chat's host device: whether a run or steer
// was sent before a Stop that has acted, whether the running turn belongs to
// an earlier send, holding a command's message as a queued row until the
// turn ends, and the run request built from a chat's registry row.
//
//   if (auto id = cancelled_by_stop(*handle, command)) { ... resolve it cancelled ... }
//   hold_until_turn_end(*handle, "m1", "next", issued_at, /*steer=*/false, request, now).value();
//
// Safe from any thread. The handle's last-Stop and turn-end-hold mutexes are
// held only around their own slot; no document call runs under them.
// hold_until_turn_end takes no queue lock: its caller decides.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "doc/commands.h"
#include "engine/core/engine_error.h"
#include "engine/dochost/chat_handle.h"
#include "engine/dochost/queue_ports.h"
#include "proto/agent.h"

namespace quarn::engine::dochost {

// The id the command's message has (or will have) in the transcript: a run's
// message id; a steer's message id, else the command's own id; none for
// other kinds.
[[nodiscard]] std::optional<std::string> command_message_id(const doc::SessionCommandEntry& command);

// Records the Stop (interrupt) command that acted on the chat.
void record_stop(ChatDocHandle& handle, std::string_view stop_command_id);

// The command's message id when it is a run or steer that stands before the
// latest Stop that acted; none otherwise, and on any read failure.
[[nodiscard]] std::optional<std::string> cancelled_by_stop(ChatDocHandle& handle,
                                                           const doc::SessionCommandEntry& command);

// True when the newest user message of the transcript is not this command's
// and belongs to another run command issued no later than this one.
[[nodiscard]] bool live_turn_sent_earlier(ChatDocHandle& handle, const doc::SessionCommandEntry& command,
                                          std::string_view message_id);

// Makes the message a queued row that waits for the running turn to end: at
// the end of the queue, or at the steer slot for a steer. Idempotent by
// message id. A given run request is kept in the turn-end holds for the
// drain. Clears the queue-paused and pending-drain flags and republishes.
[[nodiscard]] std::expected<void, core::EngineError> hold_until_turn_end(
    ChatDocHandle& handle, std::string_view message_id, std::string_view text, std::int64_t issued_at_ms, bool steer,
    const std::optional<proto::RunRequest>& request, std::int64_t now_ms);

// The run request of a message from the chat's registry row; none without a
// registry, on a read failure (logged) or without a row.
[[nodiscard]] std::optional<proto::RunRequest> request_from_chat_row(QueueRegistry* registry,
                                                                     std::string_view chat_id,
                                                                     std::string_view prompt);

}  // namespace quarn::engine::dochost
