// Helpers shared by the store tests: a temporary folder, a captured log and
// a side connection to poke at the database the way another process would.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/testing/captured_log.h"
#include "base/testing/temp_dir.h"
#include "store/docs_store.h"
#include "store/internal/sqlite.h"

namespace quarn::store::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir : public ::quarn::testing::TempDir {
 public:
  std::filesystem::path db() const { return path() / "docs.sqlite3"; }
};

// Collects the messages logged on the store's loggers while it lives.
class CapturedLog : public ::quarn::testing::CapturedLog {
 public:
  CapturedLog() : ::quarn::testing::CapturedLog({"quarn::store", "quarn::store::held_sends"}) {}
};

// A separate connection to the same file.
inline internal::Connection side(const std::filesystem::path& db) {
  auto c = internal::Connection::open(db.string(), internal::Connection::kReadWriteCreate);
  EXPECT_TRUE(c.has_value());
  (void)c->busy_timeout(5000);
  return std::move(*c);
}

inline std::int64_t count(internal::Connection& db, const std::string& sql) {
  auto v = db.query_int(sql);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text);
  return v && *v ? **v : -1;
}

inline void exec(internal::Connection& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text;
}

inline std::shared_ptr<DocsStore> open_store(const std::filesystem::path& db) {
  auto s = DocsStore::open(db);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace quarn::store::testing
