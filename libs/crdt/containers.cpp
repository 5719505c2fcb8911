#include "crdt/containers.h"

#include "crdt/internal/doc_core.h"
#include "crdt/internal/utf8.h"

namespace quarn::crdt {

namespace {
using Lock = std::lock_guard<std::mutex>;

CrdtError bad_kind(ContainerType t) {
  return CrdtError(CrdtError::Kind::WrongType, "a " + std::string(container_type_name(t)) + " value is not plain");
}
template <typename H>
std::expected<H, CrdtError> as_handle(const std::shared_ptr<internal::DocCore>& core,
                                      std::expected<ContainerId, CrdtError> id) {
  if (!id) return std::unexpected(id.error());
  return H(core, *id);
}
}  // namespace

Value ContainerHandle::get_value() const {
  Lock l(core_->mu);
  return core_->shallow_value(id_);
}

Value ContainerHandle::get_deep_value() const {
  Lock l(core_->mu);
  return core_->deep_value(id_);
}

bool ContainerHandle::is_attached() const {
  Lock l(core_->mu);
  return core_->path_of(id_).has_value();
}

// ---- Map

std::optional<Value> Map::get(std::string_view key) const {
  Lock l(core_->mu);
  const auto* cs = core_->find(id_);
  if (!cs || id_.type() != ContainerType::Map) return std::nullopt;
  auto it = cs->map.find(key);
  if (it == cs->map.end()) return std::nullopt;
  return it->second.value;
}

std::vector<std::string> Map::keys() const {
  Lock l(core_->mu);
  std::vector<std::string> out;
  const auto* cs = core_->find(id_);
  if (!cs) return out;
  for (auto& [k, e] : cs->map)
    if (e.value) out.push_back(k);
  return out;
}

std::size_t Map::len() const {
  Lock l(core_->mu);
  return core_->len(id_);
}

std::expected<void, CrdtError> Map::insert(std::string_view key, Value value) {
  if (value.is_container()) return std::unexpected(bad_kind(value.as_container()->type()));
  Lock l(core_->mu);
  return core_->map_set(id_, key, std::move(value));
}

std::expected<ContainerId, CrdtError> Map::insert_container(std::string_view key, ContainerType type) {
  Lock l(core_->mu);
  ContainerId child = ContainerId::normal(core_->next_op_id(), type);
  if (auto r = core_->map_set(id_, key, Value(child)); !r) return std::unexpected(r.error());
  return child;
}

std::expected<Map, CrdtError> Map::insert_map(std::string_view key) {
  return as_handle<Map>(core_, insert_container(key, ContainerType::Map));
}
std::expected<List, CrdtError> Map::insert_list(std::string_view key) {
  return as_handle<List>(core_, insert_container(key, ContainerType::List));
}
std::expected<MovableList, CrdtError> Map::insert_movable_list(std::string_view key) {
  return as_handle<MovableList>(core_, insert_container(key, ContainerType::MovableList));
}
std::expected<Text, CrdtError> Map::insert_text(std::string_view key) {
  return as_handle<Text>(core_, insert_container(key, ContainerType::Text));
}

std::expected<void, CrdtError> Map::remove(std::string_view key) {
  Lock l(core_->mu);
  return core_->map_set(id_, key, std::nullopt);
}

// ---- List and MovableList share their bodies.

namespace {
std::size_t seq_len(internal::DocCore& core, const ContainerId& id) {
  Lock l(core.mu);
  return core.len(id);
}

std::optional<Value> seq_get(internal::DocCore& core, const ContainerId& id, std::size_t index) {
  Lock l(core.mu);
  if (id.type() == ContainerType::Text || id.type() == ContainerType::Map) return std::nullopt;
  return core.seq_get(id, index);
}

std::expected<void, CrdtError> seq_insert(internal::DocCore& core, const ContainerId& id, std::size_t index,
                                          Value value) {
  if (value.is_container()) return std::unexpected(bad_kind(value.as_container()->type()));
  Lock l(core.mu);
  std::vector<Value> values;
  values.push_back(std::move(value));
  return core.seq_insert(id, index, std::move(values));
}

std::expected<void, CrdtError> seq_push(internal::DocCore& core, const ContainerId& id, Value value) {
  if (value.is_container()) return std::unexpected(bad_kind(value.as_container()->type()));
  Lock l(core.mu);
  std::vector<Value> values;
  values.push_back(std::move(value));
  return core.seq_insert(id, core.len(id), std::move(values));
}

std::expected<ContainerId, CrdtError> seq_insert_container(internal::DocCore& core, const ContainerId& id,
                                                           std::size_t index, ContainerType type) {
  Lock l(core.mu);
  ContainerId child = ContainerId::normal(core.next_op_id(), type);
  std::vector<Value> values;
  values.emplace_back(child);
  if (auto r = core.seq_insert(id, index, std::move(values)); !r) return std::unexpected(r.error());
  return child;
}

std::expected<void, CrdtError> seq_remove(internal::DocCore& core, const ContainerId& id, std::size_t index,
                                          std::size_t len) {
  Lock l(core.mu);
  return core.seq_remove(id, index, len);
}
}  // namespace

std::size_t List::len() const { return seq_len(*core_, id_); }
std::optional<Value> List::get(std::size_t index) const { return seq_get(*core_, id_, index); }
std::expected<void, CrdtError> List::insert(std::size_t index, Value value) {
  return seq_insert(*core_, id_, index, std::move(value));
}
std::expected<void, CrdtError> List::push(Value value) { return seq_push(*core_, id_, std::move(value)); }
std::expected<ContainerId, CrdtError> List::insert_container(std::size_t index, ContainerType type) {
  return seq_insert_container(*core_, id_, index, type);
}
std::expected<Map, CrdtError> List::insert_map(std::size_t index) {
  return as_handle<Map>(core_, insert_container(index, ContainerType::Map));
}
std::expected<List, CrdtError> List::insert_list(std::size_t index) {
  return as_handle<List>(core_, insert_container(index, ContainerType::List));
}
std::expected<MovableList, CrdtError> List::insert_movable_list(std::size_t index) {
  return as_handle<MovableList>(core_, insert_container(index, ContainerType::MovableList));
}
std::expected<Text, CrdtError> List::insert_text(std::size_t index) {
  return as_handle<Text>(core_, insert_container(index, ContainerType::Text));
}
std::expected<void, CrdtError> List::remove(std::size_t index, std::size_t len) {
  return seq_remove(*core_, id_, index, len);
}

std::size_t MovableList::len() const { return seq_len(*core_, id_); }
std::optional<Value> MovableList::get(std::size_t index) const { return seq_get(*core_, id_, index); }
std::expected<void, CrdtError> MovableList::insert(std::size_t index, Value value) {
  return seq_insert(*core_, id_, index, std::move(value));
}
std::expected<void, CrdtError> MovableList::push(Value value) { return seq_push(*core_, id_, std::move(value)); }
std::expected<ContainerId, CrdtError> MovableList::insert_container(std::size_t index, ContainerType type) {
  return seq_insert_container(*core_, id_, index, type);
}
std::expected<Map, CrdtError> MovableList::insert_map(std::size_t index) {
  return as_handle<Map>(core_, insert_container(index, ContainerType::Map));
}
std::expected<List, CrdtError> MovableList::insert_list(std::size_t index) {
  return as_handle<List>(core_, insert_container(index, ContainerType::List));
}
std::expected<MovableList, CrdtError> MovableList::insert_movable_list(std::size_t index) {
  return as_handle<MovableList>(core_, insert_container(index, ContainerType::MovableList));
}
std::expected<Text, CrdtError> MovableList::insert_text(std::size_t index) {
  return as_handle<Text>(core_, insert_container(index, ContainerType::Text));
}
std::expected<void, CrdtError> MovableList::remove(std::size_t index, std::size_t len) {
  return seq_remove(*core_, id_, index, len);
}
std::expected<void, CrdtError> MovableList::set(std::size_t index, Value value) {
  Lock l(core_->mu);
  return core_->mov_set(id_, index, std::move(value));
}
std::expected<void, CrdtError> MovableList::move(std::size_t from, std::size_t to) {
  Lock l(core_->mu);
  return core_->mov_move(id_, from, to);
}

// ---- Text

std::string Text::to_string() const {
  Lock l(core_->mu);
  return core_->text_string(id_);
}

std::size_t Text::len() const {
  Lock l(core_->mu);
  return id_.type() == ContainerType::Text ? core_->len(id_) : 0;
}

std::size_t Text::len_utf8() const { return to_string().size(); }

std::expected<void, CrdtError> Text::insert(std::size_t pos, std::string_view text) {
  Lock l(core_->mu);
  return core_->text_insert(id_, pos, text);
}

std::expected<void, CrdtError> Text::remove(std::size_t pos, std::size_t len) {
  Lock l(core_->mu);
  if (id_.type() != ContainerType::Text)
    return std::unexpected(CrdtError(CrdtError::Kind::WrongType, "container " + id_.to_string() + " is not a text"));
  return core_->seq_remove(id_, pos, len);
}

}  // namespace quarn::crdt
