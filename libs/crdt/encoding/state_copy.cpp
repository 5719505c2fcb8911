#include "crdt/encoding/state_copy.h"

#include <deque>
#include <utility>

namespace quarn::crdt::encoding {
namespace {

struct Pending {
  ContainerId from;
  ContainerId to;
};

// Copies one container's shallow content; child containers are created empty
// and queued, so deep nesting costs heap, not stack.
std::expected<void, CrdtError> copy_one(const Document& src, Document& dst, const Pending& p,
                                        std::deque<Pending>& queue) {
  switch (p.from.type()) {
    case ContainerType::Map: {
      const Value shallow = src.get_map(p.from).get_value();
      auto to = dst.get_map(p.to);
      if (const auto* m = shallow.as_map()) {
        for (const auto& [key, v] : *m) {
          if (const auto* child = v.as_container()) {
            auto id = to.insert_container(key, child->type());
            if (!id) return std::unexpected(id.error());
            queue.push_back({*child, *id});
          } else if (auto r = to.insert(key, v); !r) {
            return std::unexpected(r.error());
          }
        }
      }
      return {};
    }
    case ContainerType::List:
    case ContainerType::MovableList: {
      const bool movable = p.from.type() == ContainerType::MovableList;
      const Value shallow = movable ? src.get_movable_list(p.from).get_value() : src.get_list(p.from).get_value();
      auto list = dst.get_list(p.to);
      auto mlist = dst.get_movable_list(p.to);
      if (const auto* l = shallow.as_list()) {
        std::size_t i = 0;
        for (const auto& v : *l) {
          if (const auto* child = v.as_container()) {
            auto id = movable ? mlist.insert_container(i, child->type()) : list.insert_container(i, child->type());
            if (!id) return std::unexpected(id.error());
            queue.push_back({*child, *id});
          } else {
            auto r = movable ? mlist.insert(i, v) : list.insert(i, v);
            if (!r) return std::unexpected(r.error());
          }
          ++i;
        }
      }
      return {};
    }
    case ContainerType::Text: {
      const std::string text = src.get_text(p.from).to_string();
      if (text.empty()) return {};
      return dst.get_text(p.to).insert(0, text);
    }
  }
  return {};
}

std::expected<void, CrdtError> touch_root(Document& dst, const ContainerId& id) {
  switch (id.type()) {
    case ContainerType::Map: {
      auto m = dst.get_map(id);
      if (auto r = m.insert("", Value()); !r) return r;
      return m.remove("");
    }
    case ContainerType::List: {
      auto l = dst.get_list(id);
      if (auto r = l.insert(0, Value()); !r) return r;
      return l.remove(0, 1);
    }
    case ContainerType::MovableList: {
      auto l = dst.get_movable_list(id);
      if (auto r = l.insert(0, Value()); !r) return r;
      return l.remove(0, 1);
    }
    case ContainerType::Text: {
      auto t = dst.get_text(id);
      if (auto r = t.insert(0, " "); !r) return r;
      return t.remove(0, 1);
    }
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<Document>, CrdtError> copy_current_state(const Document& source,
                                                                        std::optional<PeerId> peer) {
  auto dst = peer ? Document::create(*peer) : Document::create();
  std::deque<Pending> queue;
  const Value roots = source.get_deep_value();
  if (const auto* m = roots.as_map()) {
    for (const auto& [name, unused] : *m) {
      for (auto type : {ContainerType::Map, ContainerType::List, ContainerType::MovableList, ContainerType::Text}) {
        const auto id = ContainerId::root(name, type);
        if (source.has_container(id)) queue.push_back({id, id});
      }
    }
  }
  while (!queue.empty()) {
    const Pending p = std::move(queue.front());
    queue.pop_front();
    if (auto r = copy_one(source, *dst, p, queue); !r) return std::unexpected(r.error());
    if (p.from.is_root() && !dst->has_container(p.to)) {
      // A root that was written but is empty now still shows in the deep
      // value; one write and its undo make it show in the copy too.
      if (auto r = touch_root(*dst, p.to); !r) return std::unexpected(r.error());
    }
  }
  dst->commit();
  return dst;
}

}  // namespace quarn::crdt::encoding
