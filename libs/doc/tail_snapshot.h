// The tail snapshot job: the end of one chat's transcript as one JSON text
// (the last 64 whole messages, the chat id, the total count and the time).
//
//   if (auto bytes = encode_transcript_tail(doc)) store(*bytes);
//
// Runs as blocking work (it reads and joins the whole transcript); takes no
// lock of its own. The document reference is released before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn::doc {

class SessionDoc;

// Whole messages kept in the snapshot.
inline constexpr std::size_t kTailSnapshotMessages = 64;

// Compact JSON {"chatId","schemaVersion","messages","totalMessages","updatedAt"}
// taken now (UTC wall clock); absent when the document read or the encoding
// fails (nothing is logged).
std::optional<std::string> encode_transcript_tail(std::shared_ptr<const SessionDoc> doc);

// The same with the time given by `now_ms` (milliseconds since the Unix epoch).
std::optional<std::string> encode_transcript_tail(std::shared_ptr<const SessionDoc> doc,
                                                  const std::function<std::int64_t()>& now_ms);

}  // namespace quarn::doc
