// Lenient readers of stored records (a value of the wrong type reads as
// absent) and the document form of string lists, shared by the transcript
// and queue readers and writers. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "crdt/value.h"

namespace quarn::doc::internal {

// A whole number that fits in 64 signed bits, else absent.
std::optional<std::int64_t> as_i64(const json::Value* v);
// A string, else absent.
std::optional<std::string> as_string(const json::Value* v);
// An array of strings only, else absent.
std::optional<std::vector<std::string>> as_strings(const json::Value* v);

// A document list holding `v`.
crdt::Value strings_value(const std::vector<std::string>& v);

}  // namespace quarn::doc::internal
