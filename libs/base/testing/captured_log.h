// A test seam: collects the messages logged on some targets while it lives.
//
//   quarn::testing::CapturedLog log({"quarn_doc::schema"});
//   ... code under test logs ...
//   EXPECT_EQ(log.with("skipping malformed").size(), 1u);
//
// Safe from any thread while it lives; one owner at a time.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"

namespace quarn::testing {

class CapturedLog {
 public:
  explicit CapturedLog(std::initializer_list<std::string_view> targets) : sink_(std::make_shared<Sink>()) {
    for (std::string_view target : targets) {
      auto lg = log::logger(target);
      lg->sinks().push_back(sink_);
      levels_.push_back(lg->level());
      lg->set_level(spdlog::level::trace);
      loggers_.push_back(std::move(lg));
    }
  }
  explicit CapturedLog(std::string_view target) : CapturedLog({target}) {}
  ~CapturedLog() {
    for (std::size_t i = 0; i < loggers_.size(); ++i) {
      std::erase(loggers_[i]->sinks(), sink_);
      loggers_[i]->set_level(levels_[i]);
    }
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every message so far, in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->m);
    return sink_->lines;
  }
  // The messages that begin with `message`.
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

}  // namespace quarn::testing
