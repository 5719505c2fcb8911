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

#include "base/log/logger.h"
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
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) {
    for (const char* target : {"quarn::store", "quarn::store::held_sends"}) {
      auto lg = log::logger(target);
      lg->sinks().push_back(sink_);
      levels_.push_back(lg->level());
      lg->set_level(spdlog::level::trace);
      loggers_.push_back(std::move(lg));
    }
  }
  ~CapturedLog() {
    for (std::size_t i = 0; i < loggers_.size(); ++i) {
      std::erase(loggers_[i]->sinks(), sink_);
      loggers_[i]->set_level(levels_[i]);
    }
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->m);
    return sink_->lines;
  }
  // Lines that begin with `message`.
  std::vector<std::string> with(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.starts_with(message)) out.push_back(l);
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex m;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(m);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
  std::vector<spdlog::level::level_enum> levels_;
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
