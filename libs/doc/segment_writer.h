// The segment writer: streams one assistant turn into a chat's transcript
// while the agent is still producing it.
//
// The caller hands over the turn's whole current part list as often as it
// likes; each hand-over becomes the smallest document change that brings the
// entry up to it (new parts appended, unchanged parts skipped, growing text
// extended by its new tail) and is committed only when something changed.
//
//   auto w = SegmentWriter::begin(doc, "e7", "dev-a", now_ms).value();
//   w.sync(parts).value();                 // as often as output arrives
//   std::move(w).finish(parts, MessageStatus::Complete).value();
//
// One task at a time per writer. The document is borrowed: it must outlive
// the writer. No entry may be inserted or removed ahead of the streaming
// entry while the writer is in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "doc/doc_error.h"
#include "doc/entry.h"
#include "doc/parts.h"

namespace quarn::doc {

class SessionDoc;

class SegmentWriter {
 public:
  // Appends a new streaming assistant entry at the end of `messages`.
  [[nodiscard]] static std::expected<SegmentWriter, DocError> begin(const SessionDoc& doc, std::string_view entry_id,
                                                                    std::string_view device_id,
                                                                    std::int64_t created_at_ms);
  // A writer for the entry at `entry_index`, whose parts 0, 1, ... are exactly
  // `written_parts`. Never fails.
  static SegmentWriter resume(const SessionDoc& doc, std::size_t entry_index, std::vector<MessagePart> written_parts);

  // Brings the entry's parts up to `parts`; commits only when something changed.
  [[nodiscard]] std::expected<void, DocError> sync(std::span<const MessagePart> parts);
  // A last sync, then the final status and the duration; always commits.
  [[nodiscard]] std::expected<void, DocError> finish(std::span<const MessagePart> parts, MessageStatus status) &&;
  // The same with the current time given (milliseconds since the Unix epoch).
  [[nodiscard]] std::expected<void, DocError> finish_at(std::span<const MessagePart> parts, MessageStatus status,
                                                        std::int64_t now_ms) &&;

  std::size_t entry_index() const { return entry_index_; }
  const std::vector<MessagePart>& written_parts() const { return written_parts_; }
  std::int64_t started_at_ms() const { return started_at_ms_; }

 private:
  SegmentWriter(const SessionDoc& doc, std::size_t entry_index, std::int64_t created_at_ms,
                std::vector<MessagePart> written)
      : doc_(&doc),
        entry_index_(entry_index),
        created_at_ms_(created_at_ms),
        started_at_ms_(created_at_ms),
        written_parts_(std::move(written)) {}

  const SessionDoc* doc_;
  std::size_t entry_index_;
  std::int64_t created_at_ms_;
  std::int64_t started_at_ms_;
  std::vector<MessagePart> written_parts_;
};

}  // namespace quarn::doc
