#include "store/recovery.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "store/internal/common.h"

namespace quarn::store::recovery {
namespace {

namespace fs = std::filesystem;
using internal::Connection;
using internal::SqliteError;
using internal::Statement;

std::atomic<bool> g_corruption_seen{false};

constexpr std::uintmax_t kCheckLimitBytes = 1'073'741'824;  // 1 GiB

std::string join(const std::vector<std::string>& rows, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.append(sep);
    out += rows[i];
  }
  return out;
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The stamp of a quarantined copy's name: digits with one optional leading
// "+", fitting 64 bits; none for any other name.
std::optional<std::uint64_t> corrupt_stamp(std::string_view name) {
  constexpr std::string_view kPrefix = "docs-corrupt-";
  constexpr std::string_view kSuffix = ".sqlite3";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view mid = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (mid.starts_with('+')) mid.remove_prefix(1);
  if (mid.empty()) return std::nullopt;
  for (char c : mid)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), v);
  if (ec != std::errc() || ptr != mid.data() + mid.size()) return std::nullopt;
  return v;
}

// Column names of `table` on `db`; empty on failure.
std::vector<std::string> column_names(Connection& db, std::string_view table) {
  std::vector<std::string> out;
  auto st = db.prepare("PRAGMA main.table_info(" + quote_ident(table) + ")");
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(st->column_text(1));
  }
  return out;
}

struct PassResult {
  std::uint64_t added = 0;
  bool clean = false;
};

PassResult copy_pass(Connection& from, Connection& to, const std::string& select_sql, const std::string& insert_sql,
                     int columns) {
  PassResult pass;
  auto select = from.prepare(select_sql);
  if (!select) return pass;
  auto insert = to.prepare(insert_sql);
  if (!insert) return pass;
  for (;;) {
    auto row = select->step();
    if (!row) return pass;  // the read stopped at damage
    if (!*row) break;
    for (int i = 0; i < columns; ++i) insert->bind_value(i + 1, select->column_value(i));
    auto done = insert->run();
    if (done && to.changes() > 0) ++pass.added;
    insert->reset();
  }
  pass.clean = true;
  return pass;
}

}  // namespace

fs::path marker_path(const fs::path& db) {
  fs::path p = db;
  p += ".check";
  return p;
}

void request_check(const fs::path& db) {
  std::ofstream out(marker_path(db), std::ios::binary | std::ios::trunc);
  out << "corruption reported while running\n";
}

std::optional<std::string> damage(const fs::path& db) {
  const fs::path marker = marker_path(db);
  std::error_code ec;
  const bool requested = fs::exists(marker, ec);
  std::uintmax_t size = fs::file_size(db, ec);
  if (ec) size = 0;
  if (!requested && size > kCheckLimitBytes) {
    internal::log()->info(quarn::log::event("docs store: too large to check at open; skipped", {{"size", size}}));
    return std::nullopt;
  }

  std::optional<std::string> findings;
  std::optional<SqliteError> failure;
  {
    const std::string path = db.string();
    if (path.find('\0') != std::string::npos) {
      failure = SqliteError{SQLITE_CANTOPEN, "path holds a NUL byte"};
    } else if (auto conn = Connection::open(path, Connection::kReadWriteCreate, 2); !conn) {
      failure = conn.error();
    } else if (auto bt = conn->busy_timeout(5000); !bt) {
      failure = bt.error();
    } else if (auto st = conn->prepare(requested ? "PRAGMA integrity_check(20)" : "PRAGMA quick_check(20)"); !st) {
      failure = st.error();
    } else {
      std::vector<std::string> rows;
      for (;;) {
        auto row = st->step();
        if (!row) {
          failure = row.error();
          break;
        }
        if (!*row) break;
        rows.push_back(st->column_text(0));
      }
      if (!failure && !(rows.size() == 1 && rows[0] == "ok")) findings = join(rows, "; ");
    }
  }
  if (failure) {
    if (failure->is_corruption()) {
      findings = failure->text;
    } else {
      internal::log()->warn(quarn::log::event("docs store: couldn't check the database at open",
                                              {{"err", failure->text}}));
    }
  }
  if (!findings && requested) fs::remove(marker, ec);
  return findings;
}

std::expected<fs::path, std::error_code> quarantine(const fs::path& db) {
  fs::path folder = db.parent_path();
  if (folder.empty()) folder = ".";
  const std::int64_t stamp = internal::now_ms();
  const fs::path target = folder / ("docs-corrupt-" + std::to_string(stamp) + ".sqlite3");
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = db;
    companion += suffix;
    if (fs::exists(companion, ec)) {
      fs::path to = target;
      to += suffix;
      fs::rename(companion, to, ec);
      if (ec) return std::unexpected(ec);
    }
  }
  if (fs::exists(db, ec)) {
    fs::rename(db, target, ec);
    if (ec) return std::unexpected(ec);
  }
  fs::remove(marker_path(db), ec);
  prune_corrupt(folder);
  return target;
}

void prune_corrupt(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::pair<std::uint64_t, std::string>> copies;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (auto stamp = corrupt_stamp(name)) copies.emplace_back(*stamp, name);
  }
  std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 3; i < copies.size(); ++i) {
    const fs::path base = folder / copies[i].second;
    fs::remove(base, ec);
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path companion = base;
      companion += suffix;
      fs::remove(companion, ec);
    }
  }
}

SalvageReport salvage(const fs::path& moved, Connection& fresh) {
  SalvageReport report;
  auto old = Connection::open(moved.string(), Connection::kReadOnly, 2);
  if (!old) {
    report.damaged_tables.push_back("(unreadable)");
    return report;
  }
  std::vector<std::string> tables;
  {
    auto st = old->prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    if (!st) {
      report.damaged_tables.push_back("(schema)");
      return report;
    }
    for (;;) {
      auto row = st->step();
      if (!row) {
        report.damaged_tables.push_back("(schema)");
        return report;
      }
      if (!*row) break;
      tables.push_back(st->column_text(0));
    }
  }
  for (const std::string& table : tables) {
    if (table == "schema_migrations") continue;
    const auto fresh_cols = column_names(fresh, table);
    const auto old_cols = column_names(*old, table);
    std::vector<std::string> cols;
    for (const auto& c : old_cols)
      if (std::find(fresh_cols.begin(), fresh_cols.end(), c) != fresh_cols.end()) cols.push_back(c);
    if (cols.empty()) continue;
    std::string list, marks;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (i) {
        list += ',';
        marks += ',';
      }
      list += quote_ident(cols[i]);
      marks += '?';
    }
    const std::string quoted = quote_ident(table);
    const std::string insert = "INSERT OR IGNORE INTO main." + quoted + " (" + list + ") VALUES (" + marks + ")";
    const int n = static_cast<int>(cols.size());
    const auto asc = copy_pass(*old, fresh, "SELECT " + list + " FROM " + quoted + " ORDER BY rowid ASC", insert, n);
    report.salvaged_rows += asc.added;
    if (asc.clean) continue;
    const auto desc = copy_pass(*old, fresh, "SELECT " + list + " FROM " + quoted + " ORDER BY rowid DESC", insert, n);
    report.salvaged_rows += desc.added;
    report.damaged_tables.push_back(table);
  }
  return report;
}

void note_corruption(const SqliteError& err) {
  if (!err.is_corruption()) return;
  if (g_corruption_seen.exchange(true, std::memory_order_acq_rel)) return;
  internal::log()->error(quarn::log::event("docs store: the database reports corruption", {{"err", err.text}}));
}

bool corruption_seen() { return g_corruption_seen.load(std::memory_order_acquire); }

}  // namespace quarn::store::recovery
