// Held sends: a queued message or a remote session command that waits in
// the documents store until its staged files are in the edge's attachment
// store (or until the chat's earlier held sends went), and the JSON form of
// what it sends.
//
// The payload is stored as compact JSON, keys always written in this order:
//   {"body":{"kind":"row","item":{...QueuedMessage...}},"uploads":[],"alsoPeer":false}
//   {"body":{"kind":"command","payload":{...SessionCommandPayload...}},
//    "uploads":[{"uploadId":"u1","fileName":"a.png"}],"alsoPeer":true}
// Reading skips unknown keys and refuses a listed key given twice, a missing
// required key ("body", "uploads", the variant's second key) or a value of
// the wrong type; "alsoPeer" reads false when absent.
//
// Values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/error.h"
#include "doc/commands.h"
#include "doc/queue.h"

namespace quarn::store {

// One staged file of a send: its id in the uploads store (which also names
// it in the attachment store) and its file name.
struct HeldUpload {
  std::string upload_id;
  std::string file_name;
  friend bool operator==(const HeldUpload&, const HeldUpload&) = default;
};

// A remote session command ("kind":"command", under "payload").
struct HeldCommand {
  doc::SessionCommandPayload payload;
  friend bool operator==(const HeldCommand&, const HeldCommand&) = default;
};

// A queued message ("kind":"row", under "item").
struct HeldRow {
  doc::QueuedMessage item;
  friend bool operator==(const HeldRow&, const HeldRow&) = default;
};

using HeldBody = std::variant<HeldCommand, HeldRow>;

struct HeldPayload {
  HeldBody body;
  std::vector<HeldUpload> uploads;
  // Also deliver the files to the chat's host over the peer link on release.
  bool also_peer = false;
  friend bool operator==(const HeldPayload&, const HeldPayload&) = default;
};

// One row of `held_sends`.
struct HeldSend {
  std::string id;
  std::string chat_id;
  HeldPayload payload;
  std::int64_t created_at = 0;
  // Absent while active; the reason shown once failed (an empty text counts).
  std::optional<std::string> failure;
  friend bool operator==(const HeldSend&, const HeldSend&) = default;
};

// Compact JSON text of a payload.
[[nodiscard]] std::string held_payload_to_text(const HeldPayload& payload);
// Reads a stored payload; the error names the key concerned.
[[nodiscard]] std::expected<HeldPayload, json::DecodeError> held_payload_from_text(std::string_view text);

}  // namespace quarn::store
