// The one-time seed from the older workspace document: one upsert per record,
// stamped in the past by the record's own latest time so every later write wins.
#include <initializer_list>

#include "doc/registry/encode.h"
#include "doc/registry/registry_doc.h"
#include "doc/workspace/workspace_doc.h"

namespace quarn::doc::registry {
namespace {

std::string seed_stamp(std::initializer_list<std::optional<base::UtcTime>> times) {
  std::int64_t m = 1;
  bool any = false;
  std::int64_t latest = 0;
  for (const auto& t : times) {
    if (!t) continue;
    std::int64_t ms = t->unix_millis();
    if (!any || ms > latest) latest = ms;
    any = true;
  }
  if (any && latest >= 1) m = latest;
  return stamp_text(m, 0, "migration");
}

RowOp seed_op(std::string kind, std::string id, FieldMap set, std::string hlc) {
  RowOp op;
  op.kind = std::move(kind);
  op.id = std::move(id);
  op.op = OpKind::kUpsert;
  op.set = std::move(set);
  op.hlc = std::move(hlc);
  return op;
}

}  // namespace

std::expected<std::size_t, DocError> RegistryDoc::seed_from_workspace(const workspace::WorkspaceContents& contents) {
  std::vector<RowOp> ops;
  ops.reserve(contents.devices.size() + contents.spaces.size() + contents.chats.size() + contents.sessions.size());
  for (const auto& d : contents.devices)
    ops.push_back(seed_op("devices", d.id, encode::device_fields(d), seed_stamp({d.last_seen_at, d.created_at})));
  for (const auto& s : contents.spaces)
    ops.push_back(seed_op("spaces", s.id, encode::space_fields(s, false), seed_stamp({s.git_checked_at, s.created_at})));
  for (const auto& c : contents.chats) {
    FieldMap set = encode::chat_fields(c);
    set.erase("sourceContext");
    set.erase("roomGen");
    ops.push_back(seed_op("chats", c.id, std::move(set), seed_stamp({c.last_message_at, c.last_seen_at, c.created_at})));
  }
  for (const auto& s : contents.sessions) {
    FieldMap set = encode::session_fields(s);
    set.erase("backgroundTasks");
    set.erase("waiting");
    ops.push_back(seed_op("sessions", s.chat_id, std::move(set), seed_stamp({s.updated_at, s.started_at})));
  }
  std::size_t total = ops.size();
  for (std::size_t at = 0; at < ops.size(); at += kBatchOps) {
    std::size_t end = std::min(ops.size(), at + kBatchOps);
    std::vector<RowOp> group(std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(at)),
                             std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(end)));
    commit_local_ops(std::move(group));
  }
  return total;
}

void RegistryDoc::observe_row_clocks(std::string_view kind, std::string_view id) {
  auto row = effective_row(kind, id);
  if (!row) return;
  const std::string* newest = row->del_hlc ? &*row->del_hlc : nullptr;
  for (const auto& [name, clock] : row->clocks)
    if (!newest || clock > *newest) newest = &clock;
  if (!newest) return;
  std::string_view s = *newest;
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return;
  std::string_view ms_text = s.substr(0, dash);
  std::string_view rest = s.substr(dash + 1);
  auto dash2 = rest.find('-');
  std::string_view counter_text = dash2 == std::string_view::npos ? rest : rest.substr(0, dash2);
  auto parse_i64 = [](std::string_view t) -> std::optional<std::int64_t> {
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    __int128 v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
      if (v > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
    }
    if (neg) v = -v;
    if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
    return static_cast<std::int64_t>(v);
  };
  auto parse_u32 = [](std::string_view t) -> std::optional<std::uint32_t> {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
  };
  // A stamp before 1970 starts with "-", so its millisecond text is empty and nothing moves.
  auto ms = parse_i64(ms_text);
  auto counter = parse_u32(counter_text);
  if (!ms || !counter) return;
  if (std::pair(*ms, *counter) > std::pair(clock_.last_ms, clock_.counter)) {
    clock_.last_ms = *ms;
    clock_.counter = *counter;
  }
}

}  // namespace quarn::doc::registry
