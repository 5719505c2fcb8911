// Damage check, quarantine and salvage of the documents database.
//
// DocsStore::open checks an existing file (`damage`); a damaged one is moved
// aside as "docs-corrupt-<ms>.sqlite3" (`quarantine`, which keeps the three
// newest copies), a fresh database is built under the old name and every
// row still readable is copied into it (`salvage`, two passes per table:
// from the front, then from the back). What is not copied comes back from the
// chats' rooms through the normal sync.
//
// While the engine runs, the first SQLite error that reports corruption sets
// the process-wide flag (`note_corruption`); the engine's watcher then writes
// the check marker (`request_check`) so the next open runs the full check.
//
// Functions run on the caller's thread; the flag is safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quarn::store {

namespace internal {
class Connection;
struct SqliteError;
}  // namespace internal

struct SalvageReport {
  // Rows an insert into the fresh database actually added.
  std::uint64_t salvaged_rows = 0;
  // Tables not read to the end, in order; or "(unreadable)" / "(schema)".
  std::vector<std::string> damaged_tables;
  friend bool operator==(const SalvageReport&, const SalvageReport&) = default;
};

namespace recovery {

// The database path with ".check" appended.
[[nodiscard]] std::filesystem::path marker_path(const std::filesystem::path& db);
// Writes the check marker; a failed write is ignored.
void request_check(const std::filesystem::path& db);
// The findings when the file is damaged; none when it is used unchanged.
[[nodiscard]] std::optional<std::string> damage(const std::filesystem::path& db);
// Moves the database and its companions aside; the moved path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> quarantine(const std::filesystem::path& db);
// Deletes quarantined copies beyond the three newest stamps in `folder`.
void prune_corrupt(const std::filesystem::path& folder);
// Copies every readable row of the moved file into the fresh database.
[[nodiscard]] SalvageReport salvage(const std::filesystem::path& moved, internal::Connection& fresh);

// Sets the process-wide flag when `err` reports corruption; the first such
// error is logged.
void note_corruption(const internal::SqliteError& err);
// True once any SQLite error of this process reported corruption.
[[nodiscard]] bool corruption_seen();

}  // namespace recovery
}  // namespace quarn::store
