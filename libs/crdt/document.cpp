#include "crdt/document.h"

#include <random>

#include "crdt/internal/change.h"
#include "crdt/internal/doc_core.h"

namespace quarn::crdt {

namespace {
PeerId random_peer() {
  std::random_device rd;
  const PeerId hi = rd(), lo = rd();
  return (hi << 32) ^ lo;
}
}  // namespace

Subscription::Subscription(Subscription&& other) noexcept : core_(std::move(other.core_)), id_(other.id_) {
  other.id_ = 0;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    unsubscribe();
    core_ = std::move(other.core_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Subscription::~Subscription() { unsubscribe(); }

void Subscription::unsubscribe() {
  if (id_ == 0) return;
  if (auto core = core_.lock()) core->remove_subscriber(id_);
  id_ = 0;
  core_.reset();
}

std::shared_ptr<Document> Document::create() { return std::make_shared<Document>(random_peer()); }
std::shared_ptr<Document> Document::create(PeerId peer) { return std::make_shared<Document>(peer); }

Document::Document(PeerId peer) : core_(std::make_shared<internal::DocCore>(peer)) {}
Document::~Document() = default;

PeerId Document::peer_id() const {
  std::lock_guard l(core_->mu);
  return core_->peer;
}

void Document::set_peer_id(PeerId peer) {
  const auto core = core_;  // a subscriber may drop the last handle to this Document
  std::lock_guard emit(core->emit_mu);
  std::optional<EventBatch> batch;
  {
    std::lock_guard l(core_->mu);
    batch = core_->commit_locked({}, {});
    core_->peer = peer;
  }
  core->deliver_local_updates();
  if (batch) core_->deliver(*batch);
}

Map Document::get_map(std::string_view name) const { return Map(core_, ContainerId::root(name, ContainerType::Map)); }
List Document::get_list(std::string_view name) const {
  return List(core_, ContainerId::root(name, ContainerType::List));
}
MovableList Document::get_movable_list(std::string_view name) const {
  return MovableList(core_, ContainerId::root(name, ContainerType::MovableList));
}
Text Document::get_text(std::string_view name) const { return Text(core_, ContainerId::root(name, ContainerType::Text)); }
Map Document::get_map(const ContainerId& id) const { return Map(core_, id); }
List Document::get_list(const ContainerId& id) const { return List(core_, id); }
MovableList Document::get_movable_list(const ContainerId& id) const { return MovableList(core_, id); }
Text Document::get_text(const ContainerId& id) const { return Text(core_, id); }

bool Document::has_container(const ContainerId& id) const {
  std::lock_guard l(core_->mu);
  const auto* cs = core_->find(id);
  return cs && (cs->written || !id.is_root());
}

void Document::commit() { commit({}, {}); }

void Document::commit(std::string_view origin, std::string_view message) {
  const auto core = core_;  // a subscriber may drop the last handle to this Document
  std::lock_guard emit(core->emit_mu);
  std::optional<EventBatch> batch;
  {
    std::lock_guard l(core->mu);
    batch = core->commit_locked(origin, message);
  }
  core->deliver_local_updates();
  if (batch) core->deliver(*batch);
}

bool Document::has_uncommitted_ops() const {
  std::lock_guard l(core_->mu);
  return core_->txn && !core_->txn->ops.empty();
}

Frontiers Document::frontiers() const {
  std::lock_guard l(core_->mu);
  return Frontiers(core_->frontiers);
}

VersionVector Document::version_vector() const {
  std::lock_guard l(core_->mu);
  return core_->vv;
}

Value Document::get_deep_value() const {
  std::lock_guard l(core_->mu);
  return core_->doc_deep_value();
}

Subscription Document::subscribe(EventCallback callback) {
  const std::uint64_t id = core_->add_subscriber(std::move(callback));
  return Subscription(core_, id);
}

Subscription Document::subscribe_local_update(LocalUpdateCallback callback) {
  const std::uint64_t id = core_->add_local_update_subscriber(std::move(callback));
  return Subscription(core_, id);
}

std::optional<IdSpan> Document::change_span(OpId id) const {
  std::lock_guard l(core_->mu);
  auto span = core_->log.span_of(id.peer, id.counter);
  if (!span) return std::nullopt;
  return IdSpan{id.peer, span->first, span->second};
}

std::expected<std::vector<internal::Change>, CrdtError> Document::export_changes(const VersionVector& since) const {
  std::lock_guard l(core_->mu);
  return core_->export_locked(since);
}

std::expected<ImportStatus, CrdtError> Document::import_changes(std::vector<internal::Change> changes,
                                                                std::string_view origin) {
  return internal::import_into(core_, std::move(changes), origin, false);
}

namespace internal {

std::expected<ImportStatus, CrdtError> import_into(const std::shared_ptr<DocCore>& core_in, std::vector<Change> changes,
                                                  std::string_view origin, bool validated) {
  const auto core = core_in;  // a subscriber may drop the last handle to the Document
  std::lock_guard emit(core->emit_mu);
  core->commit_and_deliver();
  std::optional<EventBatch> local, imported;
  std::expected<ImportStatus, CrdtError> result = ImportStatus{};
  {
    std::lock_guard l(core->mu);
    local = core->commit_locked({}, {});  // writes another thread made meanwhile
    result = core->import_locked(std::move(changes), origin, &imported, validated);
  }
  core->deliver_local_updates();
  if (local) core->deliver(*local);
  if (imported) core->deliver(*imported);
  return result;
}

}  // namespace internal

std::shared_ptr<Document> Document::fork() const {
  auto doc = create();
  if (auto bytes = export_snapshot()) (void)doc->import(*bytes);
  return doc;
}

}  // namespace quarn::crdt
