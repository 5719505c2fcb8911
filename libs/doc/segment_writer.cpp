#include "doc/segment_writer.h"

#include <chrono>

#include "doc/internal/session_state.h"
#include "doc/internal/text_diff.h"
#include "doc/session_doc.h"

namespace quarn::doc {

namespace {

// The text carried by a text or reasoning part.
const std::string* part_text(const MessagePart& p) {
  if (const auto* t = p.as<TextPart>()) return &t->text;
  if (const auto* r = p.as<ReasoningPart>()) return &r->text;
  return nullptr;
}

bool same_text_kind(const MessagePart& a, const MessagePart& b) {
  return (a.as<TextPart>() && b.as<TextPart>()) || (a.as<ReasoningPart>() && b.as<ReasoningPart>());
}

std::expected<crdt::Text, DocError> text_container(const crdt::Document& doc, const crdt::Map& map,
                                                   std::string_view key) {
  auto v = map.get(key);
  const crdt::ContainerId* id = v ? v->as_container() : nullptr;
  if (!id || id->type() != crdt::ContainerType::Text) {
    return std::unexpected(DocError::schema(std::string(key) + " part missing " +
                                            std::string(crdt::container_type_name(crdt::ContainerType::Text))));
  }
  return doc.get_text(*id);
}

// Replaces a text container's content by the difference to `next`, so that
// only the changed stretches become operations.
std::expected<void, DocError> rewrite_text(crdt::Text& text, const std::string& next) {
  for (const auto& edit : internal::diff_text(text.to_string(), next)) {
    if (edit.kind == internal::TextEdit::Kind::Delete) {
      QUARN_DOC_TRY(text.remove(edit.pos, edit.len));
    } else {
      QUARN_DOC_TRY(text.insert(edit.pos, edit.text));
    }
  }
  return {};
}

// Writes the keys a rewrite may change and rewrites the texts by their
// difference.
std::expected<void, DocError> rewrite_part_map(const crdt::Document& doc, crdt::Map& m, const DocPartJson& d) {
  QUARN_DOC_TRY(internal::write_part_keys(m, d, internal::PartKeys::Rewrite));
  for (auto [key, value] : {std::pair{std::string_view("text"), &d.text}, std::pair{std::string_view("reasoning"), &d.reasoning}}) {
    if (!*value) continue;
    auto v = m.get(key);
    const crdt::ContainerId* id = v ? v->as_container() : nullptr;
    if (!id || id->type() != crdt::ContainerType::Text) continue;
    crdt::Text text = doc.get_text(*id);
    QUARN_DOC_TRY(rewrite_text(text, **value));
  }
  return {};
}

// A part whose kind or stored id changed at a written position, or a fork or
// switch marker (whose fields a rewrite never touches), gets a fresh map.
bool needs_new_map(const MessagePart& old_part, const MessagePart& new_part, const DocPartJson& stored) {
  if (old_part.body.index() != new_part.body.index()) return true;
  if (new_part.as<ForkPart>() || new_part.as<SwitchPart>()) return true;
  auto old_stored = part_to_stored(old_part);
  return !old_stored || old_stored->id != stored.id;
}

}  // namespace

std::expected<SegmentWriter, DocError> SegmentWriter::begin(const SessionDoc& doc, std::string_view entry_id,
                                                            std::string_view device_id, std::int64_t created_at_ms) {
  auto list = doc.root_list(kMessagesRoot);
  const std::size_t index = list.len();
  auto map = list.insert_map(index);
  if (!map) return std::unexpected(internal::to_doc_error(map.error()));
  SessionMessageEntry fields;
  fields.id = std::string(entry_id);
  fields.role = MessageRole::Assistant;
  fields.created_at = created_at_ms;
  fields.device_id = std::string(device_id);
  fields.status = MessageStatus::Streaming;
  if (auto r = write_entry_fields(*map, fields); !r) return std::unexpected(r.error());
  QUARN_DOC_TRY(map->insert_list("parts"));
  doc.commit();
  return SegmentWriter(doc, index, created_at_ms, {});
}

SegmentWriter SegmentWriter::resume(const SessionDoc& doc, std::size_t entry_index,
                                    std::vector<MessagePart> written_parts) {
  std::int64_t created_at = 0;
  if (auto map = internal::map_at(*doc.doc(), doc.root_list(kMessagesRoot), entry_index)) {
    if (auto v = map->get("createdAt"); v && v->as_i64()) created_at = *v->as_i64();
  }
  return SegmentWriter(doc, entry_index, created_at, std::move(written_parts));
}

std::expected<void, DocError> SegmentWriter::sync(std::span<const MessagePart> parts) {
  const crdt::Document& doc = *doc_->doc();
  auto entry = internal::map_at(doc, doc_->root_list(kMessagesRoot), entry_index_);
  if (!entry) return std::unexpected(DocError::schema("streaming entry map missing"));
  auto list = internal::list_under(doc, *entry, "parts");
  if (!list) return std::unexpected(DocError::schema("streaming entry parts list missing"));
  if (parts.empty()) return {};

  bool changed = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const MessagePart& next = parts[i];
    if (i >= written_parts_.size()) {
      if (auto r = write_part(*list, next); !r) return r;
      written_parts_.push_back(next);
      changed = true;
      continue;
    }
    const MessagePart& old = written_parts_[i];
    if (old == next) continue;
    auto part_map = [&]() -> std::expected<crdt::Map, DocError> {
      auto m = internal::map_at(doc, *list, i);
      if (!m) return std::unexpected(DocError::schema("part map missing at " + std::to_string(i)));
      return *m;
    };
    const std::string* old_text = part_text(old);
    const std::string* new_text = part_text(next);
    if (same_text_kind(old, next) && old.id == next.id && new_text->size() >= old_text->size() &&
        new_text->starts_with(*old_text)) {
      if (new_text->size() > old_text->size()) {
        auto m = part_map();
        if (!m) return std::unexpected(m.error());
        auto text = text_container(doc, *m, next.as<TextPart>() ? "text" : "reasoning");
        if (!text) return std::unexpected(text.error());
        QUARN_DOC_TRY(text->insert(text->len(), std::string_view(*new_text).substr(old_text->size())));
        changed = true;
      }
    } else {
      auto m = part_map();
      if (!m) return std::unexpected(m.error());
      auto stored = part_to_stored(next);
      if (!stored) return std::unexpected(stored.error());
      if (needs_new_map(old, next, *stored)) {
        QUARN_DOC_TRY(list->remove(i, 1));
        if (auto r = internal::write_part_at(*list, i, next); !r) return r;
      } else if (auto r = rewrite_part_map(doc, *m, *stored); !r) {
        return r;
      }
      changed = true;
    }
    written_parts_[i] = next;
  }
  if (changed) doc_->commit();
  return {};
}

std::expected<void, DocError> SegmentWriter::finish(std::span<const MessagePart> parts, MessageStatus status) && {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  std::int64_t now = since_epoch.count() < 0 ? created_at_ms_ : duration_cast<milliseconds>(since_epoch).count();
  return std::move(*this).finish_at(parts, status, now);
}

std::expected<void, DocError> SegmentWriter::finish_at(std::span<const MessagePart> parts, MessageStatus status,
                                                       std::int64_t now_ms) && {
  if (auto r = sync(parts); !r) return r;
  const crdt::Document& doc = *doc_->doc();
  auto entry = internal::map_at(doc, doc_->root_list(kMessagesRoot), entry_index_);
  if (!entry) return std::unexpected(DocError::schema("streaming entry map missing"));
  QUARN_DOC_TRY(entry->insert("status", crdt::Value(message_status_text(status))));
  if (started_at_ms_ > 0) QUARN_DOC_TRY(entry->insert("durationMs", crdt::Value(std::max<std::int64_t>(0, now_ms - started_at_ms_))));
  doc_->commit();
  return {};
}

}  // namespace quarn::doc
