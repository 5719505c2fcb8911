// The two blocking openings of a chat's transcript stream: from the tail of
// the transcript (the rest of the history follows on the stream), and from
// what a client reports holding (its `known` list of entry ids and sums).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "base/json/value.h"
#include "doc/transcript_delta.h"
#include "engine/core/engine_error.h"
#include "engine/dochost/chat_handle.h"
#include "engine/dochost/doc_host.h"
#include "rt/watch.h"

namespace quarn::engine::dochost {

// Parts' worth of the newest entries the tail opening reads.
inline constexpr std::size_t kOpeningTailBudget = 128;

struct TailOpening {
  json::Value frame;
  std::shared_ptr<ChatDocHandle> handle;
};

struct KnownOpening {
  json::Value frame;
  rt::WatchReceiver<TranscriptSnapshot> receiver;
  std::shared_ptr<doc::SessionDoc> doc;
  TranscriptSnapshot snapshot;
  doc::TranscriptBaseline index;
};

// Blocking: run them on the blocking pool.
std::expected<TailOpening, core::EngineError> open_tail_doc_messages(const DocHost& host, std::string_view chat_id);
std::expected<KnownOpening, core::EngineError> open_known_doc_messages(const DocHost& host, std::string_view chat_id,
                                                                       const doc::KnownEntries& known);

}  // namespace quarn::engine::dochost
