#include "store/internal/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace quarn::store::internal {

bool SqliteError::is_corruption() const {
  return primary() == SQLITE_CORRUPT || primary() == SQLITE_NOTADB;
}

// ----- Statement ------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)), cached_(o.cached_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    this->~Statement();
    owner_ = std::exchange(o.owner_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    cached_ = o.cached_;
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cached_ && owner_) {
    owner_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

void Statement::bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
void Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // An empty span still binds an empty blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}
void Statement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }
void Statement::bind_value(int index, const sqlite3_value* value) { sqlite3_bind_value(stmt_, index, value); }

SqlResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_here());
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }
bool Statement::column_is_null(int i) const { return column_type(i) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }

std::string Statement::column_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::uint8_t> Statement::column_blob(int i) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

sqlite3_value* Statement::column_value(int i) const { return sqlite3_column_value(stmt_, i); }

namespace {
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

SqliteError Statement::mismatch(int i, std::string_view) const {
  const char* name = sqlite3_column_name(stmt_, i);
  std::string text = "Invalid column type ";
  text += type_name(column_type(i));
  text += " at index: " + std::to_string(i) + ", name: " + (name ? name : "");
  return SqliteError{SQLITE_MISMATCH, std::move(text)};
}

SqlResult<std::string> Statement::text_at(int i) const {
  if (column_type(i) != SQLITE_TEXT) return std::unexpected(mismatch(i, "Text"));
  return column_text(i);
}

SqlResult<std::optional<std::string>> Statement::optional_text_at(int i) const {
  if (column_is_null(i)) return std::optional<std::string>();
  if (column_type(i) != SQLITE_TEXT) return std::unexpected(mismatch(i, "Text"));
  return std::optional<std::string>(column_text(i));
}

SqlResult<std::int64_t> Statement::int_at(int i) const {
  if (column_type(i) != SQLITE_INTEGER) return std::unexpected(mismatch(i, "Integer"));
  return column_int64(i);
}

SqliteError Statement::error_here() const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  const int code = sqlite3_extended_errcode(db);
  return SqliteError{code, sqlite3_errmsg(db)};
}

// ----- Connection -----------------------------------------------------------

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_capacity_(o.cache_capacity_), cache_(std::move(o.cache_)) {
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    this->~Connection();
    db_ = std::exchange(o.db_, nullptr);
    cache_capacity_ = o.cache_capacity_;
    cache_ = std::move(o.cache_);
    o.cache_.clear();
  }
  return *this;
}

Connection::~Connection() {
  for (auto& e : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqlResult<Connection> Connection::open(const std::string& path, Flags flags, std::size_t cache_capacity) {
  int f = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  f |= (flags == kReadOnly) ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, f, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError err{db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.db_ = db;
  c.cache_capacity_ = cache_capacity;
  return c;
}

SqliteError Connection::last_error(int rc) const {
  if (!db_) return SqliteError{rc, sqlite3_errstr(rc)};
  return SqliteError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return Statement(this, stmt, false);
}

SqlResult<Statement> Connection::cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql != sql) continue;
    if (it->in_use) return prepare(sql);
    it->in_use = true;
    cache_.splice(cache_.begin(), cache_, it);
    return Statement(this, it->stmt, true);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  // Make room: drop the least recently used statement not in use.
  if (cache_.size() >= cache_capacity_) {
    for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
      if (it->in_use) continue;
      sqlite3_finalize(it->stmt);
      cache_.erase(std::next(it).base());
      break;
    }
  }
  cache_.push_front(CacheEntry{std::string(sql), stmt, true});
  return Statement(this, stmt, true);
}

void Connection::give_back(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& e : cache_) {
    if (e.stmt == stmt) {
      e.in_use = false;
      return;
    }
  }
  sqlite3_finalize(stmt);
}

SqlResult<void> Connection::exec(const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqliteError err{sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errmsg(db_)};
    sqlite3_free(msg);
    return std::unexpected(std::move(err));
  }
  return {};
}

SqlResult<std::optional<std::int64_t>> Connection::query_int(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st->column_int64(0));
}

SqlResult<void> Connection::busy_timeout(int ms) {
  const int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::string Connection::filename() const {
  const char* f = sqlite3_db_filename(db_, "main");
  return f ? std::string(f) : std::string();
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ----- Transaction ----------------------------------------------------------

SqlResult<Transaction> Transaction::begin(Connection& db, Mode mode) {
  auto r = db.exec(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(std::move(r.error()));
  return Transaction(&db);
}

Transaction::~Transaction() { rollback(); }

SqlResult<void> Transaction::commit() {
  if (!db_) return {};
  auto r = db_->exec("COMMIT");
  if (!r) {
    rollback();
    return r;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!db_) return;
  if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

}  // namespace quarn::store::internal
