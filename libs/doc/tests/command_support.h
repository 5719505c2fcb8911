// Builders shared by the command tests (commands_test.cpp, command_queue_test.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "doc/commands.h"

namespace quarn::doc::testing {

inline constexpr std::int64_t T = 1'700'000'000'000;

// A pending command issued by "dev-a" at `issued_at`.
inline SessionCommandEntry command(std::string id, SessionCommandPayload payload, std::int64_t issued_at = T) {
  return SessionCommandEntry{.id = std::move(id),
                             .payload = std::move(payload),
                             .issued_by = "dev-a",
                             .issued_at = issued_at,
                             .based_on = std::nullopt,
                             .expires_at = std::nullopt,
                             .status = SessionCommandStatus::Pending,
                             .resolution = std::nullopt};
}

}  // namespace quarn::doc::testing
