// Registry rows, row operations, the hybrid logical clock and the merge rule.
//
// A row is a JSON object named by (kind, id); each field carries the stamp of
// the write that last set it, and writes are settled field by field, last
// writer wins. Stamps are text ("1734270000123-000005-dev-a": milliseconds,
// counter, device id) compared byte-wise.
//
// Plain values: copy freely; `apply_op` is pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace quarn::doc::registry {

// Field name -> value, in ascending byte order of the names.
using FieldMap = std::map<std::string, json::Value>;
// Field name -> stamp.
using ClockMap = std::map<std::string, std::string>;

// The stamp of rows that carry no clock at all; sorts before every real one.
inline constexpr std::string_view kSeedStamp = "0000000000000-000000-seed";

// Milliseconds zero-padded to 13 digits, "-", counter padded to 6, "-", device.
[[nodiscard]] std::string stamp_text(std::int64_t ms, std::uint32_t counter, std::string_view device);

struct HlcClock {
  std::int64_t last_ms = 0;
  std::uint32_t counter = 0;
  friend bool operator==(const HlcClock&, const HlcClock&) = default;
};

enum class OpKind : std::uint8_t { kUpsert, kUpdate, kDelete };

struct RegistryRow {
  std::string kind;
  std::string id;
  std::uint64_t seq = 0;
  bool deleted = false;
  std::optional<std::string> del_hlc;
  FieldMap fields;  // never holds null
  ClockMap clocks;
  friend bool operator==(const RegistryRow&, const RegistryRow&) = default;
};

struct RowOp {
  std::string kind;
  std::string id;
  OpKind op = OpKind::kUpsert;
  std::optional<FieldMap> set;  // null values remove fields
  std::string hlc;
  std::optional<ClockMap> clocks;  // per-field stamps overriding `hlc`
  friend bool operator==(const RowOp&, const RowOp&) = default;

  // The stamp that applies to field `name`: its `clocks` entry, else `hlc`.
  [[nodiscard]] const std::string& field_clock(const std::string& name) const;
};

struct PendingBatch {
  std::string batch;  // "b-" + stamp
  std::vector<RowOp> ops;
  bool in_flight = false;  // memory only; never written
  friend bool operator==(const PendingBatch&, const PendingBatch&) = default;
};

struct Applied {
  RegistryRow row;
  bool changed = false;
};

// The merge rule: the row after `op`, and whether it differs in effect from
// `row`. None only for an update of a missing row.
[[nodiscard]] std::optional<Applied> apply_op(const RegistryRow* row, const RowOp& op);
[[nodiscard]] inline std::optional<Applied> apply_op(const std::optional<RegistryRow>& row, const RowOp& op) {
  return apply_op(row ? &*row : nullptr, op);
}

// JSON equality: numbers equal only within one kind (non-negative integer,
// negative integer, floating point); objects by their entries in any order.
[[nodiscard]] bool same_value(const json::Value& a, const json::Value& b);

}  // namespace quarn::doc::registry
