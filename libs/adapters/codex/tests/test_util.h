#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/json/codec.h"
#include "base/json/writer.h"
#include "proto/agent_event.h"

namespace quarn::codex::test {

inline json::Value J(std::string_view text) { return boost::json::parse(text); }
inline std::string W(const json::Value& v) { return json::write(v); }

// The events as compact JSON lines, joined with "\n".
inline std::string events_json(const std::vector<proto::AgentEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += "\n";
    out += json::to_string(e);
  }
  return out;
}

}  // namespace quarn::codex::test
