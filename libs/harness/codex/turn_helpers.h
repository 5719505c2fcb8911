// Small steps of the Codex turn loop: the text of a failed turn, the text
// block of a finished plan item, the position of an echoed steering message
// among those not yet acknowledged, and the attachment of a realtime voice
// channel to a turn. Plain functions without state; safe from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quarn::harness::codex {

// The message when present (even empty); otherwise "Codex turn failed".
[[nodiscard]] std::string turn_failure_text(std::optional<std::string> message);

// The plan text without its trailing white space, then "\n\n"; absent when absent.
[[nodiscard]] std::optional<std::string> plan_text_block(std::optional<std::string_view> text);

// Where an echoed client id stands in the queue of unacknowledged steering ids.
struct ClientIdPosition {
  bool found = false;
  std::size_t position = 0;  // the match's index from the oldest; the queue length when not found
  friend bool operator==(const ClientIdPosition&, const ClientIdPosition&) = default;
};

// (true, k) for the oldest entry equal to `id`; (false, 0) for an absent id
// or an empty queue; (false, queue length) when nothing matches.
[[nodiscard]] ClientIdPosition pending_client_id_position(std::optional<std::string_view> id,
                                                          const std::deque<std::string>& queue);

// Attaches the turn's realtime handle, when there is one: `attach` receives
// fresh copies of the session's shared handles (each copy is one more
// reference or sender), the thread id, the text, the record and the handle.
// Without a handle the text and record are released and nothing is attached.
template <typename Handles, typename Record, typename Handle, typename Attach>
auto realtime_attach(std::optional<Handle> handle, const Handles& session_handles, std::string_view thread_id,
                     std::string text, Record record, Attach&& attach)
    -> std::optional<std::invoke_result_t<Attach, Handles, std::string, std::string, Record, Handle>> {
  if (!handle) return std::nullopt;
  Handles copies = session_handles;
  return std::forward<Attach>(attach)(std::move(copies), std::string(thread_id), std::move(text), std::move(record),
                                      std::move(*handle));
}

}  // namespace quarn::harness::codex
