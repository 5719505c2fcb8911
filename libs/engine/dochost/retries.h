// Retry of dead sends: a send whose command was taken up and lost, or whose
// time ran out while it waited, is resolved "— superseded by retry" and its
// message goes on in one new command with a fresh id and lifetime; live
// commands are relayed again and held sends re-offered. A drain of the chat
// follows every retry.
//
//   auto done = retry_send(drains, "c1", 0);                     // RetryDelivery
//   auto done = retry_send(drains, "c1", kRestartMarginMs);      // restarted waiting clocks
//
// Safe from any thread; the relay, held-send and drain work it starts runs
// as document-host tasks.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/dochost/drain.h"

namespace quarn::engine::dochost {

// Commands that would expire within this margin count as expired.
inline constexpr std::int64_t kRestartMarginMs = 3'600'000;

inline constexpr std::string_view kSupersededInterrupted = "interrupted before completion — superseded by retry";
inline constexpr std::string_view kSupersededTimedOut = "its time ran out while it waited — superseded by retry";

EngineResult retry_send(const HostDrain& drains, std::string_view chat_id, std::int64_t margin_ms);

}  // namespace quarn::engine::dochost
