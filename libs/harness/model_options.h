// Comparison of two model option sets (a run's or chat's "modelOptions").
//
// Null, the empty string and a missing option all mean "not set"; a
// non-empty string compares by its text and any other value by its compact
// JSON text, so "true" and true are the same option value, 1 and 1.0 are not.
// Pure; safe from any thread.
#pragma once

#include "base/json/value.h"

namespace quarn::harness {

// True when the two option sets ask the agent for the same thing.
[[nodiscard]] bool same_model_options(const json::Object& a, const json::Object& b);

}  // namespace quarn::harness
