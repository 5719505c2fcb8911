// Helpers shared by the store's translation units (not for outside use).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "store/internal/sqlite.h"
#include "store/store_error.h"

namespace spdlog {
class logger;
}

namespace quarn::store::internal {

// The store's logger ("quarn::store").
const std::shared_ptr<spdlog::logger>& log();

// Milliseconds since the Unix epoch by the system clock; 0 before the epoch.
std::int64_t now_ms();

// An SQLite error on its way out of the store: noted for corruption first.
StoreError sql_error(const SqliteError& err);

// Brings the schema up to `target` (the current version by default).
[[nodiscard]] StoreResult<void> migrate(Connection& db, int target = 13);

// Checkpoints and truncates the log of `db` and logs the outcome; never fails.
void checkpoint_truncate(Connection& db, const std::filesystem::path& path, std::string_view reason);

// "<path>-wal", the log SQLite keeps beside the database.
std::filesystem::path wal_path(const std::filesystem::path& db);

// Runs `op` on a fresh statement from the cache, mapping errors.
#define QUARN_SQL(lhs, expr) QUARN_ASSIGN_OR_RETURN(lhs, expr, ::quarn::store::internal::sql_error)
#define QUARN_SQL_TRY(expr) QUARN_TRY(expr, ::quarn::store::internal::sql_error)

}  // namespace quarn::store::internal
