// Command-line clients of the engine running on this computer: `sync`
// prints how its documents sync. One connection, one request, one reply,
// read tolerantly (a missing or mistyped field takes its default).
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "cli/error.h"

namespace quarn::app::ipc_cli {

// "never", "42s ago", "2m7s ago" or "1h5m ago".
[[nodiscard]] std::string format_age(std::int64_t now_ms, std::int64_t then_ms);

// The lines `sync` prints for a SyncStatus reply.
void print_sync_status(const json::Value& reply, std::ostream& out);

boost::asio::awaitable<cli::CommandResult> sync(std::filesystem::path data_dir, std::uint16_t port);

}  // namespace quarn::app::ipc_cli
