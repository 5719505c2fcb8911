// Folding an agent turn's events into the parts of the entry being streamed.
//
// The run driver keeps the parts of the streaming assistant entry (and one
// list per running subagent) and folds every event the harness reports into
// it, in arrival order:
//
//   std::vector<MessagePart> parts;
//   for (const proto::AgentEvent& e : events) fold_event_into_parts(parts, e);
//
// Streamed text merges into the last text or reasoning part; new parts get
// "t"/"r"/"e" plus their position, "in-" plus the request id, or the agent's
// own id for tools, images and visuals. Command output keeps only its
// redacted end; file edits keep only their line counts.
//
// Pure: reads no clock, does no I/O, never fails. The caller owns the list
// for the call.
#pragma once

#include <vector>

#include "doc/parts.h"
#include "proto/agent_event.h"

namespace quarn::doc {

// Lines and bytes of a command's output that a tool part keeps.
inline constexpr std::uint64_t kFoldOutputLines = 10;
inline constexpr std::uint64_t kFoldOutputBytes = 1024;

// Applies one event to the part list in place.
void fold_event_into_parts(std::vector<MessagePart>& parts, const proto::AgentEvent& event);

}  // namespace quarn::doc
