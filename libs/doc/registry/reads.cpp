// Reading rows back into entities: the effective rows of a kind, the row
// decoders, the cached lists, and the repository looks laid over spaces.
#include <algorithm>
#include <typeindex>
#include <unordered_map>

#include "doc/internal/log.h"
#include "doc/registry/registry_doc.h"
#include "doc/workspace/rows.h"
#include "doc/workspace/workspace_doc.h"

namespace quarn::doc::registry {

namespace {

constexpr std::string_view kTarget = "quarn_doc::registry";

json::Value fields_object(const RegistryRow& row) {
  json::Object o;
  o.reserve(row.fields.size());
  for (const auto& [k, v] : row.fields) o.emplace(k, v);
  return json::Value(std::move(o));
}

template <class Raw>
std::optional<Raw> decode_row(const RegistryRow& row, std::expected<Raw, std::string> (*decode)(const json::Value&)) {
  auto raw = decode(fields_object(row));
  if (!raw) {
    internal::warn_on(kTarget, "skipping malformed registry row",
                      {{"kind", row.kind}, {"row", row.id}, {"error", raw.error()}});
    return std::nullopt;
  }
  return std::move(*raw);
}

template <class Entity, class Raw>
std::optional<Entity> entity_of(const RegistryRow& row, std::expected<Raw, std::string> (*decode)(const json::Value&),
                                Entity (*convert)(Raw)) {
  auto raw = decode_row(row, decode);
  if (!raw) return std::nullopt;
  return convert(std::move(*raw));
}

// The cached entities of one kind, refreshed: decodes only what changed.
template <class Entity, class Raw>
std::vector<Entity> rows_of(const RegistryDoc& doc, std::string_view kind,
                            std::expected<Raw, std::string> (*decode)(const json::Value&), Entity (*convert)(Raw)) {
  RowCache& cache = doc.cache();
  auto lock = cache.lock();
  row_cache::Entry& e = cache.entry(kind, std::type_index(typeid(Entity)));
  using Map = std::map<std::string, Entity, std::less<>>;
  if (!e.rows) e.rows = std::make_shared<Map>();
  auto* rows = static_cast<Map*>(e.rows.get());
  if (e.stale) {
    Map fresh;
    for (const auto& row : doc.effective_rows(kind)) {
      cache.count_decode();
      if (auto entity = entity_of(row, decode, convert)) fresh.insert_or_assign(row.id, std::move(*entity));
    }
    *rows = std::move(fresh);
    e.stale = false;
    e.dirty_ids.clear();
  } else {
    auto dirty = std::move(e.dirty_ids);
    e.dirty_ids.clear();
    for (const auto& id : dirty) {
      auto row = doc.effective_row(kind, id);
      std::optional<Entity> entity;
      if (row) {
        cache.count_decode();
        entity = entity_of(*row, decode, convert);
      }
      if (entity) {
        rows->insert_or_assign(id, std::move(*entity));
      } else if (auto it = rows->find(id); it != rows->end()) {
        rows->erase(it);
      }
    }
  }
  std::vector<Entity> out;
  out.reserve(rows->size());
  for (const auto& [id, entity] : *rows) out.push_back(entity);
  return out;
}

template <class Entity, class Key>
void sort_by(std::vector<Entity>& v, Key key) {
  auto less = [&](const Entity& a, const Entity& b) { return key(a) < key(b); };
  // Lists read from the cache usually come in order already; a merge sort
  // would still move every entity.
  if (!std::is_sorted(v.begin(), v.end(), less)) std::stable_sort(v.begin(), v.end(), less);
}

bool takes_part(const std::optional<std::string>& repo) {
  return repo && !repo->empty() && !repo->starts_with("local:");
}

}  // namespace

// ----- repository looks ----------------------------------------------------------

namespace repository_looks {

// The name and icon shared by the spaces of one repository, each with the
// clock of the write that set it.
struct RepositoryLook {
  std::optional<std::pair<std::string, std::optional<std::string>>> name_slot;
  std::optional<std::pair<std::string, std::optional<proto::SpaceIcon>>> icon_slot;

  void offer_name(const std::string& clock, std::optional<std::string> name) {
    if (!name_slot || clock > name_slot->first) name_slot.emplace(clock, std::move(name));
  }
  void offer_icon(const std::string& clock, std::optional<proto::SpaceIcon> icon) {
    if (!icon_slot || clock > icon_slot->first) icon_slot.emplace(clock, std::move(icon));
  }

  static RepositoryLook from_row(const std::optional<RegistryRow>& row) {
    RepositoryLook look;
    if (!row) return look;
    if (auto c = row->clocks.find("name"); c != row->clocks.end()) {
      auto f = row->fields.find("name");
      if (f == row->fields.end()) {
        look.offer_name(c->second, std::nullopt);
      } else if (f->second.is_string()) {
        look.offer_name(c->second, std::string(f->second.get_string()));
      }
    }
    if (auto c = row->clocks.find("icon"); c != row->clocks.end()) {
      auto f = row->fields.find("icon");
      if (f == row->fields.end()) {
        look.offer_icon(c->second, std::nullopt);
      } else if (auto icon = json::from_value<proto::SpaceIcon>(f->second)) {
        if (auto normal = icon->normalized(); normal && *normal) look.offer_icon(c->second, std::move(**normal));
      }
    }
    return look;
  }

  void observe_space(const proto::Space& space, const RegistryRow& row) {
    const std::string* created = nullptr;
    if (auto c = row.clocks.find("createdAt"); c != row.clocks.end()) created = &c->second;
    if (auto c = row.clocks.find("name"); c != row.clocks.end()) {
      bool default_name = false;
      if (created && *created == c->second) {
        if (!space.name) {
          default_name = true;
        } else {
          proto::Space unnamed = space;
          unnamed.name.reset();
          default_name = *space.name == unnamed.display_name();
        }
      }
      if (!default_name) offer_name(c->second, space.name);
    }
    if (auto c = row.clocks.find("icon"); c != row.clocks.end()) {
      if (row.fields.contains("icon")) {
        if (space.icon) offer_icon(c->second, space.icon);
      } else if (!(created && *created == c->second)) {
        offer_icon(c->second, std::nullopt);
      }
    }
  }

  void apply_to(proto::Space& space) const {
    if (name_slot) space.name = name_slot->second;
    if (icon_slot) space.icon = icon_slot->second;
  }
};

}  // namespace repository_looks

// ----- reads -----------------------------------------------------------------------

std::vector<RegistryRow> RegistryDoc::effective_rows(std::string_view kind) const {
  std::vector<std::string_view> ids;
  const RowMap* stored = nullptr;
  if (auto k = rows_.find(kind); k != rows_.end()) stored = &k->second;
  if (stored) {
    ids.reserve(stored->size());
    for (const auto& [id, row] : *stored) ids.push_back(id);
  }
  std::unordered_map<std::string_view, std::vector<const RowOp*>> queued;
  for (const auto& b : pending_) {
    for (const auto& op : b.ops) {
      if (op.kind != kind) continue;
      auto [it, fresh] = queued.try_emplace(op.id);
      if (fresh && (!stored || !stored->contains(op.id))) ids.push_back(op.id);
      it->second.push_back(&op);
    }
  }
  std::vector<RegistryRow> out;
  out.reserve(ids.size());
  for (std::string_view id : ids) {
    const RegistryRow* base = nullptr;
    if (stored) {
      if (auto r = stored->find(id); r != stored->end()) base = &r->second;
    }
    auto q = queued.find(id);
    if (q == queued.end()) {
      if (base && !base->deleted) out.push_back(*base);
      continue;
    }
    std::optional<RegistryRow> row;
    if (base) row = *base;
    for (const RowOp* op : q->second)
      if (auto a = apply_op(row, *op)) row = std::move(a->row);
    if (row && !row->deleted) out.push_back(std::move(*row));
  }
  return out;
}

std::expected<std::vector<proto::Chat>, DocError> RegistryDoc::read_chats() const {
  auto out = rows_of<proto::Chat, workspace::RawChat>(*this, "chats", workspace::decode_chat, workspace::chat_from);
  sort_by(out, [](const proto::Chat& c) -> const std::string& { return c.id; });
  return out;
}

std::expected<std::vector<proto::Device>, DocError> RegistryDoc::read_devices() const {
  auto out = rows_of<proto::Device, workspace::RawDevice>(*this, "devices", workspace::decode_device,
                                                          workspace::device_from);
  sort_by(out, [](const proto::Device& d) -> const std::string& { return d.id; });
  return out;
}

std::expected<std::vector<proto::Session>, DocError> RegistryDoc::read_sessions() const {
  auto out = rows_of<proto::Session, workspace::RawSession>(*this, "sessions", workspace::decode_session,
                                                            workspace::session_from);
  sort_by(out, [](const proto::Session& s) -> const std::string& { return s.chat_id; });
  return out;
}

std::vector<proto::Space> RegistryDoc::spaces_with_looks() const {
  std::vector<std::pair<proto::Space, RegistryRow>> pairs;
  for (auto& row : effective_rows("spaces")) {
    auto space = entity_of(row, workspace::decode_space, workspace::space_from);
    if (space) pairs.emplace_back(std::move(*space), std::move(row));
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first.id < b.first.id; });
  std::map<std::string, repository_looks::RepositoryLook, std::less<>> looks;
  for (const auto& [space, row] : pairs) {
    if (!takes_part(space.repository_id)) continue;
    auto it = looks.find(*space.repository_id);
    if (it == looks.end()) {
      auto look = repository_looks::RepositoryLook::from_row(
          effective_row("repositoryLooks", repository_look_id(*space.repository_id)));
      it = looks.emplace(*space.repository_id, std::move(look)).first;
    }
    it->second.observe_space(space, row);
  }
  std::vector<proto::Space> out;
  out.reserve(pairs.size());
  for (auto& [space, row] : pairs) {
    if (takes_part(space.repository_id)) looks.find(*space.repository_id)->second.apply_to(space);
    out.push_back(std::move(space));
  }
  return out;
}

std::vector<proto::Space> RegistryDoc::read_spaces() const { return spaces_with_looks(); }

std::expected<std::optional<proto::Chat>, DocError> RegistryDoc::chat(std::string_view id) const {
  auto row = effective_row("chats", id);
  if (!row) return std::optional<proto::Chat>();
  return entity_of(*row, workspace::decode_chat, workspace::chat_from);
}

std::expected<std::optional<proto::Space>, DocError> RegistryDoc::space(std::string_view id) const {
  auto row = effective_row("spaces", id);
  if (!row) return std::optional<proto::Space>();
  auto space = entity_of(*row, workspace::decode_space, workspace::space_from);
  if (!space || !takes_part(space->repository_id)) return space;
  for (auto& s : spaces_with_looks())
    if (s.id == id) return std::optional<proto::Space>(std::move(s));
  return std::optional<proto::Space>();
}

std::expected<workspace::WorkspaceContents, DocError> RegistryDoc::read_all() const {
  workspace::WorkspaceContents out;
  auto devices = read_devices();
  if (!devices) return std::unexpected(devices.error());
  out.devices = std::move(*devices);
  out.spaces = spaces_with_looks();
  auto chats = read_chats();
  if (!chats) return std::unexpected(chats.error());
  out.chats = std::move(*chats);
  auto sessions = read_sessions();
  if (!sessions) return std::unexpected(sessions.error());
  out.sessions = std::move(*sessions);
  return out;
}

}  // namespace quarn::doc::registry
