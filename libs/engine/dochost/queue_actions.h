// The person's direct actions on one queued row of a chat hosted here (send
// now, steer now, remove), the chat's waiting messages, and the rows a Stop
// takes out of the queue into the transcript.
//
//   auto sent = co_await send_queued_now(drains, "c1", "q1");   // expected<bool, EngineError>
//
// Each action checks that this device hosts the chat, opens it and holds the
// chat's queue lock until it is done (the send included). Safe from any task.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/core/engine_error.h"
#include "engine/dochost/drain.h"
#include "proto/workspace_records.h"

namespace quarn::engine::dochost {

using BoolResult = std::expected<bool, core::EngineError>;

// Stops the turn in flight and sends the row as a new turn; false when the
// row is not queued. A failed send puts the row back at the head.
boost::asio::awaitable<BoolResult> send_queued_now(HostDrain drains, std::string chat_id, std::string row_id);
// Hands the row to the live turn (or a new turn when none is live); a turn
// that cannot take it mid-turn gets it first when it ends.
boost::asio::awaitable<BoolResult> steer_queued_now(HostDrain drains, std::string chat_id, std::string row_id);
// Removes the row whatever its gate; whether one was removed.
boost::asio::awaitable<BoolResult> remove_queued_row(HostDrain drains, std::string chat_id, std::string row_id);

// The chat's sends not yet taken up: pending runs and steers whose message is
// not in the transcript, then every held send (failed ones included).
std::expected<std::vector<proto::WaitingMessage>, core::EngineError> waiting_messages(const HostDrain& drains,
                                                                                     std::string_view chat_id);

}  // namespace quarn::engine::dochost
