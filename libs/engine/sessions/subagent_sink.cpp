#include "engine/sessions/subagent_sink.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json/writer.h"
#include "doc/segment_writer.h"
#include "doc/session_doc.h"
#include "engine/core/ids.h"
#include "engine/sessions/internal/sessions_log.h"
#include "engine/sessions/part_copies.h"

namespace quarn::engine::sessions {

using internal::sessions_log;

namespace {

constexpr std::string_view kSeparator = "--sub--";
constexpr std::size_t kMaxDocId = 128;

bool plain_key(std::string_view key) {
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::string subagent_doc_id(std::string_view parent, std::string_view key) {
  std::string out(parent);
  out += kSeparator;
  if (plain_key(key) && parent.size() + kSeparator.size() + key.size() <= kMaxDocId) {
    out += key;
  } else {
    out += base::sha256_hex(key).substr(0, 16);
  }
  return out;
}

SubagentSink::SubagentSink(std::shared_ptr<const doc::SessionDoc> document, std::string doc_id,
                           const base::Clock& clock)
    : doc_(std::move(document)),
      doc_id_(std::move(doc_id)),
      clock_(&clock),
      entry_id_(core::new_id()),
      created_at_(clock.now_ms()) {}

void SubagentSink::warn(std::string_view message, const std::string& error) const {
  sessions_log()->warn(log::event(message, {{"doc", doc_id_}, {"error", error}}));
}

void SubagentSink::flush(std::string_view device_id) {
  if (!dirty_) return;
  dirty_ = false;
  if (parts_.empty()) return;
  const auto copy = sanitised_parts(parts_);
  std::optional<doc::SegmentWriter> writer;
  if (open_) {
    writer.emplace(doc::SegmentWriter::resume(*doc_, *open_, std::move(writer_state_)));
  } else {
    auto begun = doc::SegmentWriter::begin(*doc_, entry_id_, device_id, created_at_);
    if (!begun) {
      warn("subagent sink flush failed", begun.error().message());
      return;
    }
    writer.emplace(std::move(*begun));
  }
  auto synced = writer->sync(copy);
  open_ = writer->entry_index();
  writer_state_ = writer->written_parts();
  if (!synced) warn("subagent sink flush failed", synced.error().message());
}

void SubagentSink::close_segment(std::string_view device_id, doc::MessageStatus status, std::string_view failure) {
  const auto copy = sanitised_parts(parts_);
  const auto was_open = std::exchange(open_, std::nullopt);
  std::optional<doc::SegmentWriter> writer;
  if (was_open) {
    writer.emplace(doc::SegmentWriter::resume(*doc_, *was_open, std::move(writer_state_)));
  } else if (!parts_.empty()) {
    auto begun = doc::SegmentWriter::begin(*doc_, entry_id_, device_id, created_at_);
    if (!begun) {
      warn(failure, begun.error().message());
      return;
    }
    writer.emplace(std::move(*begun));
  } else {
    return;
  }
  if (auto closed = std::move(*writer).finish(copy, status); !closed) warn(failure, closed.error().message());
}

void SubagentSink::push_user(std::string_view device_id, std::string_view text) {
  close_segment(device_id, doc::MessageStatus::Complete, "subagent segment close failed");
  doc::SessionMessageEntry entry;
  entry.id = core::new_id();
  entry.role = doc::MessageRole::User;
  entry.parts.push_back(doc::MessagePart::text("t0", std::string(text)));
  entry.created_at = clock_->now_ms();
  entry.device_id = std::string(device_id);
  entry.status = doc::MessageStatus::Complete;
  if (auto pushed = doc_->push_message(entry); !pushed) warn("subagent steer write failed", pushed.error().message());
  entry_id_ = core::new_id();
  created_at_ = clock_->now_ms();
  writer_state_.clear();
  parts_.clear();
  dirty_ = false;
}

std::optional<std::string> SubagentSink::finish(std::string_view device_id, doc::MessageStatus status) && {
  close_segment(device_id, status, "subagent sink finish failed");
  auto entries = doc_->read_entries();
  if (!entries) return std::nullopt;
  json::Array out;
  for (const doc::SessionMessageEntry& e : doc::join_continuation_entries(std::move(*entries)))
    out.push_back(doc::entry_to_json(e));
  return json::write(out);
}

}  // namespace quarn::engine::sessions
