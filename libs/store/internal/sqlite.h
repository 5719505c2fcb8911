// A thin wrapper over the SQLite C interface for the documents store:
// connections, prepared statements with a small per-connection cache, and
// transactions that roll back unless committed.
//
//   auto db = Connection::open(path, Connection::kReadWriteCreate);
//   auto st = db->cached("SELECT bytes FROM snapshots WHERE doc_id = ?1");
//   st->bind(1, doc);
//   while (*st->step()) use(st->column_blob(0));
//
// A connection has one user at a time (the store serialises each behind its
// own lock); it is opened without SQLite's internal mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace quarn::store::internal {

// A failed SQLite call: the extended result code and SQLite's own text.
struct SqliteError {
  int code = 0;
  std::string text;
  int primary() const { return code & 0xff; }
  // SQLITE_CORRUPT or SQLITE_NOTADB.
  bool is_corruption() const;
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;

class Connection;

// A prepared statement. Owning statements finalize on destruction; cached
// ones are reset and handed back to their connection's cache.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void bind(int index, std::int64_t value);
  void bind(int index, std::string_view text);
  void bind_blob(int index, std::span<const std::uint8_t> bytes);
  void bind_null(int index);
  void bind_value(int index, const sqlite3_value* value);

  // True with a row ready, false at the end.
  [[nodiscard]] SqlResult<bool> step();
  // Steps to the end, ignoring rows.
  [[nodiscard]] SqlResult<void> run();
  void reset();

  int column_count() const;
  int column_type(int i) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  bool column_is_null(int i) const;
  std::int64_t column_int64(int i) const;
  std::string column_text(int i) const;
  std::vector<std::uint8_t> column_blob(int i) const;
  // The column as a stored value (valid until the next step).
  sqlite3_value* column_value(int i) const;
  // Typed reads that refuse a column of another storage class.
  [[nodiscard]] SqlResult<std::string> text_at(int i) const;
  [[nodiscard]] SqlResult<std::optional<std::string>> optional_text_at(int i) const;
  [[nodiscard]] SqlResult<std::int64_t> int_at(int i) const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* stmt, bool cached) : owner_(owner), stmt_(stmt), cached_(cached) {}
  SqliteError error_here() const;
  SqliteError mismatch(int i, std::string_view wanted_type) const;

  Connection* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

class Connection {
 public:
  enum Flags : int {
    kReadWriteCreate = 1,
    kReadOnly = 2,
  };

  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` (URI names allowed, no internal mutex). `cache_capacity`
  // statements stay prepared for `cached`.
  [[nodiscard]] static SqlResult<Connection> open(const std::string& path, Flags flags,
                                                  std::size_t cache_capacity = 16);

  [[nodiscard]] SqlResult<Statement> prepare(std::string_view sql);
  // A prepared statement from the cache (prepared on first use).
  [[nodiscard]] SqlResult<Statement> cached(std::string_view sql);
  // Runs one or more statements separated by semicolons.
  [[nodiscard]] SqlResult<void> exec(const std::string& sql);
  // A single integer of the first row of `sql` (none without a row).
  [[nodiscard]] SqlResult<std::optional<std::int64_t>> query_int(std::string_view sql);

  [[nodiscard]] SqlResult<void> busy_timeout(int ms);
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // The main database's file name; empty for a temporary or memory database.
  std::string filename() const;
  bool in_transaction() const;

  SqliteError last_error(int rc) const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Statement;
  void give_back(sqlite3_stmt* stmt);

  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_ = nullptr;
  std::size_t cache_capacity_ = 16;
  std::list<CacheEntry> cache_;  // most recently used first
};

// A transaction that rolls back when it ends without commit().
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };
  [[nodiscard]] static SqlResult<Transaction> begin(Connection& db, Mode mode = Mode::kDeferred);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  [[nodiscard]] SqlResult<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection* db) : db_(db) {}
  Connection* db_;
};

}  // namespace quarn::store::internal
