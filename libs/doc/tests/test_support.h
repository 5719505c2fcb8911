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
#include "base/testing/captured_log.h"
#include "doc/parts.h"

namespace quarn::doc::testing {

// Collects the messages logged on `target` (the schema target by default).
class CapturedLog : public ::quarn::testing::CapturedLog {
 public:
  explicit CapturedLog(std::string_view target = "quarn_doc::schema") : ::quarn::testing::CapturedLog(target) {}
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

// The ids of `entries`, in order.
inline std::vector<std::string> ids(const std::vector<SessionMessageEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

}  // namespace quarn::doc::testing
