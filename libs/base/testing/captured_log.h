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
#include <utility>
#include <vector>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"

namespace quarn::testing {

namespace detail {

// One sink for the whole process, put on a logger the first time a capture
// listens to it and never taken off: a logger walks its sink list without a
// lock, so removing a sink while another thread logs would be a race. The
// captures living at a moment register their buffers with it instead.
class CaptureHub final : public spdlog::sinks::sink {
 public:
  struct Buffer {
    std::mutex m;
    std::vector<std::string> lines;
  };

  static const std::shared_ptr<CaptureHub>& get() {
    static const auto hub = std::make_shared<CaptureHub>();
    return hub;
  }

  void attach(const std::shared_ptr<spdlog::logger>& lg) {
    std::lock_guard lock(attach_m_);
    auto& sinks = lg->sinks();
    if (std::ranges::find(sinks, get()) == sinks.end()) sinks.push_back(get());
  }
  void listen(std::string target, std::shared_ptr<Buffer> buffer) {
    std::lock_guard lock(m_);
    listeners_.emplace_back(std::move(target), std::move(buffer));
  }
  void forget(const std::shared_ptr<Buffer>& buffer) {
    std::lock_guard lock(m_);
    std::erase_if(listeners_, [&](const auto& l) { return l.second == buffer; });
  }

  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    std::lock_guard lock(m_);
    for (const auto& [target, buffer] : listeners_) {
      if (target != name) continue;
      std::lock_guard buffer_lock(buffer->m);
      buffer->lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::mutex attach_m_;
  std::mutex m_;
  std::vector<std::pair<std::string, std::shared_ptr<Buffer>>> listeners_;
};

}  // namespace detail

class CapturedLog {
 public:
  explicit CapturedLog(std::initializer_list<std::string_view> targets)
      : buffer_(std::make_shared<detail::CaptureHub::Buffer>()) {
    auto& hub = *detail::CaptureHub::get();
    for (std::string_view target : targets) {
      auto lg = log::logger(target);
      hub.attach(lg);
      hub.listen(lg->name(), buffer_);
      levels_.push_back(lg->level());
      lg->set_level(spdlog::level::trace);
      loggers_.push_back(std::move(lg));
    }
  }
  explicit CapturedLog(std::string_view target) : CapturedLog({target}) {}
  ~CapturedLog() {
    detail::CaptureHub::get()->forget(buffer_);
    for (std::size_t i = 0; i < loggers_.size(); ++i) loggers_[i]->set_level(levels_[i]);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every message so far, in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(buffer_->m);
    return buffer_->lines;
  }
  // The messages that begin with `message`.
  std::vector<std::string> with(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.starts_with(message)) out.push_back(l);
    return out;
  }

 private:
  std::shared_ptr<detail::CaptureHub::Buffer> buffer_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
  std::vector<spdlog::level::level_enum> levels_;
};

}  // namespace quarn::testing
