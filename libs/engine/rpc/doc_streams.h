// The transcript streams of "WatchDocMessages": the whole transcript (or
// what the client reported holding) first, then deltas against what was sent,
// each item carrying the chat's context usage and, when the replay baseline
// changed, the merged baseline; or a window of the transcript with its header.
//
//   co_return doc_messages_stream_from(handle->watch_messages(), doc, part_patches, std::nullopt);
//
// Items come only when pulled; an unchanged transcript sends nothing.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <optional>

#include "doc/frame_producer.h"
#include "doc/session_doc.h"
#include "doc/transcript_delta.h"
#include "engine/dochost/chat_handle.h"
#include "engine/dochost/doc_host.h"
#include "engine/rpc/engine_rpc.h"
#include "rpc/service.h"
#include "rt/watch.h"

namespace quarn::engine::rpc {

// Where a stream opened from a client's `known` list starts.
struct KnownStart {
  dochost::TranscriptSnapshot snapshot;  // what the client now holds
  doc::TranscriptBaseline index;         // the index it was given
};

[[nodiscard]] std::unique_ptr<::quarn::rpc::ValueStream> doc_messages_stream_from(
    rt::WatchReceiver<dochost::TranscriptSnapshot> receiver, std::shared_ptr<const doc::SessionDoc> doc,
    bool part_patches, std::optional<KnownStart> known);

[[nodiscard]] std::unique_ptr<::quarn::rpc::ValueStream> transcript_window_stream(
    rt::WatchReceiver<dochost::TranscriptSnapshot> receiver, std::shared_ptr<const doc::SessionDoc> doc,
    doc::TranscriptWindowRequest window);

// A ready first frame, then every item of the live stream.
[[nodiscard]] std::unique_ptr<::quarn::rpc::ValueStream> first_frame_then(
    json::Value first, std::unique_ptr<::quarn::rpc::ValueStream> live);

// The live stream, opened when first pulled. A failed opening logs
// "transcript opening failed" and ends the stream without a further frame.
using LiveOpening = std::function<
    boost::asio::awaitable<std::expected<std::unique_ptr<::quarn::rpc::ValueStream>, std::string>>()>;
[[nodiscard]] std::unique_ptr<::quarn::rpc::ValueStream> lazy_live(LiveOpening open);

// "WatchDocMessages" openers; the opening runs on the blocking pool. A chat
// that can't be opened fails the request with the error's text.
Async open_live_stream(std::shared_ptr<const dochost::DocHost> host, std::string chat_id, bool part_patches);
// The opening and tail of the transcript first ("historyPending": true),
// the whole transcript opened when the client pulls again.
Async open_with_opening_tail(std::shared_ptr<const dochost::DocHost> host, std::string chat_id, bool part_patches);

// From what the client reports holding (entry ids and sums): the frame that
// brings it to the transcript now, then deltas.
Async open_with_known(std::shared_ptr<const dochost::DocHost> host, std::string chat_id, doc::KnownEntries known,
                      bool part_patches);

}  // namespace quarn::engine::rpc
