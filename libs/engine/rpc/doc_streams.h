// The transcript streams of "WatchDocMessages": the whole transcript (or
// what the client reported holding) first, then deltas against what was sent,
// each item carrying the chat's context usage and, when the replay baseline
// changed, the merged baseline; or a window of the transcript with its header.
//
//   co_return doc_messages_stream_from(handle->watch_messages(), doc, part_patches, std::nullopt);
//
// Items come only when pulled; an unchanged transcript sends nothing.
#pragma once

#include <memory>
#include <optional>

#include "doc/frame_producer.h"
#include "doc/session_doc.h"
#include "doc/transcript_delta.h"
#include "engine/dochost/chat_handle.h"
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

}  // namespace quarn::engine::rpc
