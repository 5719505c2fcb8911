// Edit leases of queued rows: an editor takes a 60 s renewable lease on one
// row of a chat hosted here; the lease is the row's delivery gate, so the
// drain and the send-now actions leave the row alone while it is edited. A
// lease that runs out becomes a review marker that holds the row until the
// person decides.
//
//   auto begun = co_await begin_queued_edit(drains, "c1", "q1", "dev-a", "app-1");
//   // EditAcquired{lease_id, text, attachments, base_text_hash, expires_at_ms}
//   co_await finish_queued_edit(drains, "c1", "q1", lease, {.action = FinishAction::kCommit, ...});
//
// Every operation checks that this device hosts the chat and works under the
// chat's queue lock. Safe from any task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/core/engine_error.h"
#include "engine/dochost/drain.h"

namespace quarn::engine::dochost {

inline constexpr std::int64_t kEditLeaseMs = 60'000;

struct EditAcquired {
  std::string lease_id;
  std::string text;
  std::vector<std::string> attachments;
  std::string base_text_hash;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const EditAcquired&, const EditAcquired&) = default;
};
struct EditLocked {
  std::string owner_device_id;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const EditLocked&, const EditLocked&) = default;
};
struct EditMissing {
  friend bool operator==(const EditMissing&, const EditMissing&) = default;
};
struct EditRenewed {
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const EditRenewed&, const EditRenewed&) = default;
};
struct EditLost {
  friend bool operator==(const EditLost&, const EditLost&) = default;
};
enum class FinishAction { kCommit, kCancel, kDiscard, kReleaseUnchanged };
// The edit ended as the action asked ("committed", "cancelled", "discarded", "released").
struct EditFinished {
  FinishAction action = FinishAction::kCommit;
  friend bool operator==(const EditFinished&, const EditFinished&) = default;
};
struct EditConflict {
  std::string current_text;
  friend bool operator==(const EditConflict&, const EditConflict&) = default;
};

using BeginEditOutcome = std::variant<EditAcquired, EditLocked, EditMissing>;
using RenewEditOutcome = std::variant<EditRenewed, EditLost, EditMissing>;
using FinishEditOutcome = std::variant<EditFinished, EditConflict, EditLost, EditMissing>;

// What a Finish hands in; a commit needs `text` and `expected_text_hash`.
struct FinishEdit {
  FinishAction action = FinishAction::kCommit;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> attachments;
  std::optional<std::string> expected_text_hash;
};

inline constexpr std::string_view kCommitNeedsTextAndHash = "commit requires text and expectedTextHash";
inline constexpr std::string_view kSeeAttached = "See the attached image(s).";

// Lower-case hexadecimal SHA-256 of the text.
std::string edit_text_hash(std::string_view text);

boost::asio::awaitable<std::expected<BeginEditOutcome, core::EngineError>> begin_queued_edit(
    HostDrain drains, std::string chat_id, std::string row_id, std::string editor_device_id,
    std::string editor_instance_id);
boost::asio::awaitable<std::expected<RenewEditOutcome, core::EngineError>> renew_queued_edit(
    HostDrain drains, std::string chat_id, std::string row_id, std::string lease_id);
// Ends the edit, then runs one queue drain of the chat so a released row can go out.
boost::asio::awaitable<std::expected<FinishEditOutcome, core::EngineError>> finish_queued_edit(
    HostDrain drains, std::string chat_id, std::string row_id, std::string lease_id, FinishEdit finish);

}  // namespace quarn::engine::dochost
