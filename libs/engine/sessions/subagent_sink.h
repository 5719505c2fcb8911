// Subagent transcripts: a subagent's own work goes into a document of its
// own, "<parent chat id>--sub--<key>", written with the same segment
// mechanism as the main transcript. When the subagent ends, its whole
// transcript comes back as JSON text (the spawning tool's sidecar).
//
//   SubagentSink sink(doc, subagent_doc_id(chat, tool_id));
//   sink.parts().push_back(part); sink.mark_dirty();
//   sink.flush(device_id);                        // on the commit cadence
//   sink.push_user(device_id, "steer text");      // a person's message to it
//   auto sidecar = std::move(sink).finish(device_id, doc::MessageStatus::Complete);
//
// A sink belongs to one task. Write failures are logged as warnings and
// never stop the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "doc/entry.h"
#include "doc/parts.h"

namespace quarn::doc {
class SessionDoc;
}

namespace quarn::engine::sessions {

// "<parent>--sub--<key>". The key is kept when it is non-empty, made only of
// ASCII letters, digits, "-" and "_", and the whole id stays within 128
// characters; otherwise it becomes 16 hex digits of its SHA-256.
[[nodiscard]] std::string subagent_doc_id(std::string_view parent, std::string_view key);

class SubagentSink {
 public:
  // `document` is the subagent document (an aliasing pointer into the open
  // chat handle keeps the handle alive). The first segment gets a new entry
  // id and the clock's current time.
  SubagentSink(std::shared_ptr<const doc::SessionDoc> document, std::string doc_id,
               const base::Clock& clock = base::system_clock());

  // The current segment's parts; call mark_dirty after changing them.
  [[nodiscard]] std::vector<doc::MessagePart>& parts() { return parts_; }
  void mark_dirty() { dirty_ = true; }
  [[nodiscard]] const std::string& doc_id() const { return doc_id_; }
  [[nodiscard]] const std::string& entry_id() const { return entry_id_; }

  // Writes the parts when they changed since the last flush.
  void flush(std::string_view device_id);
  // Closes the segment ("complete"), appends the person's message and starts
  // a new segment.
  void push_user(std::string_view device_id, std::string_view text);
  // Closes the segment with `status` and answers the subagent transcript as
  // a compact JSON array of joined entries; none when it cannot be read.
  [[nodiscard]] std::optional<std::string> finish(std::string_view device_id, doc::MessageStatus status) &&;

 private:
  // Closes the current segment; false (after the warning) on failure.
  void close_segment(std::string_view device_id, doc::MessageStatus status, std::string_view failure);
  void warn(std::string_view message, const std::string& error) const;

  std::shared_ptr<const doc::SessionDoc> doc_;
  std::string doc_id_;
  const base::Clock* clock_;
  std::optional<std::size_t> open_;
  std::string entry_id_;
  std::vector<doc::MessagePart> writer_state_;
  std::vector<doc::MessagePart> parts_;
  std::int64_t created_at_ = 0;
  bool dirty_ = false;
};

}  // namespace quarn::engine::sessions
