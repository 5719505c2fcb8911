// Helpers shared by the session document tests: a captured log of the
// library's warnings and small builders of entries and parts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "doc/entry.h"
#include "doc/parts.h"

namespace quarn::doc::testing {

// Collects the messages logged on `target` while it lives.
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view target = "quarn_doc::schema")
      : sink_(std::make_shared<Sink>()), logger_(log::logger(target)) {
    logger_->sinks().push_back(sink_);
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
  }
  ~CapturedLog() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
    logger_->set_level(old_level_);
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
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
};

inline SessionMessageEntry make_entry(std::string id, std::vector<MessagePart> parts = {},
                                      MessageRole role = MessageRole::Assistant) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = role;
  e.parts = std::move(parts);
  e.created_at = 1000;
  e.device_id = "dev-a";
  return e;
}

inline MessagePart tool_part(std::string id, proto::ToolCall call) {
  ToolPart t;
  t.call = std::move(call);
  return MessagePart{std::move(id), std::move(t)};
}

}  // namespace quarn::doc::testing
