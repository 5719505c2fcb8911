// The account-wide sidebar: pins, sections and the location of each chat,
// kept as ordinary rows with per-field clocks.
#include <algorithm>
#include <set>

#include "base/text.h"
#include "doc/registry/encode.h"
#include "doc/registry/registry_doc.h"
#include "proto/sidebar_pins.h"
#include "proto/workspace_records.h"

namespace quarn::doc::registry {
namespace {

constexpr std::string_view kPins = "sidebarPins";
constexpr std::string_view kLocations = "sidebarLocations";
constexpr std::string_view kSections = "sidebarSections";
constexpr std::string_view kPreferences = "preferences";
constexpr std::size_t kPinLimit = 200;

bool valid_id(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == ':' || c == '_' || c == '@';
    if (!ok) return false;
  }
  return true;
}

bool valid_section_id(std::string_view s) { return valid_id(s) && s != "pinned"; }

bool valid_name(std::string_view s) { return !base::is_blank(s) && base::count_chars(s) <= 120; }

bool valid_order_key(std::string_view s) {
  if (s.empty() || s.size() > proto::kMaxPinKeyLength || s.back() == '0') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> order_key_of(const RegistryRow& row) {
  auto it = row.fields.find("orderKey");
  if (it == row.fields.end() || !it->second.is_string()) return std::nullopt;
  std::string_view k = it->second.get_string();
  if (!valid_order_key(k)) return std::nullopt;
  return std::string(k);
}

const std::string* clock_of(const RegistryRow& row, const std::string& name) {
  auto it = row.clocks.find(name);
  return it == row.clocks.end() ? nullptr : &it->second;
}

bool field_is_true(const RegistryRow& row, const std::string& name) {
  auto it = row.fields.find(name);
  return it != row.fields.end() && it->second.is_bool() && it->second.get_bool();
}

DocError refusal(std::string_view message) { return DocError::schema(std::string(message)); }

// A section change as the app sends it, tagged by "action".
struct SectionChange {
  std::string action;
  std::string id;
  std::string name;
  bool collapsed = false;
  std::string session_id;
  std::optional<std::string> section_id;
  std::optional<std::string> after;
  std::optional<std::string> before;
  std::vector<proto::SidebarSection> sections;
};

constexpr std::string_view kSectionActions[] = {"create", "rename", "collapse", "delete", "assign", "import", "move"};

}  // namespace
}  // namespace quarn::doc::registry


namespace quarn::doc::registry {
namespace {

// The section change the app sent, in the form the section steps use.
SectionChange section_change_of(const proto::SidebarSectionChange& change) {
  SectionChange c;
  c.action = std::string(kSectionActions[static_cast<std::size_t>(change.action)]);
  c.id = change.id;
  c.name = change.name;
  c.collapsed = change.collapsed;
  c.session_id = change.session_id;
  c.section_id = change.section_id;
  c.after = change.after;
  c.before = change.before;
  c.sections = change.sections;
  return c;
}

}  // namespace

// ----- locations and pins ---------------------------------------------------------

std::string RegistryDoc::sidebar_location(std::string_view chat_id, const RegistryRow* pin_row) const {
  auto loc = effective_row(kLocations, chat_id);
  const std::string* l = loc ? clock_of(*loc, "location") : nullptr;
  const std::string* p = pin_row ? clock_of(*pin_row, "pinned") : nullptr;
  if (l && (!p || *l >= *p)) {
    auto it = loc->fields.find("location");
    if (it != loc->fields.end() && it->second.is_string()) return std::string(it->second.get_string());
    return {};
  }
  if (pin_row && field_is_true(*pin_row, "pinned")) return "pinned";
  return {};
}

void RegistryDoc::set_sidebar_location(std::string_view chat_id, std::string location) {
  observe_row_clocks(kLocations, chat_id);
  observe_row_clocks(kPins, chat_id);
  local_op(std::string(kLocations), std::string(chat_id), OpKind::kUpsert,
           {{"location", encode::text(location)}});
}

std::vector<Keyed> RegistryDoc::ordered_sidebar_pins() const {
  std::vector<Keyed> out;
  for (const auto& row : effective_rows(kPins)) {
    if (sidebar_location(row.id, &row) != "pinned") continue;
    auto key = order_key_of(row);
    if (!key) continue;
    out.push_back(Keyed{row.id, std::move(key)});
  }
  std::sort(out.begin(), out.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(*a.key, a.id) < std::tie(*b.key, b.id);
  });
  return out;
}

std::optional<SidebarPreferences> RegistryDoc::sidebar_preferences() const {
  if (!effective_row(kPreferences, "sidebarPins")) return std::nullopt;
  SidebarPreferences prefs;
  for (auto& k : ordered_sidebar_pins()) prefs.pinned.push_back(std::move(k.id));
  for (const auto& [row, key] : ordered_sidebar_sections()) {
    auto name = row.fields.find("name");
    if (name == row.fields.end() || !name->second.is_string()) continue;
    proto::SidebarSection s;
    s.id = row.id;
    s.name = std::string(name->second.get_string());
    for (auto& m : sidebar_section_members(row.id)) s.session_ids.push_back(std::move(m.id));
    auto collapsed = row.fields.find("collapsed");
    s.collapsed = collapsed != row.fields.end() && collapsed->second.is_bool() && collapsed->second.get_bool();
    prefs.sections.push_back(std::move(s));
  }
  return prefs;
}

namespace {

std::vector<std::string> pinned_ids(const RegistryDoc& doc) {
  std::vector<std::string> out;
  if (!doc.effective_row(kPreferences, "sidebarPins")) return out;
  for (auto& k : doc.ordered_sidebar_pins()) out.push_back(std::move(k.id));
  return out;
}

void ensure_marker(RegistryDoc& doc) {
  if (!doc.effective_row(kPreferences, "sidebarPins"))
    doc.local_op(std::string(kPreferences), "sidebarPins", OpKind::kUpsert, {{"initialized", json::Value(true)}});
}

RowOp stamped_upsert(std::string_view kind, std::string_view id, FieldMap set, std::string hlc) {
  RowOp op;
  op.kind = std::string(kind);
  op.id = std::string(id);
  op.op = OpKind::kUpsert;
  op.set = std::move(set);
  op.hlc = std::move(hlc);
  return op;
}

std::expected<std::pair<std::string, std::string>, DocError> order_key_for_move(
    RegistryDoc& doc, std::string_view kind, std::vector<Keyed> list, std::string_view id,
    const std::optional<std::string>& after, const std::optional<std::string>& before) {
  std::erase_if(list, [&](const Keyed& k) { return k.id == id; });
  bool missing = std::any_of(list.begin(), list.end(), [](const Keyed& k) { return !k.key; });
  if (missing) {
    std::optional<std::string> lower;
    for (const auto& k : list)
      if (k.key) lower = k.key;
    bool rekey_all = !proto::pin_order_key_between(lower, std::nullopt, "probe").has_value();
    if (rekey_all) lower.reset();
    for (auto& k : list) {
      if (k.key && !rekey_all) continue;
      doc.observe_row_clocks(kind, k.id);
      std::string t = doc.tick();
      auto key = proto::pin_order_key_between(lower, std::nullopt, t);
      if (!key) return std::unexpected(refusal(key.error()));
      std::vector<RowOp> ops;
      ops.push_back(stamped_upsert(kind, k.id, {{"orderKey", encode::text(*key)}}, t));
      doc.commit_local_ops(std::move(ops));
      k.key = *key;
      lower = *key;
    }
  }
  std::size_t h = list.size();
  auto find = [&](const std::optional<std::string>& anchor) -> std::optional<std::size_t> {
    if (!anchor) return std::nullopt;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].id == *anchor) return i;
    return std::nullopt;
  };
  if (auto b = find(before)) {
    h = *b;
  } else if (auto a = find(after)) {
    h = *a + 1;
  }
  std::optional<std::string> lower = h > 0 ? list[h - 1].key : std::nullopt;
  std::optional<std::string> upper = h < list.size() ? list[h].key : std::nullopt;
  std::string t = doc.tick();
  auto key = proto::pin_order_key_between(lower, upper, t);
  if (!key) return std::unexpected(refusal(key.error()));
  return std::make_pair(std::move(*key), std::move(t));
}

}  // namespace

std::expected<bool, DocError> RegistryDoc::reconcile_sidebar_pins(bool synced) {
  if (!synced) return false;
  auto chats = read_chats();
  if (!chats) return std::unexpected(chats.error());
  bool existed = effective_row(kPreferences, "sidebarPins").has_value();
  ensure_marker(*this);
  std::set<std::string, std::less<>> ids;
  for (const auto& c : *chats) ids.insert(c.id);
  bool withdrew = false;
  for (const auto& pin : ordered_sidebar_pins()) {
    if (ids.contains(pin.id)) continue;
    proto::SidebarPinChange unpin;
    unpin.action = proto::SidebarPinChange::Action::kUnpin;
    unpin.session_id = pin.id;
    if (auto r = change_sidebar_pin(unpin); !r) return std::unexpected(r.error());
    withdrew = true;
  }
  return !existed || withdrew;
}

// ----- sections ----------------------------------------------------------------------

std::vector<std::pair<RegistryRow, std::optional<std::string>>> RegistryDoc::ordered_sidebar_sections() const {
  std::vector<std::pair<RegistryRow, std::optional<std::string>>> out;
  for (auto& row : effective_rows(kSections)) {
    if (field_is_true(row, "deleted")) continue;
    auto key = order_key_of(row);
    out.emplace_back(std::move(row), std::move(key));
  }
  auto created = [](const RegistryRow& r) -> std::optional<std::string_view> {
    auto it = r.fields.find("createdAt");
    if (it == r.fields.end() || !it->second.is_string()) return std::nullopt;
    return std::string_view(it->second.get_string());
  };
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    if (a.second) {
      if (*a.second != *b.second) return *a.second < *b.second;
      return a.first.id < b.first.id;
    }
    auto ca = created(a.first);
    auto cb = created(b.first);
    if (ca.has_value() != cb.has_value()) return !ca.has_value();
    if (ca && *ca != *cb) return *ca < *cb;
    return a.first.id < b.first.id;
  });
  return out;
}

std::vector<Keyed> RegistryDoc::sidebar_section_members(std::string_view section_id) const {
  std::vector<Keyed> out;
  for (const auto& row : effective_rows(kLocations)) {
    auto pin = effective_row(kPins, row.id);
    if (sidebar_location(row.id, pin ? &*pin : nullptr) != section_id) continue;
    std::optional<std::string> key = order_key_of(row);
    if (key) {
      const std::string* loc_clock = clock_of(row, "location");
      const std::string* key_clock = clock_of(row, "orderKey");
      if (loc_clock && !(key_clock && *key_clock >= *loc_clock)) key.reset();
    }
    out.push_back(Keyed{row.id, std::move(key)});
  }
  std::sort(out.begin(), out.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key.has_value() != b.key.has_value()) return a.key.has_value();
    if (a.key && *a.key != *b.key) return *a.key < *b.key;
    return a.id < b.id;
  });
  return out;
}

namespace {

bool section_live(const RegistryDoc& doc, std::string_view id) {
  auto row = doc.effective_row(kSections, id);
  return row && !field_is_true(*row, "deleted");
}

std::expected<void, DocError> place_in_section(RegistryDoc& doc, std::string_view chat, std::string_view section,
                                               const std::optional<std::string>& after,
                                               const std::optional<std::string>& before) {
  doc.observe_row_clocks(kLocations, chat);
  doc.observe_row_clocks(kPins, chat);
  auto members = doc.sidebar_section_members(section);
  auto placed = order_key_for_move(doc, kLocations, std::move(members), chat, after, before);
  if (!placed) return std::unexpected(placed.error());
  std::vector<RowOp> ops;
  ops.push_back(stamped_upsert(kLocations, chat,
                               {{"location", encode::text(section)}, {"orderKey", encode::text(placed->first)}},
                               placed->second));
  doc.commit_local_ops(std::move(ops));
  return {};
}

std::expected<void, DocError> change_sidebar_section(RegistryDoc& doc, const SectionChange& c) {
  const std::string& a = c.action;
  if (a == "create" || a == "rename") {
    if (!valid_section_id(c.id) || !valid_name(c.name)) return std::unexpected(refusal("Invalid section name or ID"));
  } else if (a == "collapse" || a == "delete") {
    if (!valid_section_id(c.id)) return std::unexpected(refusal("Invalid section ID"));
  } else if (a == "assign") {
    bool ok = valid_id(c.session_id) && (!c.section_id || valid_section_id(*c.section_id)) &&
              (!c.after || valid_id(*c.after)) && (!c.before || valid_id(*c.before));
    if (!ok) return std::unexpected(refusal("Invalid section membership"));
  } else if (a == "import") {
    for (const auto& s : c.sections) {
      bool ok = valid_section_id(s.id) && valid_name(s.name) &&
                std::all_of(s.session_ids.begin(), s.session_ids.end(), [](const auto& id) { return valid_id(id); });
      if (!ok) return std::unexpected(refusal("Invalid section import"));
    }
  } else {
    bool ok = valid_section_id(c.id) && (!c.after || valid_section_id(*c.after)) &&
              (!c.before || valid_section_id(*c.before));
    if (!ok) return std::unexpected(refusal("Invalid section move"));
  }
  ensure_marker(doc);

  if (a == "create") {
    if (doc.effective_row_with_tombstone(kSections, c.id)) return {};
    std::string t0 = doc.tick();
    doc.local_op(std::string(kSections), c.id, OpKind::kUpsert,
                 {{"name", encode::text(c.name)},
                  {"collapsed", json::Value(false)},
                  {"deleted", json::Value(false)},
                  {"createdAt", encode::text(t0)}});
  } else if (a == "rename" || a == "collapse") {
    if (!section_live(doc, c.id)) return {};
    doc.observe_row_clocks(kSections, c.id);
    FieldMap set;
    if (a == "rename") {
      set.emplace("name", encode::text(c.name));
    } else {
      set.emplace("collapsed", json::Value(c.collapsed));
    }
    doc.local_op(std::string(kSections), c.id, OpKind::kUpsert, std::move(set));
  } else if (a == "delete") {
    doc.observe_row_clocks(kSections, c.id);
    doc.local_op(std::string(kSections), c.id, OpKind::kUpsert, {{"deleted", json::Value(true)}});
  } else if (a == "move") {
    if (!section_live(doc, c.id)) return {};
    doc.observe_row_clocks(kSections, c.id);
    std::vector<Keyed> list;
    for (auto& [row, key] : doc.ordered_sidebar_sections()) list.push_back(Keyed{row.id, key});
    auto placed = order_key_for_move(doc, kSections, std::move(list), c.id, c.after, c.before);
    if (!placed) return std::unexpected(placed.error());
    std::vector<RowOp> ops;
    ops.push_back(stamped_upsert(kSections, c.id, {{"orderKey", encode::text(placed->first)}}, placed->second));
    doc.commit_local_ops(std::move(ops));
  } else if (a == "assign") {
    if (c.section_id && !section_live(doc, *c.section_id)) return std::unexpected(refusal("Section no longer exists"));
    if (!doc.effective_row("chats", c.session_id)) return std::unexpected(refusal("Session no longer exists"));
    doc.observe_row_clocks(kPins, c.session_id);
    doc.local_op(std::string(kPins), c.session_id, OpKind::kUpsert, {{"pinned", json::Value(false)}});
    if (!c.section_id) {
      doc.set_sidebar_location(c.session_id, "");
      return {};
    }
    if (auto r = place_in_section(doc, c.session_id, *c.section_id, c.after, c.before); !r) return r;
    SectionChange expand;
    expand.action = "collapse";
    expand.id = *c.section_id;
    expand.collapsed = false;
    return change_sidebar_section(doc, expand);
  } else {  // import
    for (const auto& s : c.sections) {
      if (doc.effective_row_with_tombstone(kSections, s.id)) continue;
      SectionChange create;
      create.action = "create";
      create.id = s.id;
      create.name = s.name;
      if (auto r = change_sidebar_section(doc, create); !r) return r;
      for (const auto& chat : s.session_ids) {
        if (doc.effective_row_with_tombstone(kLocations, chat)) continue;
        auto pins = doc.ordered_sidebar_pins();
        if (std::any_of(pins.begin(), pins.end(), [&](const Keyed& k) { return k.id == chat; })) continue;
        if (!doc.effective_row("chats", chat)) continue;
        if (auto r = place_in_section(doc, chat, s.id, std::nullopt, std::nullopt); !r) return r;
      }
      SectionChange collapse;
      collapse.action = "collapse";
      collapse.id = s.id;
      collapse.collapsed = s.collapsed;
      if (auto r = change_sidebar_section(doc, collapse); !r) return r;
    }
  }
  return {};
}

}  // namespace

// ----- the entry point ------------------------------------------------------------------

std::expected<void, DocError> RegistryDoc::change_sidebar_pin(const proto::SidebarPinChange& change) {
  using Action = proto::SidebarPinChange::Action;
  if (change.action == Action::kSection) {
    return change_sidebar_section(*this, section_change_of(change.change));
  }
  const std::string& s = change.session_id;
  if (!valid_id(s)) return std::unexpected(refusal("Invalid pinned session ID"));
  std::vector<std::string> pins = pinned_ids(*this);
  bool pinned = std::find(pins.begin(), pins.end(), s) != pins.end();
  if (change.action == Action::kPin) {
    if (!pinned && pins.size() >= kPinLimit) return std::unexpected(refusal("You can pin up to 200 sessions"));
    if (!effective_row("chats", s)) return std::unexpected(refusal("Session no longer exists"));
  }
  ensure_marker(*this);
  observe_row_clocks(kLocations, s);
  observe_row_clocks(kPins, s);
  if (change.action == Action::kUnpin) {
    if (pinned) set_sidebar_location(s, "");
    local_op(std::string(kPins), s, OpKind::kUpsert, {{"pinned", json::Value(false)}});
    return {};
  }
  if (change.action == Action::kMove && !pinned) return {};
  std::map<std::string, std::string, std::less<>> keys;
  for (auto& k : ordered_sidebar_pins()) keys.emplace(k.id, *k.key);
  std::vector<std::string> list = pins;
  change.project(list);
  std::size_t i = static_cast<std::size_t>(std::find(list.begin(), list.end(), s) - list.begin());
  auto key_at = [&](std::size_t j) -> std::optional<std::string> {
    auto it = keys.find(list[j]);
    return it == keys.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::optional<std::string> lower = i > 0 ? key_at(i - 1) : std::nullopt;
  std::optional<std::string> upper = i + 1 < list.size() ? key_at(i + 1) : std::nullopt;
  std::string t = tick();
  auto key = proto::pin_order_key_between(lower, upper, t);
  if (!key) return std::unexpected(refusal(key.error()));
  FieldMap set{{"orderKey", encode::text(*key)}};
  if (change.action == Action::kPin) {
    set.emplace("pinned", json::Value(true));
    set_sidebar_location(s, "pinned");
  }
  std::vector<RowOp> ops;
  ops.push_back(stamped_upsert(kPins, s, std::move(set), std::move(t)));
  commit_local_ops(std::move(ops));
  return {};
}

}  // namespace quarn::doc::registry
