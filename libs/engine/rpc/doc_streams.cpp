#include "engine/rpc/doc_streams.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "doc/meta.h"
#include "engine/dochost/transcript_openings.h"
#include "rt/task.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

class FirstFrameThenLive final : public ::quarn::rpc::ValueStream {
 public:
  FirstFrameThenLive(json::Value first, std::unique_ptr<::quarn::rpc::ValueStream> live)
      : first_(std::move(first)), live_(std::move(live)) {}
  boost::asio::awaitable<std::optional<json::Value>> next() override {
    if (first_) co_return std::exchange(first_, std::nullopt);
    co_return co_await live_->next();
  }

 private:
  std::optional<json::Value> first_;
  std::unique_ptr<::quarn::rpc::ValueStream> live_;
};

class LazyLiveStream final : public ::quarn::rpc::ValueStream {
 public:
  explicit LazyLiveStream(LiveOpening open) : open_(std::move(open)) {}
  boost::asio::awaitable<std::optional<json::Value>> next() override {
    if (!live_ && open_) {
      LiveOpening open = std::exchange(open_, nullptr);
      auto opening = open();
      auto opened = co_await std::move(opening);
      if (!opened) {
        static const auto lg = log::logger("quarn_engine::rpc::doc_streams");
        lg->warn(log::event("transcript opening failed", {{"error", opened.error()}}));
        co_return std::nullopt;
      }
      live_ = std::move(*opened);
    }
    if (!live_) co_return std::nullopt;
    co_return co_await live_->next();
  }

 private:
  LiveOpening open_;
  std::unique_ptr<::quarn::rpc::ValueStream> live_;
};

// The blocking jobs and the later opening are made in plain functions: g++ 12
// miscompiles lambdas inside a coroutine that capture its parameters.
std::function<dochost::DocHost::OpenResult()> open_job(std::shared_ptr<const dochost::DocHost> host, std::string chat_id) {
  return [host = std::move(host), chat_id = std::move(chat_id)] { return host->open(chat_id); };
}

std::function<std::expected<dochost::TailOpening, core::EngineError>()> tail_job(
    std::shared_ptr<const dochost::DocHost> host, std::string chat_id) {
  return [host = std::move(host), chat_id = std::move(chat_id)] { return dochost::open_tail_doc_messages(*host, chat_id); };
}

std::function<std::expected<dochost::KnownOpening, core::EngineError>()> known_job(
    std::shared_ptr<const dochost::DocHost> host, std::string chat_id, doc::KnownEntries known) {
  return [host = std::move(host), chat_id = std::move(chat_id), known = std::move(known)] {
    return dochost::open_known_doc_messages(*host, chat_id, known);
  };
}

boost::asio::awaitable<std::expected<std::unique_ptr<::quarn::rpc::ValueStream>, std::string>> open_live(
    std::shared_ptr<const dochost::DocHost> host, std::string chat_id, bool part_patches);

LiveOpening later_opening(std::shared_ptr<const dochost::DocHost> host, std::string chat_id, bool part_patches) {
  return [host = std::move(host), chat_id = std::move(chat_id), part_patches] {
    return open_live(host, chat_id, part_patches);
  };
}

// Opens the chat on the blocking pool and subscribes to its transcript.
boost::asio::awaitable<std::expected<std::unique_ptr<::quarn::rpc::ValueStream>, std::string>> open_live(
    std::shared_ptr<const dochost::DocHost> host, std::string chat_id, bool part_patches) {
  auto opening = rt::spawn_blocking(open_job(host, chat_id));
  auto handle = co_await std::move(opening);
  if (!handle) co_return std::unexpected(handle.error().message());
  auto rx = (*handle)->watch_messages();
  std::shared_ptr<const doc::SessionDoc> d = (*handle)->doc();
  co_return doc_messages_stream_from(std::move(rx), std::move(d), part_patches, std::nullopt);
}

}  // namespace

std::unique_ptr<::quarn::rpc::ValueStream> first_frame_then(json::Value first,
                                                            std::unique_ptr<::quarn::rpc::ValueStream> live) {
  return std::make_unique<FirstFrameThenLive>(std::move(first), std::move(live));
}

std::unique_ptr<::quarn::rpc::ValueStream> lazy_live(LiveOpening open) {
  return std::make_unique<LazyLiveStream>(std::move(open));
}

Async open_live_stream(std::shared_ptr<const dochost::DocHost> host, std::string chat_id, bool part_patches) {
  auto opening = open_live(std::move(host), std::move(chat_id), part_patches);
  auto live = co_await std::move(opening);
  if (!live) co_return std::unexpected(::quarn::rpc::RpcError::plain(std::move(live.error())));
  co_return ::quarn::rpc::RpcReply::stream(std::move(*live));
}

Async open_with_opening_tail(std::shared_ptr<const dochost::DocHost> host, std::string chat_id, bool part_patches) {
  auto opening = rt::spawn_blocking(tail_job(host, chat_id));
  auto tail = co_await std::move(opening);
  if (!tail) co_return std::unexpected(::quarn::rpc::RpcError::plain(tail.error().message()));
  LiveOpening rest = later_opening(std::move(host), std::move(chat_id), part_patches);
  co_return ::quarn::rpc::RpcReply::stream(first_frame_then(std::move(tail->frame), lazy_live(std::move(rest))));
}

Async open_with_known(std::shared_ptr<const dochost::DocHost> host, std::string chat_id, doc::KnownEntries known,
                      bool part_patches) {
  auto opening = rt::spawn_blocking(known_job(std::move(host), std::move(chat_id), std::move(known)));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(::quarn::rpc::RpcError::plain(opened.error().message()));
  auto live = doc_messages_stream_from(std::move(opened->receiver), opened->doc, part_patches,
                                       KnownStart{std::move(opened->snapshot), std::move(opened->index)});
  co_return ::quarn::rpc::RpcReply::stream(first_frame_then(std::move(opened->frame), std::move(live)));
}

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
