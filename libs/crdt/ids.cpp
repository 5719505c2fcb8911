#include "crdt/ids.h"

#include <charconv>

namespace quarn::crdt {

std::string OpId::to_string() const { return std::to_string(counter) + "@" + std::to_string(peer); }

std::string_view container_type_name(ContainerType type) {
  switch (type) {
    case ContainerType::Map: return "Map";
    case ContainerType::List: return "List";
    case ContainerType::MovableList: return "MovableList";
    case ContainerType::Text: return "Text";
  }
  return "Map";
}

std::optional<ContainerType> container_type_from_name(std::string_view name) {
  for (auto t : {ContainerType::Map, ContainerType::List, ContainerType::MovableList, ContainerType::Text}) {
    if (container_type_name(t) == name) return t;
  }
  return std::nullopt;
}

ContainerId ContainerId::root(std::string_view name, ContainerType type) {
  ContainerId id;
  id.is_root_ = true;
  id.type_ = type;
  id.name_ = std::string(name);
  return id;
}

ContainerId ContainerId::normal(OpId op, ContainerType type) {
  ContainerId id;
  id.is_root_ = false;
  id.type_ = type;
  id.id_ = op;
  return id;
}

std::string ContainerId::to_string() const {
  std::string out = "cid:";
  if (is_root_) {
    out += "root-";
    out += name_;
  } else {
    out += id_.to_string();
  }
  out += ':';
  out += container_type_name(type_);
  return out;
}

namespace {
template <typename T>
bool parse_int(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::optional<ContainerId> ContainerId::parse(std::string_view text) {
  if (!text.starts_with("cid:")) return std::nullopt;
  text.remove_prefix(4);
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto type = container_type_from_name(text.substr(colon + 1));
  if (!type) return std::nullopt;
  auto body = text.substr(0, colon);
  if (body.starts_with("root-")) return root(body.substr(5), *type);
  auto at = body.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  OpId id;
  if (!parse_int(body.substr(0, at), id.counter) || id.counter < 0) return std::nullopt;
  if (!parse_int(body.substr(at + 1), id.peer)) return std::nullopt;
  return normal(id, *type);
}

std::strong_ordering operator<=>(const ContainerId& a, const ContainerId& b) {
  if (a.is_root_ != b.is_root_) return a.is_root_ ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.is_root_) {
    if (auto c = a.name_.compare(b.name_); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  } else if (auto c = a.id_ <=> b.id_; c != 0) {
    return c;
  }
  return a.type_ <=> b.type_;
}

std::size_t ContainerId::hash() const {
  std::size_t h = is_root_ ? std::hash<std::string>{}(name_) : std::hash<OpId>{}(id_);
  return h * 31 + static_cast<std::size_t>(type_) + (is_root_ ? 7 : 0);
}

}  // namespace quarn::crdt
