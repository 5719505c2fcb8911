// Identifiers of the replicated document: peers, operation ids and container ids.
//
// Every operation is named by the peer that made it and a per-peer counter
// (`OpId`). A container is either a root container, named by a text and a kind
// and present on every peer without being created, or a child container,
// named by the operation that created it and its kind. Container ids are
// small values: copy, compare and hash them freely (thread-compatible).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::crdt {

// 64-bit id of one replica (one device's copy of a document).
using PeerId = std::uint64_t;
// Per-peer operation counter. 32 bits, never negative; kept signed to match
// the version-vector wire form.
using Counter = std::int32_t;
// Logical clock used for last-writer-wins ordering.
using Lamport = std::uint32_t;

// Id of one operation (or of one element inserted by it).
struct OpId {
  PeerId peer = 0;
  Counter counter = 0;

  friend bool operator==(const OpId&, const OpId&) = default;
  friend auto operator<=>(const OpId&, const OpId&) = default;
  // "counter@peer".
  std::string to_string() const;
};

// Kinds of containers.
enum class ContainerType : std::uint8_t { Map = 0, List = 1, MovableList = 2, Text = 3 };

// "Map", "List", "MovableList", "Text".
std::string_view container_type_name(ContainerType type);
std::optional<ContainerType> container_type_from_name(std::string_view name);

// Stable, hashable, comparable id of a container.
class ContainerId {
 public:
  // A root container: exists on every peer as soon as it is named.
  static ContainerId root(std::string_view name, ContainerType type);
  // A child container created by operation `id`.
  static ContainerId normal(OpId id, ContainerType type);

  ContainerId() = default;

  bool is_root() const { return is_root_; }
  ContainerType type() const { return type_; }
  // Name of a root container; empty for a child container.
  const std::string& root_name() const { return name_; }
  // Creating operation of a child container; {0,0} for a root container.
  OpId op_id() const { return id_; }

  // Stable text form: "cid:root-<name>:<Type>" or "cid:<counter>@<peer>:<Type>".
  std::string to_string() const;
  // Parses the text form of `to_string`.
  static std::optional<ContainerId> parse(std::string_view text);

  friend bool operator==(const ContainerId&, const ContainerId&) = default;
  friend std::strong_ordering operator<=>(const ContainerId& a, const ContainerId& b);
  std::size_t hash() const;

 private:
  bool is_root_ = true;
  ContainerType type_ = ContainerType::Map;
  std::string name_;
  OpId id_;
};

}  // namespace quarn::crdt

template <>
struct std::hash<quarn::crdt::OpId> {
  std::size_t operator()(const quarn::crdt::OpId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.peer * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(id.counter));
  }
};

template <>
struct std::hash<quarn::crdt::ContainerId> {
  std::size_t operator()(const quarn::crdt::ContainerId& id) const noexcept { return id.hash(); }
};
