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

#include "base/log/captured_log.h"
#include "store/docs_store.h"
#include "store/internal/sqlite.h"

namespace quarn::store::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quarn-store-" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1)));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db() const { return path_ / "docs.sqlite3"; }

 private:
  std::filesystem::path path_;
};

// Collects the messages logged on the store's loggers while it lives.
class CapturedLog : public log::CapturedLog {
 public:
  CapturedLog() : log::CapturedLog({"quarn::store", "quarn::store::held_sends"}) {}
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

}  // namespace quarn::store::testing
