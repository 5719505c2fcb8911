#include "doc/tail_snapshot.h"

#include <chrono>

#include "base/json/writer.h"
#include "doc/session_doc.h"

namespace quarn::doc {

namespace {

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> encode_transcript_tail(std::shared_ptr<const SessionDoc> doc) {
  return encode_transcript_tail(std::move(doc), wall_clock_ms);
}

std::optional<std::string> encode_transcript_tail(std::shared_ptr<const SessionDoc> doc,
                                                  const std::function<std::int64_t()>& now_ms) {
  // Holds the document for this run only, on every path.
  std::shared_ptr<const SessionDoc> held = std::move(doc);
  if (!held) return std::nullopt;
  auto tail = held->materialize_tail(now_ms(), kTailSnapshotMessages);
  held.reset();
  if (!tail) return std::nullopt;
  try {
    std::string out;
    out.reserve(128);
    json::write_to(out, tail_to_json(*tail));
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quarn::doc
