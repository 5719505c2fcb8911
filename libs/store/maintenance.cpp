// Keeping the file small and its log empty: the flush before sleep or
// shutdown and the VACUUM of a file that is mostly free pages.
#include <chrono>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "store/docs_store.h"
#include "store/internal/common.h"

namespace quarn::store {

namespace {

constexpr std::int64_t kVacuumMinFreeBytes = 33'554'432;

// Checkpoint, then VACUUM when a quarter of the pages and 32 MiB are free.
void vacuum_free_pages(internal::Connection& db, const std::filesystem::path& path) {
  const auto& lg = internal::log();
  internal::checkpoint_truncate(db, path, "open");
  auto skipped = [&](const internal::SqliteError& err) {
    lg->warn(quarn::log::event("docs store: VACUUM skipped", {{"err", internal::sql_error(err).detail}}));
  };
  auto page_size = db.query_int("PRAGMA page_size");
  if (!page_size) return skipped(page_size.error());
  auto page_count = db.query_int("PRAGMA page_count");
  if (!page_count) return skipped(page_count.error());
  auto freelist = db.query_int("PRAGMA freelist_count");
  if (!freelist) return skipped(freelist.error());
  const std::int64_t size = page_size->value_or(0);
  const std::int64_t pages = page_count->value_or(0);
  const std::int64_t free = freelist->value_or(0);
  if (free * 4 < pages || size * free < kVacuumMinFreeBytes) return;
  const auto start = std::chrono::steady_clock::now();
  if (auto r = db.exec("VACUUM"); !r) return skipped(r.error());
  auto after = db.query_int("PRAGMA page_count");
  if (!after) return skipped(after.error());
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  lg->info(quarn::log::event("docs store: reclaimed free pages with VACUUM",
                             {{"bytes_before", size * pages},
                              {"bytes_after", size * after->value_or(0)},
                              {"free_bytes", size * free},
                              {"elapsed_ms", static_cast<std::int64_t>(elapsed)}}));
  internal::checkpoint_truncate(db, path, "vacuum");
}

}  // namespace

bool DocsStore::flush_for_sleep() {
  std::lock_guard snap(snap_mu_);
  std::lock_guard main(main_mu_);
  internal::checkpoint_truncate(main_, path_, "sleep");
  auto st = main_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st) return false;
  auto row = st->step();
  return row && *row && st->column_int64(0) == 0;
}

void DocsStore::reclaim_free_space() {
  const auto& lg = internal::log();
  std::lock_guard lock(main_mu_);
  const std::string file = main_.filename();
  if (file.empty()) return;
  if (auto r = main_.busy_timeout(250); !r) {
    lg->warn(quarn::log::event("docs store: reclaim skipped", {{"err", r.error().text}}));
    return;
  }
  vacuum_free_pages(main_, std::filesystem::path(file));
  if (auto r = main_.busy_timeout(5000); !r) {
    lg->warn(quarn::log::event("docs store: busy timeout not restored after reclaim", {{"err", r.error().text}}));
  }
}

}  // namespace quarn::store
