// Values stored in and read from the replicated document.
//
// A `Value` is null, a boolean, a 64-bit integer, a double, a text, a list of
// values, a map of values (keys in sorted order, so two replicas produce the
// same value byte for byte), or a container id. Container ids appear in
// shallow reads, where a child container stands for itself; plain values
// never contain them. Lists and maps are shared immutable nodes, so copying a
// Value is cheap. Values are thread-compatible; a const Value may be read
// from many threads. Values of any depth built in code are destroyed,
// compared and printed without recursion, so depth cannot exhaust the stack;
// a document stores plain values nested at most `json::kMaxDepth` levels.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "crdt/ids.h"

namespace quarn::crdt {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  enum class Kind : std::uint8_t { Null, Bool, I64, F64, String, List, Map, Container };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  // Any integer; an unsigned value above the i64 range becomes a double.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) {
        v_ = static_cast<double>(v);
        return;
      }
    }
    v_ = static_cast<std::int64_t>(v);
  }
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(List v) : v_(std::make_shared<List>(std::move(v))) {}
  Value(Map v) : v_(std::make_shared<Map>(std::move(v))) {}
  Value(ContainerId id) : v_(std::move(id)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested lists and maps apart iteratively.
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_container() const { return kind() == Kind::Container; }

  // Typed access; nullptr when the value holds another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_f64() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const List* as_list() const;
  const Map* as_map() const;
  const ContainerId* as_container() const { return std::get_if<ContainerId>(&v_); }

  // Deep equality (doubles compared bitwise-equal as values, NaN == NaN).
  friend bool operator==(const Value& a, const Value& b);

  // Compact JSON-like text for logs and test failures; containers as their id
  // text, anything nested deeper than `json::kMaxDepth` levels as "...".
  std::string debug_string() const;

  // Levels of lists and maps (a scalar has depth 0), counted no further than
  // `limit + 1`; nullopt when a container id appears within that depth.
  std::optional<int> plain_depth(int limit) const;

 private:
  // Nodes are created mutable and only ever read through const access; the
  // destructor moves the children out of a node it owns alone.
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<List>,
               std::shared_ptr<Map>, ContainerId>
      v_;
};

}  // namespace quarn::crdt
