// The small detached tasks around a Codex session: listing the thread's
// background terminals, stopping one, interrupting the turn when the run is
// cancelled, and escalating to signals when the app server does not stop.
//
//   auto [tx, rx] = rt::oneshot<TerminalListing>();
//   rt::spawn(background_terminals("turn-1", thread, client, std::move(tx)));
//   auto escalation = rt::spawn(escalate_interrupt(2s, 3s, -pid));   // abort it when the run ends first
//
// Each task owns its own copy of the client; none keeps state after it ends.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "harness/rpc_client.h"
#include "rt/oneshot.h"

namespace quarn::codex {

inline constexpr std::chrono::seconds kListingPageLimit{5};
inline constexpr std::size_t kListingPages = 100;

// The reply of one listing: the key it was started with and the ids of the
// live terminals (process and item ids in one set); none when they could not be listed.
struct TerminalListing {
  std::string key;
  std::optional<std::set<std::string>> ids;
};

// Adds the "processId" and "itemId" of every listed terminal; the page's cursor, if any.
std::optional<std::string> collect_terminal_ids(const json::Value& page, std::set<std::string>& ids);

// Pages through "thread/backgroundTerminals/list" (5 s a page, 100 pages at
// most) and sends the ids on `reply`; an error or a late page sends none.
boost::asio::awaitable<void> background_terminals(std::string key, std::string thread_id,
                                                  harness::jsonrpc::RpcClient client,
                                                  rt::OneshotSender<TerminalListing> reply);

// "thread/backgroundTerminals/terminate"; a failure is only logged.
boost::asio::awaitable<void> terminate_background_terminal(std::string thread_id, std::string process_id,
                                                           harness::jsonrpc::RpcClient client);

// "turn/interrupt" for a cancelled run; a failure is only logged.
boost::asio::awaitable<void> interrupt_on_cancel(std::string thread_id, std::string turn_id,
                                                 harness::jsonrpc::RpcClient client);

// Sleeps `first`, SIGTERM to `target`, sleeps `second`, SIGKILL; a negative
// target is a process group. Signal errors are ignored.
boost::asio::awaitable<void> escalate_interrupt(std::chrono::milliseconds first, std::chrono::milliseconds second,
                                                int target);

// The target of escalate_interrupt for a child: its group when it leads one.
[[nodiscard]] int signal_target(int pid);

}  // namespace quarn::codex
