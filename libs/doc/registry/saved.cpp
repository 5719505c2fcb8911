// The saved form: a whole snapshot, row deltas after it, and loading both.
#include "base/json/parse.h"
#include "base/json/writer.h"
#include "doc/internal/log.h"
#include "doc/registry/records_json.h"
#include "doc/registry/registry_doc.h"

namespace quarn::doc::registry {
namespace {

struct PersistedState {
  std::uint32_t v = 1;
  std::uint32_t resync_epoch = 0;
  std::string device_id;
  std::uint64_t server_seq = 0;
  std::uint64_t gc_floor = 0;
  HlcClock clock;
  bool local_writes = false;
  std::vector<RegistryRow> rows;
  std::vector<PendingBatch> pending;
};

struct PersistedDelta {
  std::uint32_t v = 1;
  std::uint32_t resync_epoch = 0;
  std::uint64_t server_seq = 0;
  std::uint64_t gc_floor = 0;
  HlcClock clock;
  bool local_writes = false;
  std::vector<RegistryRow> rows;
  std::vector<PendingBatch> pending;
};

}  // namespace
}  // namespace quarn::doc::registry

namespace quarn::json {

template <>
struct Codec<doc::registry::PersistedState> : Record<doc::registry::PersistedState> {
  using T = doc::registry::PersistedState;
  static constexpr std::string_view kName = "PersistedState";
  static constexpr auto kFields = fields(
      field("v", &T::v),
      field("resyncEpoch", &T::resync_epoch).or_default(),
      field("deviceId", &T::device_id),
      field("serverSeq", &T::server_seq),
      field("gcFloor", &T::gc_floor),
      field("clock", &T::clock),
      field("localWrites", &T::local_writes).or_default(),
      field("rows", &T::rows),
      field("pending", &T::pending));
};

template <>
struct Codec<doc::registry::PersistedDelta> : Record<doc::registry::PersistedDelta> {
  using T = doc::registry::PersistedDelta;
  static constexpr std::string_view kName = "PersistedDelta";
  static constexpr auto kFields = fields(
      field("v", &T::v),
      field("resyncEpoch", &T::resync_epoch),
      field("serverSeq", &T::server_seq),
      field("gcFloor", &T::gc_floor),
      field("clock", &T::clock),
      field("localWrites", &T::local_writes),
      field("rows", &T::rows),
      field("pending", &T::pending));
};

}  // namespace quarn::json

namespace quarn::doc::registry {

namespace {

constexpr std::string_view kTarget = "quarn_doc::registry";

std::vector<PendingBatch> saved_pending(const std::vector<PendingBatch>& pending) { return pending; }

}  // namespace

std::expected<std::string, DocError> RegistryDoc::to_bytes() const {
  PersistedState s;
  s.v = 1;
  s.resync_epoch = 1;
  s.device_id = device_id_;
  s.server_seq = server_seq_;
  s.gc_floor = gc_floor_;
  s.clock = clock_;
  s.local_writes = local_writes_;
  for (const auto& [kind, inner] : rows_)
    for (const auto& [id, row] : inner) s.rows.push_back(row);
  s.pending = saved_pending(pending_);
  return json::to_string(s);
}

std::expected<std::optional<std::string>, DocError> RegistryDoc::delta_bytes() const {
  if (!changed_) return std::optional<std::string>();
  PersistedDelta d;
  d.v = 1;
  d.resync_epoch = 1;
  d.server_seq = server_seq_;
  d.gc_floor = gc_floor_;
  d.clock = clock_;
  d.local_writes = local_writes_;
  for (const auto& [kind, id] : *changed_)
    if (const RegistryRow* row = stored_row(kind, id)) d.rows.push_back(*row);
  d.pending = saved_pending(pending_);
  return std::optional<std::string>(json::to_string(d));
}

void RegistryDoc::mark_saved() { changed_.emplace(); }

std::expected<Loaded, DocError> RegistryDoc::from_saved(std::string_view snapshot,
                                                        const std::vector<std::string>& in_sequence,
                                                        const std::vector<std::string>& leftovers,
                                                        std::string device_id, const base::Clock& wall) {
  auto state = json::from_str<PersistedState>(snapshot);
  if (!state) return std::unexpected(DocError::json(state.error().text()));
  if (state->v != 1) return std::unexpected(DocError::schema("unknown registry snapshot version " + std::to_string(state->v)));

  Loaded out{RegistryDoc(std::move(device_id), wall), true};
  RegistryDoc& doc = out.doc;
  doc.server_seq_ = state->resync_epoch != 0 ? state->server_seq : 0;
  doc.gc_floor_ = state->gc_floor;
  doc.clock_ = state->clock;
  doc.local_writes_ = state->local_writes;
  doc.pending_ = std::move(state->pending);
  for (auto& row : state->rows) {
    auto& inner = doc.rows_[row.kind];
    std::string id = row.id;
    inner.insert_or_assign(std::move(id), std::move(row));
  }

  // Replay the in-sequence deltas; a damaged one stops the replay.
  std::vector<const std::string*> skipped;
  for (std::size_t i = 0; i < in_sequence.size(); ++i) {
    auto delta = json::from_str<PersistedDelta>(in_sequence[i]);
    if (!delta || delta->v != 1) {
      internal::warn_on(kTarget, "registry delta did not decode; loading up to the one before it",
                        {{"at", i}, {"deltas", in_sequence.size()}});
      for (std::size_t j = i + 1; j < in_sequence.size(); ++j) skipped.push_back(&in_sequence[j]);
      skipped.push_back(&in_sequence[i]);
      break;
    }
    doc.server_seq_ = delta->resync_epoch != 0 ? delta->server_seq : 0;
    doc.gc_floor_ = delta->gc_floor;
    doc.clock_ = delta->clock;
    doc.local_writes_ = delta->local_writes;
    doc.pending_ = std::move(delta->pending);
    for (auto& row : delta->rows) doc.put_row(std::move(row));
    doc.cache_.invalidate_all();
  }
  for (const auto& l : leftovers) skipped.push_back(&l);

  // Salvage the queued writes of every delta that was not replayed.
  if (!skipped.empty()) {
    out.complete = false;
    std::set<std::string, std::less<>> ids;
    for (const auto& b : doc.pending_) ids.insert(b.batch);
    for (const std::string* bytes : skipped) {
      auto delta = json::from_str<PersistedDelta>(*bytes);
      if (!delta) continue;
      for (auto& b : delta->pending) {
        if (!ids.insert(b.batch).second) continue;
        doc.pending_.push_back(std::move(b));
      }
    }
  }

  std::size_t before = 0;
  for (const auto& b : doc.pending_) before += b.ops.size();
  if (doc.compact_pending() > 0) {
    std::size_t after = 0;
    for (const auto& b : doc.pending_) after += b.ops.size();
    internal::info_on(kTarget, "registry: compacted queued writes on load",
                      {{"before", before}, {"after", after}, {"batches", doc.pending_.size()}});
  }
  doc.changed_.emplace();
  return out;
}

}  // namespace quarn::doc::registry
