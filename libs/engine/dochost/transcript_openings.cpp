#include "engine/dochost/transcript_openings.h"

#include "doc/frame_producer.h"
#include "engine/dochost/queue_ops.h"

namespace quarn::engine::dochost {

std::expected<TailOpening, core::EngineError> open_tail_doc_messages(const DocHost& host, std::string_view chat_id) {
  auto handle = host.open(chat_id);
  if (!handle) return std::unexpected(open_error(handle.error()));
  const auto& d = (*handle)->doc();
  auto tail = d->read_opening_tail(kOpeningTailBudget);
  if (!tail) return std::unexpected(core::EngineError(tail.error()));
  std::vector<doc::SharedEntry> shared;
  shared.reserve(tail->size());
  for (auto& e : *tail) shared.push_back(std::make_shared<const doc::SessionMessageEntry>(std::move(e)));
  doc::DocMessagesDelta delta{doc::reset_frame(shared), d->context_usage(), doc::index_entry_text_lengths(shared)};
  json::Value frame = doc::doc_messages_delta_to_json(delta);
  frame.as_object()["historyPending"] = true;
  return TailOpening{std::move(frame), std::move(*handle)};
}

std::expected<KnownOpening, core::EngineError> open_known_doc_messages(const DocHost& host, std::string_view chat_id,
                                                                       const doc::KnownEntries& known) {
  auto handle = host.open(chat_id);
  if (!handle) return std::unexpected(open_error(handle.error()));
  auto& h = **handle;
  auto rx = h.watch_messages();
  {
    std::lock_guard l(h.publish_lock);
    h.publish_messages();
  }
  TranscriptSnapshot snapshot = rx.get_and_update();
  const auto& entries = *snapshot.entries;
  doc::TranscriptBaseline index = doc::index_entry_text_lengths(entries);
  doc::TranscriptFrame frame = doc::doc_messages_delta(known, entries, index);
  doc::TranscriptBaseline sent;
  if (frame.is_reset()) {
    sent = index;
  } else {
    for (const auto& u : frame.delta()->upsert) {
      std::map<std::string, std::uint64_t> lengths;
      doc::index_part_text_lengths(u.entry.parts, lengths);
      sent.entries.insert_or_assign(u.entry.id, std::move(lengths));
    }
  }
  doc::DocMessagesDelta delta{std::move(frame), h.doc()->context_usage(), std::move(sent)};
  json::Value json = doc::doc_messages_delta_to_json(delta);
  auto& o = json.as_object();
  o["since"] = true;
  o["orderSum"] = transcript_order_sum(entries);
  return KnownOpening{std::move(json), std::move(rx), h.doc(), std::move(snapshot), std::move(index)};
}

}  // namespace quarn::engine::dochost
