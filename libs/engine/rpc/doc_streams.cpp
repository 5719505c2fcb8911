#include "engine/rpc/doc_streams.h"

#include <algorithm>

#include "doc/meta.h"

namespace quarn::engine::rpc {
namespace {

using doc::SharedEntry;

// The published baseline merged with what the client was given: every entry
// of the index is present, each count the larger of the two.
doc::TranscriptBaseline merged_baseline(const doc::TranscriptBaseline& published, const doc::TranscriptBaseline& index) {
  doc::TranscriptBaseline out = published;
  for (const auto& [entry, parts] : index.entries) {
    auto& into = out.entries[entry];
    for (const auto& [part, count] : parts) {
      auto [it, fresh] = into.try_emplace(part, count);
      if (!fresh) it->second = std::max(it->second, count);
    }
  }
  return out;
}

bool empty_delta(const doc::TranscriptFrame& frame) {
  const doc::TranscriptDelta* d = frame.delta();
  return d != nullptr && d->upsert.empty() && d->append.empty() && d->remove.empty() && d->parts.empty();
}

class DocMessagesStream final : public ::quarn::rpc::ValueStream {
 public:
  DocMessagesStream(rt::WatchReceiver<dochost::TranscriptSnapshot> rx, std::shared_ptr<const doc::SessionDoc> doc,
                    bool part_patches, std::optional<KnownStart> known)
      : rx_(std::move(rx)), doc_(std::move(doc)), part_patches_(part_patches) {
    if (known) {
      sent_ = known->snapshot.entries;
      sent_baseline_ = known->snapshot.baseline;
      index_ = std::move(known->index);
      last_usage_ = doc_->context_usage();
    }
  }

  boost::asio::awaitable<std::optional<json::Value>> next() override {
    for (;;) {
      if (sent_) {
        const bool changed = co_await rx_.changed();
        if (!changed) co_return std::nullopt;
      }
      const dochost::TranscriptSnapshot now = rx_.get_and_update();
      doc::DocMessagesDelta item;
      if (!sent_) {
        item.frame = doc::reset_frame(*now.entries);
        index_ = doc::index_entry_text_lengths(*now.entries);
        item.replay_baseline = index_;
      } else {
        item.frame = doc::compile_transcript_frame(*sent_, *now.entries, part_patches_);
        if (now.baseline != sent_baseline_) item.replay_baseline = merged_baseline(*now.baseline, index_);
      }
      const bool first = !sent_;
      sent_ = now.entries;
      sent_baseline_ = now.baseline;
      item.context_usage = doc_->context_usage();
      if (!first && empty_delta(item.frame) && item.context_usage == last_usage_ && !item.replay_baseline) continue;
      last_usage_ = item.context_usage;
      co_return doc::doc_messages_delta_to_json(item);
    }
  }

 private:
  rt::WatchReceiver<dochost::TranscriptSnapshot> rx_;
  std::shared_ptr<const doc::SessionDoc> doc_;
  bool part_patches_;
  std::shared_ptr<const std::vector<SharedEntry>> sent_;
  doc::SharedBaseline sent_baseline_;
  doc::TranscriptBaseline index_;
  std::optional<doc::ContextUsage> last_usage_;
};

class TranscriptWindowStream final : public ::quarn::rpc::ValueStream {
 public:
  TranscriptWindowStream(rt::WatchReceiver<dochost::TranscriptSnapshot> rx, std::shared_ptr<const doc::SessionDoc> doc,
                         doc::TranscriptWindowRequest window)
      : rx_(std::move(rx)), doc_(std::move(doc)), window_(std::move(window)) {}

  boost::asio::awaitable<std::optional<json::Value>> next() override {
    for (;;) {
      if (sent_) {
        const bool changed = co_await rx_.changed();
        if (!changed) co_return std::nullopt;
      }
      const dochost::TranscriptSnapshot now = rx_.get_and_update();
      const doc::TranscriptWindowSelection sel = doc::select_transcript_window(window_, *now.entries);
      doc::DocMessagesDelta item;
      item.frame = sent_ ? doc::compile_transcript_frame(*sent_, sel.entries, false) : doc::reset_frame(sel.entries);
      item.context_usage = doc_->context_usage();
      const bool first = !sent_;
      sent_ = std::make_shared<std::vector<SharedEntry>>(sel.entries.begin(), sel.entries.end());
      const doc::TranscriptWindowInfo info = sel.info();
      if (!first && empty_delta(item.frame) && info == last_info_ && item.context_usage == last_usage_) continue;
      last_info_ = info;
      last_usage_ = item.context_usage;
      json::Value out = doc::doc_messages_delta_to_json(item);
      out.as_object()["window"] = doc::window_info_to_json(info);
      co_return out;
    }
  }

 private:
  rt::WatchReceiver<dochost::TranscriptSnapshot> rx_;
  std::shared_ptr<const doc::SessionDoc> doc_;
  doc::TranscriptWindowRequest window_;
  std::shared_ptr<const std::vector<SharedEntry>> sent_;
  doc::TranscriptWindowInfo last_info_;
  std::optional<doc::ContextUsage> last_usage_;
};

}  // namespace

std::unique_ptr<::quarn::rpc::ValueStream> doc_messages_stream_from(rt::WatchReceiver<dochost::TranscriptSnapshot> receiver,
                                                                    std::shared_ptr<const doc::SessionDoc> doc,
                                                                    bool part_patches, std::optional<KnownStart> known) {
  return std::make_unique<DocMessagesStream>(std::move(receiver), std::move(doc), part_patches, std::move(known));
}

std::unique_ptr<::quarn::rpc::ValueStream> transcript_window_stream(rt::WatchReceiver<dochost::TranscriptSnapshot> receiver,
                                                                    std::shared_ptr<const doc::SessionDoc> doc,
                                                                    doc::TranscriptWindowRequest window) {
  return std::make_unique<TranscriptWindowStream>(std::move(receiver), std::move(doc), std::move(window));
}

}  // namespace quarn::engine::rpc
