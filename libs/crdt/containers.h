// Handles to the containers of a replicated document: Map, List, MovableList, Text.
//
// A handle is a cheap copy of (document, container id); get one from
// `Document` (root containers by name, any container by id) or from the
// insert_* calls that create a child container. Handles keep the document's
// state alive. Reads see the writes of the open transaction. Writes apply at
// once and gather in the document's open transaction until `Document::commit`.
// Reading a container that does not exist (an unknown id) gives an empty
// container. All calls are safe from any thread; each call is atomic, a
// sequence of calls is not (use one thread, or your own lock, to make several
// writes one unit). Never call them while holding a lock a subscriber takes.
//
//   auto doc = Document::create();
//   auto entries = doc->get_list("messages");
//   auto entry = entries.insert_map(entries.len()).value();
//   entry.insert("id", "m1").value();
//   entry.insert_text("text").value().insert(0, "hello").value();
//   doc->commit();
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/error.h"
#include "crdt/ids.h"
#include "crdt/value.h"

namespace quarn::crdt {

namespace internal {
class DocCore;
}

class Map;
class List;
class MovableList;
class Text;

// What every handle shares.
class ContainerHandle {
 public:
  const ContainerId& id() const { return id_; }
  ContainerType type() const { return id_.type(); }
  // Shallow value: child containers as their ids.
  Value get_value() const;
  // Deep value: child containers replaced by their values; map keys sorted.
  Value get_deep_value() const;
  // True when the container still hangs under its root (not deleted or
  // overwritten); root containers are always attached.
  bool is_attached() const;

 protected:
  ContainerHandle(std::shared_ptr<internal::DocCore> core, ContainerId id)
      : core_(std::move(core)), id_(std::move(id)) {}
  std::shared_ptr<internal::DocCore> core_;
  ContainerId id_;
};

class Map : public ContainerHandle {
 public:
  Map(std::shared_ptr<internal::DocCore> core, ContainerId id) : ContainerHandle(std::move(core), std::move(id)) {}

  // The value under `key`; a child container comes as its id.
  std::optional<Value> get(std::string_view key) const;
  // Keys present, sorted.
  std::vector<std::string> keys() const;
  std::size_t len() const;

  // Sets `key` to a plain value (a container id value is refused).
  [[nodiscard]] std::expected<void, CrdtError> insert(std::string_view key, Value value);
  // Creates a new child container under `key`, replacing what was there.
  [[nodiscard]] std::expected<ContainerId, CrdtError> insert_container(std::string_view key, ContainerType type);
  [[nodiscard]] std::expected<Map, CrdtError> insert_map(std::string_view key);
  [[nodiscard]] std::expected<List, CrdtError> insert_list(std::string_view key);
  [[nodiscard]] std::expected<MovableList, CrdtError> insert_movable_list(std::string_view key);
  [[nodiscard]] std::expected<Text, CrdtError> insert_text(std::string_view key);
  // Deletes `key`; deleting a missing key is a no-op.
  [[nodiscard]] std::expected<void, CrdtError> remove(std::string_view key);
};

class List : public ContainerHandle {
 public:
  List(std::shared_ptr<internal::DocCore> core, ContainerId id) : ContainerHandle(std::move(core), std::move(id)) {}

  std::size_t len() const;
  // Element at `index`; a child container comes as its id.
  std::optional<Value> get(std::size_t index) const;

  // Inserts a plain value before `index` (index == len appends).
  [[nodiscard]] std::expected<void, CrdtError> insert(std::size_t index, Value value);
  [[nodiscard]] std::expected<void, CrdtError> push(Value value);
  [[nodiscard]] std::expected<ContainerId, CrdtError> insert_container(std::size_t index, ContainerType type);
  [[nodiscard]] std::expected<Map, CrdtError> insert_map(std::size_t index);
  [[nodiscard]] std::expected<List, CrdtError> insert_list(std::size_t index);
  [[nodiscard]] std::expected<MovableList, CrdtError> insert_movable_list(std::size_t index);
  [[nodiscard]] std::expected<Text, CrdtError> insert_text(std::size_t index);
  // Deletes `len` elements from `index`.
  [[nodiscard]] std::expected<void, CrdtError> remove(std::size_t index, std::size_t len);
};

// A list whose elements keep their identity when moved. Concurrent moves of
// one element: the last writer wins; a delete beats a concurrent move.
class MovableList : public ContainerHandle {
 public:
  MovableList(std::shared_ptr<internal::DocCore> core, ContainerId id)
      : ContainerHandle(std::move(core), std::move(id)) {}

  std::size_t len() const;
  std::optional<Value> get(std::size_t index) const;

  [[nodiscard]] std::expected<void, CrdtError> insert(std::size_t index, Value value);
  [[nodiscard]] std::expected<void, CrdtError> push(Value value);
  [[nodiscard]] std::expected<ContainerId, CrdtError> insert_container(std::size_t index, ContainerType type);
  [[nodiscard]] std::expected<Map, CrdtError> insert_map(std::size_t index);
  [[nodiscard]] std::expected<List, CrdtError> insert_list(std::size_t index);
  [[nodiscard]] std::expected<MovableList, CrdtError> insert_movable_list(std::size_t index);
  [[nodiscard]] std::expected<Text, CrdtError> insert_text(std::size_t index);
  [[nodiscard]] std::expected<void, CrdtError> remove(std::size_t index, std::size_t len);
  // Replaces the value of the element at `index`, keeping its identity.
  [[nodiscard]] std::expected<void, CrdtError> set(std::size_t index, Value value);
  // Moves the element at `from` so that it ends at index `to` (both in the
  // list as it is now; `to` < len).
  [[nodiscard]] std::expected<void, CrdtError> move(std::size_t from, std::size_t to);
};

// Text; positions and lengths count Unicode scalars, texts are UTF-8
// (invalid sequences are stored as U+FFFD).
class Text : public ContainerHandle {
 public:
  Text(std::shared_ptr<internal::DocCore> core, ContainerId id) : ContainerHandle(std::move(core), std::move(id)) {}

  std::string to_string() const;
  // Length in Unicode scalars.
  std::size_t len() const;
  // Length in UTF-8 bytes.
  std::size_t len_utf8() const;

  [[nodiscard]] std::expected<void, CrdtError> insert(std::size_t pos, std::string_view text);
  [[nodiscard]] std::expected<void, CrdtError> remove(std::size_t pos, std::size_t len);
};

}  // namespace quarn::crdt
