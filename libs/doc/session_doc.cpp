#include "doc/session_doc.h"

#include <algorithm>

#include "crdt/value_json.h"
#include "doc/internal/session_state.h"

namespace quarn::doc {

namespace internal {

namespace {
// Identities of the SessionDocs whose import runs on this thread, innermost last.
thread_local std::vector<const SessionState*> t_importing;
}  // namespace

bool importing_on_this_thread(const SessionState& s) {
  return std::find(t_importing.begin(), t_importing.end(), &s) != t_importing.end();
}

bool document_trusted(const SessionState& s) { return importing_on_this_thread(s) || !s.doc->has_uncommitted_ops(); }

void commit(SessionState& s) {
  ScopeLevel scope(s);
  s.doc->commit();
}

json::Value element_json(const crdt::Document& doc, const crdt::ContainerId& id) {
  return crdt::value_to_json(doc.get_map(id).get_deep_value());
}

void EntryChanges::observe_list(const crdt::EventBatch& batch, std::string_view root) {
  if (reset) return;
  auto under_root = [&](const crdt::ContainerDiff& diff) {
    if (diff.path.empty()) return false;
    const auto& first = diff.path.front().container;
    return first.is_root() && first.root_name() == root;
  };
  // Elements inserted by this batch are new to every reader; their contents
  // arrive with them and are not changes of a known element.
  std::unordered_set<crdt::ContainerId> inserted;
  for (const auto& diff : batch.diffs) {
    if (diff.path.size() != 1 || !under_root(diff)) continue;
    for (const auto& edit : diff.list_edits) {
      for (const auto& v : edit.inserted) {
        if (const auto* id = v.as_container()) inserted.insert(*id);
      }
    }
  }
  for (const auto& diff : batch.diffs) {
    if (diff.path.size() < 2 || !under_root(diff)) continue;
    const auto& element = diff.path[1].container;
    if (!inserted.contains(element)) changed.insert(element);
  }
}

namespace {

// Pops this document from the thread's importing list when the import ends.
class ImportingMark {
 public:
  explicit ImportingMark(const SessionState* s) : s_(s) { t_importing.push_back(s); }
  ~ImportingMark() {
    for (auto it = t_importing.rbegin(); it != t_importing.rend(); ++it) {
      if (*it == s_) {
        t_importing.erase(std::next(it).base());
        return;
      }
    }
  }
  ImportingMark(const ImportingMark&) = delete;
  ImportingMark& operator=(const ImportingMark&) = delete;

 private:
  const SessionState* s_;
};

}  // namespace

}  // namespace internal

using internal::ScopeLevel;
using internal::SessionState;

ChangeGuard::~ChangeGuard() {
  if (state_) state_->scope.leave();
}

SessionDoc::SessionDoc(std::unique_ptr<SessionState> state) : state_(std::move(state)) {}
SessionDoc::SessionDoc(SessionDoc&&) noexcept = default;
SessionDoc& SessionDoc::operator=(SessionDoc&&) noexcept = default;
SessionDoc::~SessionDoc() = default;

SessionDoc SessionDoc::from_doc(std::shared_ptr<crdt::Document> doc) {
  auto state = std::make_unique<SessionState>();
  state->doc = std::move(doc);
  // The callback keeps only what it needs: a document handle would keep the
  // document alive from inside itself.
  std::weak_ptr<crdt::Document> weak_doc = state->doc;
  auto entries = state->entry_changes;
  auto commands = state->command_changes;
  state->subscription = state->doc->subscribe([weak_doc, entries, commands](const crdt::EventBatch& batch) {
    crdt::Frontiers version = batch.to;
    if (auto d = weak_doc.lock()) version = d->frontiers();
    {
      std::lock_guard lock(entries->mutex);
      entries->changes.observe_list(batch, kMessagesRoot);
      entries->changes.seen_version = version;
    }
    {
      std::lock_guard lock(commands->mutex);
      commands->changes.observe_list(batch, kCommandsRoot);
      commands->changes.seen_version = version;
    }
  });
  return SessionDoc(std::move(state));
}

std::expected<SessionDoc, DocError> SessionDoc::init(std::string_view chat_id) {
  auto doc = crdt::Document::create();
  auto meta = doc->get_map(kMetaRoot);
  if (auto r = meta.insert("chatId", crdt::Value(chat_id)); !r) return std::unexpected(DocError::document(r.error().message()));
  if (auto r = meta.insert("schemaVersion", crdt::Value(std::int64_t{1})); !r)
    return std::unexpected(DocError::document(r.error().message()));
  SessionDoc session = from_doc(std::move(doc));
  session.commit();
  return session;
}

const std::shared_ptr<crdt::Document>& SessionDoc::doc() const { return state_->doc; }

std::expected<crdt::ImportStatus, DocError> SessionDoc::import(std::span<const std::uint8_t> bytes) const {
  return import_with(bytes, "");
}

std::expected<crdt::ImportStatus, DocError> SessionDoc::import_with(std::span<const std::uint8_t> bytes,
                                                                    std::string_view origin) const {
  ScopeLevel scope(*state_);
  internal::ImportingMark mark(state_.get());
  auto r = state_->doc->import(bytes, origin);
  if (!r) return std::unexpected(DocError::document(r.error().message()));
  return std::move(*r);
}

std::expected<std::vector<std::uint8_t>, DocError> SessionDoc::export_snapshot() const {
  std::expected<std::vector<std::uint8_t>, crdt::CrdtError> r = [&] {
    ScopeLevel scope(*state_);
    return state_->doc->export_snapshot();
  }();
  if (!r) return std::unexpected(DocError::schema(r.error().message()));
  return std::move(*r);
}

void SessionDoc::commit() const { internal::commit(*state_); }

std::optional<std::string> SessionDoc::chat_id() const {
  auto v = meta_map().get("chatId");
  if (!v) return std::nullopt;
  if (const auto* s = v->as_string()) return *s;
  return std::nullopt;
}

crdt::Map SessionDoc::meta_map() const { return state_->doc->get_map(kMetaRoot); }
crdt::List SessionDoc::root_list(std::string_view name) const { return state_->doc->get_list(name); }
crdt::MovableList SessionDoc::queue_list() const { return state_->doc->get_movable_list(kQueueRoot); }

ChangeGuard SessionDoc::enter_change_scope() const {
  state_->scope.enter();
  return ChangeGuard(state_.get());
}

bool SessionDoc::entry_cache_enabled() const { return state_->entry_cache_enabled.load(); }
void SessionDoc::set_entry_cache_enabled(bool enabled) const { state_->entry_cache_enabled.store(enabled); }

CacheStats SessionDoc::entry_cache_stats() const {
  std::lock_guard lock(state_->entry_cache_mutex);
  const auto& c = state_->entry_cache;
  return {c.misses, c.weight, c.published_weight, c.items.size()};
}

CacheStats SessionDoc::command_cache_stats() const {
  std::lock_guard lock(state_->command_cache_mutex);
  const auto& c = state_->command_cache;
  return {c.misses, c.weight, c.published_weight, c.items.size()};
}

std::uint64_t json_weight(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return 24 + v.get_string().size();
    case boost::json::kind::array: {
      std::uint64_t w = 24;
      for (const auto& e : v.get_array()) w += json_weight(e);
      return w;
    }
    case boost::json::kind::object: {
      std::uint64_t w = 48;
      for (const auto& kv : v.get_object()) w += 24 + kv.key().size() + json_weight(kv.value());
      return w;
    }
    default:
      return 16;
  }
}

crdt::Value json_to_doc_value(const json::Value& value) { return crdt::value_from_json(value); }

}  // namespace quarn::doc

namespace quarn::doc::internal {

namespace {
template <class L>
std::optional<crdt::Map> map_at_impl(const crdt::Document& doc, const L& list, std::size_t index) {
  auto v = list.get(index);
  if (!v) return std::nullopt;
  const auto* id = v->as_container();
  if (!id || id->type() != crdt::ContainerType::Map) return std::nullopt;
  return doc.get_map(*id);
}
}  // namespace

std::optional<crdt::Map> map_at(const crdt::Document& doc, const crdt::List& list, std::size_t index) {
  return map_at_impl(doc, list, index);
}
std::optional<crdt::Map> map_at(const crdt::Document& doc, const crdt::MovableList& list, std::size_t index) {
  return map_at_impl(doc, list, index);
}

std::optional<crdt::List> list_under(const crdt::Document& doc, const crdt::Map& map, std::string_view key) {
  auto v = map.get(key);
  if (!v) return std::nullopt;
  const auto* id = v->as_container();
  if (!id || id->type() != crdt::ContainerType::List) return std::nullopt;
  return doc.get_list(*id);
}

std::optional<std::string> string_under(const crdt::Map& map, std::string_view key) {
  auto v = map.get(key);
  if (!v) return std::nullopt;
  if (const auto* s = v->as_string()) return *s;
  return std::nullopt;
}

json::Value deep_json(const crdt::Document& doc, const crdt::Value& value) {
  const auto* id = value.as_container();
  if (!id) return crdt::value_to_json(value);
  switch (id->type()) {
    case crdt::ContainerType::Map:
      return crdt::value_to_json(doc.get_map(*id).get_deep_value());
    case crdt::ContainerType::List:
      return crdt::value_to_json(doc.get_list(*id).get_deep_value());
    case crdt::ContainerType::MovableList:
      return crdt::value_to_json(doc.get_movable_list(*id).get_deep_value());
    case crdt::ContainerType::Text:
      return crdt::value_to_json(doc.get_text(*id).get_deep_value());
  }
  return nullptr;
}

}  // namespace quarn::doc::internal
