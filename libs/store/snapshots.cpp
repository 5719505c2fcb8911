// Snapshots and the deltas appended after them: saving, appending against
// the base in force, loading with a merge that stops at the first delta it
// cannot take, and parking what follows that delta.
#include <map>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "crdt/document.h"
#include "crdt/encoding/blob_meta.h"
#include "store/docs_store.h"
#include "store/internal/common.h"

namespace quarn::store {

using internal::Connection;
using internal::Transaction;

namespace {

enum SaveMode { kPlain = 0, kWithCursor = 1, kVerified = 2 };

struct StoredDelta {
  std::int64_t ordinal = 0;
  Bytes bytes;
  std::uint64_t cursor = 0;
  std::int64_t base_saved_at = 0;
  std::int64_t seq = 0;
};

struct MergeOutcome {
  std::optional<Bytes> bytes;
  std::optional<crdt::VersionVector> version;
  std::size_t applied = 0;
  // Index (in ordinal order) and kind of the delta that stopped the merge.
  std::optional<std::pair<std::size_t, DeltaStop>> stop;
};

MergeOutcome merge_deltas(std::string_view doc, const Bytes& base, const std::vector<StoredDelta>& deltas) {
  const auto& lg = internal::log();
  MergeOutcome out;
  auto document = crdt::Document::create();
  if (auto r = document->import(base); !r) {
    lg->warn(quarn::log::event("snapshot base did not decode for its deltas; loading it alone",
                               {{"doc", doc}, {"error", r.error().message()}}));
    return out;
  }
  std::map<std::int64_t, std::int64_t> expected;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const StoredDelta& d = deltas[i];
    auto [slot, _] = expected.try_emplace(d.base_saved_at, 1);
    if (d.seq != slot->second) {
      out.stop.emplace(i, DeltaStop::Gap);
      break;
    }
    auto r = document->import(d.bytes);
    if (!r) {
      lg->warn(quarn::log::event("a snapshot delta did not decode", {{"doc", doc}, {"error", r.error().message()}}));
      out.stop.emplace(i, DeltaStop::Undecodable);
      break;
    }
    if (r->has_pending()) {
      out.stop.emplace(i, DeltaStop::Pending);
      break;
    }
    ++out.applied;
    ++slot->second;
  }
  if (out.stop) {
    lg->warn(quarn::log::event("snapshot deltas stop early; loading the clean run",
                               {{"doc", doc},
                                {"applied", out.applied},
                                {"at", out.stop->first},
                                {"kind", delta_stop_name(out.stop->second)},
                                {"deltas", deltas.size()}}));
    if (out.applied == 0) return out;
    // The stopping import may have left pending changes behind: start over
    // with only the clean run.
    document = crdt::Document::create();
    if (!document->import(base)) return out;
    for (std::size_t i = 0; i < out.applied; ++i) {
      if (!document->import(deltas[i].bytes)) return out;
    }
  }
  auto exported = document->export_snapshot();
  if (!exported) {
    lg->warn(quarn::log::event("merged snapshot did not export; loading the base",
                               {{"doc", doc}, {"error", exported.error().message()}}));
    return out;
  }
  out.bytes = std::move(*exported);
  out.version = document->version_vector();
  return out;
}

}  // namespace

StoreResult<bool> DocsStore::has_snapshot(std::string_view doc) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT 1 FROM snapshots WHERE doc_id = ?1"));
  st.bind(1, doc);
  QUARN_SQL(const bool row, st.step());
  return row;
}

StoreResult<std::uint64_t> DocsStore::save_with(std::string_view doc, std::span<const std::uint8_t> bytes, int mode,
                                                std::uint64_t cursor, std::uint32_t epoch) {
  std::lock_guard lock(snap_mu_);
  const std::int64_t saved_at = internal::now_ms();
  {
    QUARN_SQL(auto tx, Transaction::begin(snap_));
    const char* sql =
        mode == kPlain ? "INSERT INTO snapshots (doc_id, bytes, saved_at) VALUES (?1, ?2, ?3) ON CONFLICT(doc_id) "
                         "DO UPDATE SET bytes=excluded.bytes, saved_at=excluded.saved_at"
        : mode == kWithCursor
            ? "INSERT INTO snapshots (doc_id, bytes, saved_at, cursor, epoch) VALUES (?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(doc_id) DO UPDATE SET bytes=excluded.bytes, saved_at=excluded.saved_at, "
              "cursor=excluded.cursor, epoch=excluded.epoch, cursor_verified=0"
            : "INSERT INTO snapshots (doc_id, bytes, saved_at, cursor, epoch, cursor_verified) "
              "VALUES (?1, ?2, ?3, ?4, ?5, 1) ON CONFLICT(doc_id) DO UPDATE SET bytes=excluded.bytes, "
              "saved_at=excluded.saved_at, cursor=excluded.cursor, epoch=excluded.epoch, cursor_verified=1";
    {
      QUARN_SQL(auto st, snap_.cached(sql));
      st.bind(1, doc);
      st.bind_blob(2, bytes);
      st.bind(3, saved_at);
      if (mode != kPlain) {
        st.bind(4, static_cast<std::int64_t>(cursor));
        st.bind(5, static_cast<std::int64_t>(epoch));
      }
      QUARN_SQL_TRY(st.run());
    }
    for (const char* del : {"DELETE FROM snapshot_deltas WHERE doc_id = ?1", "DELETE FROM row_deltas WHERE doc_id = ?1"}) {
      QUARN_SQL(auto st, snap_.cached(del));
      st.bind(1, doc);
      QUARN_SQL_TRY(st.run());
    }
    QUARN_TRY(clear_outbox_initialized_if_failed(snap_, doc));
    QUARN_SQL_TRY(tx.commit());
  }
  std::lock_guard tokens(tokens_mu_);
  {
    std::lock_guard loaded(loaded_mu_);
    if (auto it = loaded_bases_.find(doc); it != loaded_bases_.end()) loaded_bases_.erase(it);
  }
  const std::uint64_t token = token_counter_.fetch_add(1, std::memory_order_relaxed);
  base_tokens_.insert_or_assign(std::string(doc), std::pair{token, saved_at});
  return token;
}

StoreResult<std::uint64_t> DocsStore::save_snapshot(std::string_view doc, std::span<const std::uint8_t> bytes) {
  return save_with(doc, bytes, kPlain, 0, 0);
}

StoreResult<std::uint64_t> DocsStore::save_snapshot_base(std::string_view doc, std::span<const std::uint8_t> bytes) {
  return save_with(doc, bytes, kPlain, 0, 0);
}

StoreResult<void> DocsStore::save_snapshot_with_cursor(std::string_view doc, std::span<const std::uint8_t> bytes,
                                                       std::uint64_t cursor, std::uint32_t epoch) {
  QUARN_TRY(save_with(doc, bytes, kWithCursor, cursor, epoch));
  return {};
}

StoreResult<std::uint64_t> DocsStore::save_base_snapshot(std::string_view doc, std::span<const std::uint8_t> bytes,
                                                        std::uint64_t cursor, std::uint32_t epoch) {
  return save_with(doc, bytes, kVerified, cursor, epoch);
}

StoreResult<bool> DocsStore::append_snapshot_delta(std::string_view doc, std::uint64_t token,
                                                   std::span<const std::uint8_t> bytes, std::uint64_t cursor) {
  if (deltas_stopped_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(snap_mu_);
  std::int64_t base_saved_at = 0;
  {
    std::lock_guard tokens(tokens_mu_);
    auto it = base_tokens_.find(doc);
    if (it == base_tokens_.end() || it->second.first != token) return false;
    base_saved_at = it->second.second;
  }
  QUARN_SQL(auto tx, Transaction::begin(snap_, Transaction::Mode::kImmediate));
  {
    QUARN_SQL(auto st, snap_.cached("SELECT EXISTS(SELECT 1 FROM snapshots WHERE doc_id = ?1)"));
    st.bind(1, doc);
    QUARN_SQL(const bool row, st.step());
    if (!row || st.column_int64(0) == 0) return false;
  }
  {
    QUARN_SQL(auto st, snap_.cached("INSERT INTO snapshot_deltas (doc_id, bytes, cursor, base_saved_at, seq) "
                                    "VALUES (?1, ?2, ?3, ?4, (SELECT COALESCE(MAX(seq), 0) + 1 FROM snapshot_deltas "
                                    "WHERE doc_id = ?1 AND base_saved_at = ?4))"));
    st.bind(1, doc);
    st.bind_blob(2, bytes);
    st.bind(3, static_cast<std::int64_t>(cursor));
    st.bind(4, base_saved_at);
    QUARN_SQL_TRY(st.run());
  }
  QUARN_TRY(clear_outbox_initialized_if_failed(snap_, doc));
  QUARN_SQL_TRY(tx.commit());
  return true;
}

StoreResult<bool> DocsStore::append_row_delta(std::string_view doc, std::uint64_t token,
                                              std::span<const std::uint8_t> bytes) {
  if (deltas_stopped_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(snap_mu_);
  std::int64_t base_saved_at = 0;
  {
    std::lock_guard tokens(tokens_mu_);
    auto it = base_tokens_.find(doc);
    if (it == base_tokens_.end() || it->second.first != token) return false;
    base_saved_at = it->second.second;
  }
  QUARN_SQL(auto tx, Transaction::begin(snap_, Transaction::Mode::kImmediate));
  {
    QUARN_SQL(auto st, snap_.cached("SELECT saved_at FROM snapshots WHERE doc_id = ?1"));
    st.bind(1, doc);
    QUARN_SQL(const bool row, st.step());
    if (!row || st.column_int64(0) != base_saved_at) return false;
  }
  {
    QUARN_SQL(auto st, snap_.cached("INSERT INTO row_deltas (doc_id, bytes, base_saved_at, seq) VALUES (?1, ?2, ?3, "
                                    "(SELECT COALESCE(MAX(seq), 0) + 1 FROM row_deltas WHERE doc_id = ?1 AND "
                                    "base_saved_at = ?3))"));
    st.bind(1, doc);
    st.bind_blob(2, bytes);
    st.bind(3, base_saved_at);
    QUARN_SQL_TRY(st.run());
  }
  QUARN_SQL_TRY(tx.commit());
  return true;
}

void DocsStore::register_loaded_base(std::string_view doc, std::int64_t saved_at, LoadedBase base) {
  std::lock_guard tokens(tokens_mu_);
  if (base_tokens_.find(doc) != base_tokens_.end()) return;  // a load never replaces a token
  base.token = token_counter_.fetch_add(1, std::memory_order_relaxed);
  base_tokens_.emplace(std::string(doc), std::pair{base.token, saved_at});
  std::lock_guard loaded(loaded_mu_);
  loaded_bases_.insert_or_assign(std::string(doc), std::move(base));
}

std::optional<LoadedBase> DocsStore::adopt_loaded_base(std::string_view doc) {
  std::lock_guard tokens(tokens_mu_);
  std::lock_guard loaded(loaded_mu_);
  auto it = loaded_bases_.find(doc);
  if (it == loaded_bases_.end()) return std::nullopt;
  LoadedBase base = std::move(it->second);
  loaded_bases_.erase(it);
  auto tok = base_tokens_.find(doc);
  if (tok == base_tokens_.end() || tok->second.first != base.token) return std::nullopt;
  return base;
}

StoreResult<void> DocsStore::park_deltas(std::string_view doc, const std::vector<std::int64_t>& ordinals,
                                         const std::vector<const Bytes*>& bytes, DeltaStop kind) {
  const std::string parked = std::string(doc) + "#parked";
  {
    std::lock_guard lock(snap_mu_);
    QUARN_SQL(auto tx, Transaction::begin(snap_));
    QUARN_SQL(auto keep, snap_.cached("INSERT INTO chat_inbox (doc_id, bytes) VALUES (?1, ?2)"));
    QUARN_SQL(auto drop, snap_.cached("DELETE FROM snapshot_deltas WHERE ordinal = ?1"));
    for (std::size_t i = 0; i < ordinals.size(); ++i) {
      // Every delta is kept, the undecodable one too: a later version of the
      // engine may read what this one cannot.
      keep.bind(1, parked);
      keep.bind_blob(2, *bytes[i]);
      QUARN_SQL_TRY(keep.run());
      keep.reset();
      drop.bind(1, ordinals[i]);
      QUARN_SQL_TRY(drop.run());
      drop.reset();
    }
    QUARN_SQL_TRY(tx.commit());
  }
  internal::log()->warn(quarn::log::event("snapshot deltas after a gap moved to the parked inbox",
                                          {{"doc", doc}, {"rows", ordinals.size()}, {"kind", delta_stop_name(kind)}}));
  return {};
}

StoreResult<std::optional<LoadedSnapshot>> DocsStore::load_snapshot_with_cursor(std::string_view doc) {
  using Out = std::optional<LoadedSnapshot>;
  LoadedSnapshot snap;
  std::int64_t saved_at = 0;
  std::vector<StoredDelta> deltas;
  {
    std::lock_guard lock(snap_mu_);
    QUARN_SQL(auto tx, Transaction::begin(snap_));
    {
      QUARN_SQL(auto st, snap_.cached("SELECT bytes, cursor, epoch, saved_at FROM snapshots WHERE doc_id = ?1"));
      st.bind(1, doc);
      QUARN_SQL(const bool row, st.step());
      if (!row) return Out();
      snap.bytes = st.column_blob(0);
      snap.cursor = static_cast<std::uint64_t>(st.column_int64(1));
      snap.epoch = static_cast<std::uint32_t>(st.column_int64(2));
      saved_at = st.column_int64(3);
    }
    {
      QUARN_SQL(auto st, snap_.cached("SELECT ordinal, bytes, cursor, base_saved_at, seq FROM snapshot_deltas "
                                      "WHERE doc_id = ?1 ORDER BY ordinal"));
      st.bind(1, doc);
      for (;;) {
        QUARN_SQL(const bool row, st.step());
        if (!row) break;
        deltas.push_back(StoredDelta{st.column_int64(0), st.column_blob(1),
                                     static_cast<std::uint64_t>(st.column_int64(2)), st.column_int64(3),
                                     st.column_int64(4)});
      }
    }
    QUARN_SQL_TRY(tx.commit());
  }

  if (deltas.empty()) {
    if (auto meta = crdt::encoding::read_blob_meta(snap.bytes)) {
      register_loaded_base(doc, saved_at,
                           LoadedBase{std::move(meta->end), 0, 0, 0, snap.bytes.size(), snap.epoch});
    }
    return Out(std::move(snap));
  }

  merge_counter_.fetch_add(1, std::memory_order_relaxed);
  MergeOutcome merged = merge_deltas(doc, snap.bytes, deltas);
  if (!merged.stop && merged.version) {
    bool same_base = true;
    std::uint64_t delta_bytes = 0;
    for (const auto& d : deltas) {
      same_base = same_base && d.base_saved_at == saved_at;
      delta_bytes += d.bytes.size();
    }
    if (same_base) {
      register_loaded_base(doc, saved_at,
                           LoadedBase{*merged.version, 0, deltas.size(), delta_bytes, snap.bytes.size(), snap.epoch});
    }
  }
  if (merged.stop) {
    std::vector<std::int64_t> ordinals;
    std::vector<const Bytes*> parked;
    for (std::size_t i = merged.stop->first; i < deltas.size(); ++i) {
      ordinals.push_back(deltas[i].ordinal);
      parked.push_back(&deltas[i].bytes);
    }
    QUARN_TRY(park_deltas(doc, ordinals, parked, merged.stop->second));
  }
  if (merged.bytes) {
    if (merged.applied > 0 && deltas[merged.applied - 1].base_saved_at == saved_at)
      snap.cursor = deltas[merged.applied - 1].cursor;
    snap.bytes = std::move(*merged.bytes);
  }
  return Out(std::move(snap));
}

StoreResult<std::optional<Bytes>> DocsStore::load_snapshot(std::string_view doc) {
  QUARN_ASSIGN_OR_RETURN(auto loaded, load_snapshot_with_cursor(doc));
  if (!loaded) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(loaded->bytes));
}

StoreResult<std::optional<RowDeltas>> DocsStore::load_row_deltas(std::string_view doc) {
  using Out = std::optional<RowDeltas>;
  RowDeltas out;
  std::lock_guard lock(snap_mu_);
  QUARN_SQL(auto tx, Transaction::begin(snap_));
  std::int64_t saved_at = 0;
  {
    QUARN_SQL(auto st, snap_.cached("SELECT bytes, saved_at FROM snapshots WHERE doc_id = ?1"));
    st.bind(1, doc);
    QUARN_SQL(const bool row, st.step());
    if (!row) return Out();
    out.snapshot = st.column_blob(0);
    saved_at = st.column_int64(1);
  }
  {
    QUARN_SQL(auto st, snap_.cached("SELECT seq, bytes FROM row_deltas WHERE doc_id = ?1 AND base_saved_at = ?2 "
                                    "ORDER BY ordinal"));
    st.bind(1, doc);
    st.bind(2, saved_at);
    for (;;) {
      QUARN_SQL(const bool row, st.step());
      if (!row) break;
      const std::int64_t seq = st.column_int64(0);
      if (out.stray.empty() && seq == static_cast<std::int64_t>(out.clean.size()) + 1) {
        out.clean.push_back(st.column_blob(1));
      } else {
        out.stray.push_back(st.column_blob(1));
      }
    }
  }
  QUARN_SQL_TRY(tx.commit());
  return Out(std::move(out));
}

StoreResult<std::pair<std::uint64_t, std::uint64_t>> DocsStore::snapshot_delta_stats(std::string_view doc) {
  std::lock_guard lock(snap_mu_);
  QUARN_SQL(auto st, snap_.cached("SELECT count(*), COALESCE(sum(length(bytes)), 0) FROM snapshot_deltas "
                                  "WHERE doc_id = ?1"));
  st.bind(1, doc);
  QUARN_SQL(const bool row, st.step());
  if (!row) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  return std::pair{static_cast<std::uint64_t>(st.column_int64(0)), static_cast<std::uint64_t>(st.column_int64(1))};
}

StoreResult<std::uint32_t> DocsStore::snapshot_epoch(std::string_view doc) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT COALESCE(epoch, 0) FROM snapshots WHERE doc_id = ?1"));
  st.bind(1, doc);
  QUARN_SQL(const bool row, st.step());
  return row ? static_cast<std::uint32_t>(st.column_int64(0)) : 0u;
}

StoreResult<std::uint64_t> DocsStore::snapshot_cursor(std::string_view doc) {
  {
    std::unique_lock lock(main_mu_);
    bool has_deltas = false;
    {
      QUARN_SQL(auto st, main_.cached("SELECT EXISTS(SELECT 1 FROM snapshot_deltas WHERE doc_id = ?1)"));
      st.bind(1, doc);
      QUARN_SQL(const bool row, st.step());
      has_deltas = row && st.column_int64(0) != 0;
    }
    if (!has_deltas) {
      QUARN_SQL(auto st, main_.cached("SELECT COALESCE(cursor, 0) FROM snapshots WHERE doc_id = ?1"));
      st.bind(1, doc);
      QUARN_SQL(const bool row, st.step());
      return row ? static_cast<std::uint64_t>(st.column_int64(0)) : 0u;
    }
  }
  QUARN_ASSIGN_OR_RETURN(auto loaded, load_snapshot_with_cursor(doc));
  return loaded ? loaded->cursor : 0u;
}

StoreResult<bool> DocsStore::snapshot_cursor_verified(std::string_view doc) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT cursor_verified FROM snapshots WHERE doc_id = ?1"));
  st.bind(1, doc);
  QUARN_SQL(const bool row, st.step());
  return row && st.column_int64(0) != 0;
}

}  // namespace quarn::store
