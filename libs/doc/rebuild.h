// The thin rebuild of a chat's document: a fresh document (new history,
// "epoch" 2) built from the current state of an old one, with the bulky tool
// data moved out.
//
// Every transcript entry and every pending command is copied; a tool part's
// full output is replaced by its summary, size and a reference
// ("<chat>/<part>"), its diff by line counts and a reference
// ("<chat>/<part>.diff"); the moved data is handed back as sidecar payloads
// for the caller to store under those references. What the chat still needs
// to go on is carried too: unsent queued messages, the harnesses' own session
// ids, the provider-switch and fork-history marks, the sent-by records and
// the context usage.
//
//   auto thin = rebuild_thin_doc(old_doc).value();
//   for (auto& s : thin.sidecars) park(s.part_id, s.output, s.diff);
//
// The source is only read; the new document is held by nobody else until it
// is returned. The caller keeps the source from changing meanwhile.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "doc/doc_error.h"
#include "doc/session_doc.h"
#include "proto/tool_call.h"

namespace quarn::doc {

// Tool data moved out of one tool part; at least one member is present.
struct SidecarPayload {
  std::string part_id;
  std::optional<std::string> output;
  std::optional<proto::ToolDiff> diff;
  friend bool operator==(const SidecarPayload&, const SidecarPayload&) = default;
};

struct ThinDocRebuild {
  SessionDoc doc;
  // In transcript order (entries, then parts).
  std::vector<SidecarPayload> sidecars;
  // Entries read from the source and written.
  std::size_t entry_count = 0;
  // Pending commands copied.
  std::size_t command_count = 0;
  // Queued messages copied.
  std::size_t queued_count = 0;
};

// Builds the thin document; fails with "schema: source doc has no chatId"
// for a source without a chat id, or with the first read or write error.
[[nodiscard]] std::expected<ThinDocRebuild, DocError> rebuild_thin_doc(const SessionDoc& source);

// The references written into a thin tool part.
std::string output_reference(std::string_view chat_id, std::string_view part_id);
std::string diff_reference(std::string_view chat_id, std::string_view part_id);

}  // namespace quarn::doc
