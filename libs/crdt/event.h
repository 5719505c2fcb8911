// Change events of a replicated document.
//
// After every commit that changed something and every import that applied
// something, the document hands one `EventBatch` to each subscriber. The
// batch lists, per changed container, the edits in the order they happened
// (`ContainerDiff`) and the container's path from its root container. Edits of
// a list or text are applied one after the other to the container as it was
// before the batch; positions count list elements or Unicode scalars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/ids.h"
#include "crdt/value.h"
#include "crdt/version.h"

namespace quarn::crdt {

// Where a batch came from.
enum class EventTrigger : std::uint8_t { Local, Import };

// One step of a path: a container and its place in its parent (a map key or a
// list index). The first step is a root container, whose place is its name.
struct PathStep {
  ContainerId container;
  std::variant<std::string, std::size_t> index;

  friend bool operator==(const PathStep&, const PathStep&) = default;
};

// One edit of a list or movable list: at `index`, remove `deleted` elements,
// then insert `inserted` (child containers as their ids).
struct ListEdit {
  std::size_t index = 0;
  std::size_t deleted = 0;
  std::vector<Value> inserted;
};

// One edit of a text, positions in Unicode scalars; `inserted` is UTF-8.
struct TextEdit {
  std::size_t index = 0;
  std::size_t deleted = 0;
  std::string inserted;
};

// A map key that changed: its new value, or none when the key was deleted.
struct MapEdit {
  std::string key;
  std::optional<Value> value;
};

struct ContainerDiff {
  ContainerId target;
  // From the root container down to `target` (inclusive).
  std::vector<PathStep> path;
  std::vector<ListEdit> list_edits;  // List and MovableList
  std::vector<TextEdit> text_edits;  // Text
  std::vector<MapEdit> map_edits;    // Map
};

struct EventBatch {
  EventTrigger trigger = EventTrigger::Local;
  // Commit origin (local) or import origin, unchanged.
  std::string origin;
  Frontiers from;
  Frontiers to;
  std::vector<ContainerDiff> diffs;
};

}  // namespace quarn::crdt
