#include "crdt/internal/doc_core.h"

#include <algorithm>
#include <tuple>

#include "base/json/parse.h"
#include "crdt/encoding/change_codec.h"
#include "crdt/internal/utf8.h"

namespace quarn::crdt::internal {

namespace {

CrdtError out_of_bounds(std::string what) { return CrdtError(CrdtError::Kind::OutOfBounds, std::move(what)); }
CrdtError wrong_type(std::string what) { return CrdtError(CrdtError::Kind::WrongType, std::move(what)); }

bool is_seq(ContainerType t) { return t != ContainerType::Map; }

// Last-writer-wins order of two writes.
bool wins(Lamport l1, PeerId p1, Lamport l2, PeerId p2) { return std::tie(l1, p1) > std::tie(l2, p2); }

// A plain value holds no container id at any depth.
bool is_plain(const Value& v) { return v.plain_depth(json::kMaxDepth).has_value(); }

// Refuses a plain value nested deeper than the readers of the document's
// exports (its own decoder and the JSON reader) accept.
std::expected<void, CrdtError> check_depth(const Value& v) {
  const auto depth = v.plain_depth(json::kMaxDepth);
  if (depth && *depth > json::kMaxDepth)
    return std::unexpected(CrdtError(CrdtError::Kind::InvalidArgument, "a value nested deeper than " +
                                                                          std::to_string(json::kMaxDepth) +
                                                                          " levels cannot be stored"));
  return {};
}

constexpr int kMaxDepth = 512;

}  // namespace

ContainerDiff& DocCore::Recorder::at(const ContainerId& id) {
  auto [it, fresh] = index.try_emplace(id, diffs.size());
  if (fresh) {
    diffs.emplace_back();
    diffs.back().target = id;
  }
  return diffs[it->second];
}

DocCore::DocCore(PeerId p) : peer(p) {}

ContainerState* DocCore::find(const ContainerId& id) const {
  if (last_container_ && last_container_->id == id) return last_container_;
  auto it = containers.find(id);
  if (it == containers.end()) return nullptr;
  last_container_ = it->second.get();
  return last_container_;
}

ContainerState& DocCore::get_or_create(const ContainerId& id) {
  if (last_container_ && last_container_->id == id) return *last_container_;
  auto& slot = containers[id];
  if (!slot) {
    slot = std::make_unique<ContainerState>();
    slot->id = id;
    if (is_seq(id.type())) slot->seq = std::make_unique<Seq>();
  }
  last_container_ = slot.get();
  return *slot;
}

bool DocCore::container_known(const ContainerId& id) const {
  if (id.is_root()) return true;
  const OpId op = id.op_id();
  if (vv.includes(op)) return true;
  return txn && op.peer == txn->id.peer && op.counter >= txn->id.counter &&
         op.counter < txn->id.counter + static_cast<Counter>(txn_len);
}

OpId DocCore::next_op_id() {
  if (txn) return {peer, txn->id.counter + static_cast<Counter>(txn_len)};
  return {peer, vv.get(peer)};
}

// ---------------------------------------------------------------- applying

void DocCore::apply_op(const Op& op, PeerId op_peer, Lamport lamport, const Seq::Cursor* local_at) {
  ContainerState& cs = get_or_create(op.container);
  cs.written = true;
  const OpId op_id{op_peer, op.counter};
  const ContainerType type = op.container.type();
  auto make_child = [&](const Value& v, OpId elem, const std::string* key) {
    if (!v.is_container()) return;
    ContainerState& child = get_or_create(*v.as_container());
    child.parent = cs.id;
    if (key) {
      child.parent_key = *key;
    } else {
      child.parent_elem = elem;
    }
  };

  if (auto* set = std::get_if<MapSet>(&op.content)) {
    auto [it, fresh] = cs.map.try_emplace(set->key);
    MapEntry& e = it->second;
    if (!fresh && !wins(lamport, op_peer, e.lamport, e.peer)) return;
    if (!fresh && e.value) --cs.map_live;
    e.value = set->value;
    e.lamport = lamport;
    e.peer = op_peer;
    if (e.value) {
      ++cs.map_live;
      make_child(*e.value, {}, &set->key);
    }
    if (record) recorder->at(cs.id).map_edits.push_back({set->key, set->value});
    return;
  }

  if (auto* ins = std::get_if<ListInsert>(&op.content)) {
    const auto n = static_cast<std::uint32_t>(ins->values.size());
    if (n == 0) return;
    SeqRun run;
    run.id = op_id;
    run.len = n;
    run.has_left = ins->left.has_value();
    if (ins->left) run.left = *ins->left;
    run.has_right = ins->right.has_value();
    if (ins->right) run.right = *ins->right;
    if (type == ContainerType::MovableList) {
      run.content = static_cast<std::uint32_t>(cs.slot_elem.size());
      for (std::uint32_t i = 0; i < n; ++i) {
        const OpId elem{op_peer, op.counter + static_cast<Counter>(i)};
        cs.slot_elem.push_back(elem);
        cs.elems[elem] = MovElem{ins->values[i], lamport + i, op_peer, elem, lamport + i, op_peer, false};
      }
    } else {
      run.content = static_cast<std::uint32_t>(cs.values.size());
      cs.values.insert(cs.values.end(), ins->values.begin(), ins->values.end());
    }
    Seq::Cursor at = local_at ? *local_at : cs.seq->integrate_position(ins->left, ins->right, op_peer);
    const std::uint64_t index = cs.seq->insert(at, run, record);
    for (std::uint32_t i = 0; i < n; ++i) make_child(ins->values[i], {op_peer, op.counter + static_cast<Counter>(i)}, nullptr);
    if (record) recorder->at(cs.id).list_edits.push_back({index, 0, ins->values});
    return;
  }

  if (auto* ins = std::get_if<TextInsert>(&op.content)) {
    const auto content = static_cast<std::uint32_t>(cs.text.size());
    const std::size_t scalars = utf8_decode_append(cs.text, ins->text);
    if (scalars == 0) return;
    SeqRun run;
    run.id = op_id;
    run.len = static_cast<std::uint32_t>(scalars);
    run.has_left = ins->left.has_value();
    if (ins->left) run.left = *ins->left;
    run.has_right = ins->right.has_value();
    if (ins->right) run.right = *ins->right;
    run.content = content;
    Seq::Cursor at = local_at ? *local_at : cs.seq->integrate_position(ins->left, ins->right, op_peer);
    const std::uint64_t index = cs.seq->insert(at, run, record);
    if (record) recorder->at(cs.id).text_edits.push_back({index, 0, ins->text});
    return;
  }

  if (auto* del = std::get_if<SeqDelete>(&op.content)) {
    auto on_hide = [&](std::uint64_t index, std::uint32_t count) {
      if (!record) return;
      auto& d = recorder->at(cs.id);
      if (type == ContainerType::Text) {
        d.text_edits.push_back({index, count, {}});
      } else {
        d.list_edits.push_back({index, count, {}});
      }
    };
    if (type != ContainerType::MovableList) {
      for (const IdSpan& s : del->spans) {
        if (s.end <= s.start) continue;
        cs.seq->set_visible({s.peer, s.start}, static_cast<std::uint32_t>(s.end - s.start), false, on_hide, record);
      }
      return;
    }
    auto kill = [&](MovElem& e) {
      if (e.deleted) return;
      e.deleted = true;
      cs.seq->set_visible(e.slot, 1, false, on_hide);
    };
    for (const IdSpan& s : del->spans) {
      if (s.end <= s.start) continue;
      const auto span_len = static_cast<std::uint64_t>(s.end - s.start);
      if (span_len <= cs.elems.size()) {
        for (Counter c = s.start; c < s.end; ++c) {
          auto it = cs.elems.find({s.peer, c});
          if (it != cs.elems.end()) kill(it->second);
        }
      } else {
        // A span wider than the list: walk the elements instead of the span,
        // in id order so every replica records the same edits.
        std::vector<OpId> hit;
        for (auto& [id, e] : cs.elems)
          if (id.peer == s.peer && id.counter >= s.start && id.counter < s.end) hit.push_back(id);
        std::sort(hit.begin(), hit.end());
        for (auto& id : hit) kill(cs.elems[id]);
      }
    }
    return;
  }

  if (auto* mv = std::get_if<ListMove>(&op.content)) {
    SeqRun run;
    run.id = op_id;
    run.len = 1;
    run.has_left = mv->left.has_value();
    if (mv->left) run.left = *mv->left;
    run.has_right = mv->right.has_value();
    if (mv->right) run.right = *mv->right;
    run.visible = false;
    run.content = static_cast<std::uint32_t>(cs.slot_elem.size());
    cs.slot_elem.push_back(mv->elem);
    Seq::Cursor at = local_at ? *local_at : cs.seq->integrate_position(mv->left, mv->right, op_peer);
    cs.seq->insert(at, run);
    auto it = cs.elems.find(mv->elem);
    if (it == cs.elems.end()) return;
    MovElem& e = it->second;
    if (!wins(lamport, op_peer, e.slot_lamport, e.slot_peer)) return;
    const OpId old = e.slot;
    e.slot = op_id;
    e.slot_lamport = lamport;
    e.slot_peer = op_peer;
    if (e.deleted) return;
    cs.seq->set_visible(old, 1, false, [&](std::uint64_t index, std::uint32_t count) {
      if (record) recorder->at(cs.id).list_edits.push_back({index, count, {}});
    });
    cs.seq->set_visible(op_id, 1, true, [&](std::uint64_t index, std::uint32_t) {
      if (record) recorder->at(cs.id).list_edits.push_back({index, 0, {e.value}});
    });
    return;
  }

  if (auto* set = std::get_if<ListSet>(&op.content)) {
    auto it = cs.elems.find(set->elem);
    if (it == cs.elems.end()) return;
    MovElem& e = it->second;
    if (!wins(lamport, op_peer, e.value_lamport, e.value_peer)) return;
    e.value = set->value;
    e.value_lamport = lamport;
    e.value_peer = op_peer;
    if (record && !e.deleted) {
      if (auto c = cs.seq->find(e.slot); c && cs.seq->run_at(*c).visible)
        recorder->at(cs.id).list_edits.push_back({cs.seq->visible_index(*c), 1, {set->value}});
    }
    return;
  }
}


// ---------------------------------------------------------------- local writes

namespace {
Change& ensure_txn(DocCore& d) {
  if (!d.txn) {
    d.txn.emplace(std::move(d.spare_txn));
    d.txn->id = {d.peer, d.vv.get(d.peer)};
    d.txn->lamport = d.next_lamport;
    d.txn->deps.assign(d.frontiers.begin(), d.frontiers.end());
    d.txn->timestamp = 0;
    d.txn->message.clear();
    d.txn->ops.clear();
    d.txn_len = 0;
  }
  return *d.txn;
}

std::expected<void, CrdtError> check_target(const DocCore& d, const ContainerId& id, bool ok_type) {
  if (!ok_type) return std::unexpected(wrong_type("container " + id.to_string() + " does not support this operation"));
  if (!d.container_known(id))
    return std::unexpected(CrdtError(CrdtError::Kind::InvalidArgument, "unknown container " + id.to_string()));
  return {};
}
}  // namespace

void DocCore::push_local(Op op) {
  Change& t = ensure_txn(*this);
  const Lamport lamport = t.lamport + static_cast<Lamport>(op.counter - t.id.counter);
  apply_op(op, peer, lamport, nullptr);
  txn_len += op_len(op);
  t.ops.push_back(std::move(op));
}

std::expected<void, CrdtError> DocCore::map_set(const ContainerId& id, std::string_view key,
                                                std::optional<Value> value) {
  if (auto r = check_target(*this, id, id.type() == ContainerType::Map); !r) return r;
  if (value) {
    if (auto r = check_depth(*value); !r) return r;
  }
  if (value && !is_plain(*value)) {
    const ContainerId* child = value->as_container();
    if (!child || child->op_id() != next_op_id() || child->is_root())
      return std::unexpected(wrong_type("a map value may not hold a container id"));
  }
  if (!value) {
    ContainerState* cs = find(id);
    if (!cs) return {};
    auto it = cs->map.find(key);
    if (it == cs->map.end() || !it->second.value) return {};
  }
  record = has_subs_.load();
  Change& t = ensure_txn(*this);
  push_local(Op{id, t.id.counter + static_cast<Counter>(txn_len), MapSet{std::string(key), std::move(value)}});
  return {};
}

std::expected<void, CrdtError> DocCore::seq_insert(const ContainerId& id, std::size_t pos, std::vector<Value> values) {
  const auto type = id.type();
  if (auto r = check_target(*this, id, type == ContainerType::List || type == ContainerType::MovableList); !r) return r;
  const std::size_t n = len(id);
  if (pos > n) return std::unexpected(out_of_bounds("insert at " + std::to_string(pos) + " in a list of " + std::to_string(n)));
  if (values.empty()) return {};
  const OpId first = next_op_id();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto r = check_depth(values[i]); !r) return r;
    if (is_plain(values[i])) continue;
    const ContainerId* child = values[i].as_container();
    if (!child || child->is_root() || child->op_id() != OpId{first.peer, first.counter + static_cast<Counter>(i)})
      return std::unexpected(wrong_type("a list value may not hold a container id"));
  }
  record = has_subs_.load();
  ContainerState& cs = get_or_create(id);
  const Seq::Cursor at = cs.seq->cursor_at_visible(pos);
  ListInsert ins{cs.seq->id_before(at), cs.seq->id_at(at), std::move(values)};
  Change& t = ensure_txn(*this);
  Op op{id, first.counter, std::move(ins)};
  const Lamport lamport = t.lamport + static_cast<Lamport>(op.counter - t.id.counter);
  apply_op(op, peer, lamport, &at);
  txn_len += op_len(op);
  t.ops.push_back(std::move(op));
  return {};
}

std::expected<void, CrdtError> DocCore::text_insert(const ContainerId& id, std::size_t pos, std::string_view utf8) {
  if (auto r = check_target(*this, id, id.type() == ContainerType::Text); !r) return r;
  const std::size_t n = len(id);
  if (pos > n) return std::unexpected(out_of_bounds("insert at " + std::to_string(pos) + " in a text of " + std::to_string(n)));
  if (utf8.empty()) return {};
  record = has_subs_.load();
  std::size_t scalars = 0;
  std::string text;
  if (utf8_valid(utf8, &scalars)) {
    text.assign(utf8);
  } else {
    auto chars = utf8_decode(utf8);
    scalars = chars.size();
    text = utf8_encode(chars);
  }
  ContainerState& cs = get_or_create(id);
  const Seq::Cursor at = cs.seq->cursor_at_visible(pos);
  const auto left = cs.seq->id_before(at);
  const auto right = cs.seq->id_at(at);
  Change& t = ensure_txn(*this);
  const OpId first{peer, t.id.counter + static_cast<Counter>(txn_len)};
  Op op{id, first.counter, TextInsert{left, right, std::move(text), static_cast<std::uint32_t>(scalars)}};
  const Lamport lamport = t.lamport + static_cast<Lamport>(op.counter - t.id.counter);
  apply_op(op, peer, lamport, &at);
  txn_len += static_cast<std::uint32_t>(scalars);
  // Typing extends the previous insert: keep one operation per typed run.
  if (!t.ops.empty() && t.ops.back().container == id) {
    if (auto* prev = std::get_if<TextInsert>(&t.ops.back().content)) {
      const OpId prev_last{peer, t.ops.back().counter + static_cast<Counter>(prev->len) - 1};
      auto& cur = std::get<TextInsert>(op.content);
      if (left && *left == prev_last && prev_last.counter + 1 == first.counter && cur.right == prev->right) {
        prev->text += cur.text;
        prev->len += cur.len;
        return {};
      }
    }
  }
  t.ops.push_back(std::move(op));
  return {};
}

std::expected<void, CrdtError> DocCore::seq_remove(const ContainerId& id, std::size_t pos, std::size_t count) {
  if (auto r = check_target(*this, id, is_seq(id.type())); !r) return r;
  const std::size_t n = len(id);
  if (pos > n || count > n - pos)
    return std::unexpected(out_of_bounds("delete " + std::to_string(count) + " at " + std::to_string(pos) +
                                         " in a container of " + std::to_string(n)));
  if (count == 0) return {};
  record = has_subs_.load();
  ContainerState& cs = *find(id);
  SeqDelete del;
  auto add = [&](OpId start, std::uint32_t len) {
    if (!del.spans.empty()) {
      IdSpan& last = del.spans.back();
      if (last.peer == start.peer && last.end == start.counter) {
        last.end += static_cast<Counter>(len);
        return;
      }
    }
    del.spans.push_back({start.peer, start.counter, start.counter + static_cast<Counter>(len)});
  };
  const bool movable = id.type() == ContainerType::MovableList;
  cs.seq->visit_visible(pos, count, [&](const SeqRun& r, std::uint32_t off, std::uint32_t k) {
    if (movable) {
      for (std::uint32_t i = 0; i < k; ++i) add(cs.slot_elem[r.content + off + i], 1);
    } else {
      add({r.id.peer, r.id.counter + static_cast<Counter>(off)}, k);
    }
  });
  Change& t = ensure_txn(*this);
  push_local(Op{id, t.id.counter + static_cast<Counter>(txn_len), std::move(del)});
  return {};
}

std::expected<void, CrdtError> DocCore::mov_set(const ContainerId& id, std::size_t pos, Value value) {
  if (auto r = check_target(*this, id, id.type() == ContainerType::MovableList); !r) return r;
  const std::size_t n = len(id);
  if (pos >= n) return std::unexpected(out_of_bounds("set at " + std::to_string(pos) + " in a list of " + std::to_string(n)));
  if (auto r = check_depth(value); !r) return r;
  if (!is_plain(value)) return std::unexpected(wrong_type("a list value may not hold a container id"));
  record = has_subs_.load();
  ContainerState& cs = *find(id);
  auto [run, off] = cs.seq->visible_element(pos);
  const OpId elem = cs.slot_elem[run->content + off];
  Change& t = ensure_txn(*this);
  push_local(Op{id, t.id.counter + static_cast<Counter>(txn_len), ListSet{elem, std::move(value)}});
  return {};
}

std::expected<void, CrdtError> DocCore::mov_move(const ContainerId& id, std::size_t from, std::size_t to) {
  if (auto r = check_target(*this, id, id.type() == ContainerType::MovableList); !r) return r;
  const std::size_t n = len(id);
  if (from >= n || to >= n)
    return std::unexpected(out_of_bounds("move from " + std::to_string(from) + " to " + std::to_string(to) +
                                         " in a list of " + std::to_string(n)));
  if (from == to) return {};
  record = has_subs_.load();
  ContainerState& cs = *find(id);
  auto [run, off] = cs.seq->visible_element(from);
  const OpId elem = cs.slot_elem[run->content + off];
  // The place `to` in the list without the element.
  const Seq::Cursor at = cs.seq->cursor_at_visible(to < from ? to : to + 1);
  ListMove mv{elem, cs.seq->id_before(at), cs.seq->id_at(at)};
  Change& t = ensure_txn(*this);
  Op op{id, t.id.counter + static_cast<Counter>(txn_len), std::move(mv)};
  const Lamport lamport = t.lamport + static_cast<Lamport>(op.counter - t.id.counter);
  apply_op(op, peer, lamport, &at);
  txn_len += 1;
  t.ops.push_back(std::move(op));
  return {};
}

// ---------------------------------------------------------------- commit, import, export

EventBatch DocCore::take_batch(Recorder& rec, EventTrigger trigger, std::string_view origin, Frontiers from) {
  EventBatch b;
  b.trigger = trigger;
  b.origin = std::string(origin);
  b.from = std::move(from);
  b.to = Frontiers(frontiers);
  for (auto& d : rec.diffs) {
    auto path = path_of(d.target);
    if (!path) continue;  // the container is no longer in the tree
    d.path = std::move(*path);
    b.diffs.push_back(std::move(d));
  }
  rec.diffs.clear();
  rec.index.clear();
  return b;
}

// Adds a change whose ops are already applied to the version, the frontiers
// (it supersedes its deps and its peer's earlier ops) and the log.
void DocCore::record_change(Change&& c) {
  const Counter end = c.end();  // a walk over the operations: taken once
  vv.set(c.id.peer, end);
  std::erase_if(frontiers, [&](const OpId& f) {
    if (f.peer == c.id.peer && f.counter < c.id.counter) return true;
    return std::find(c.deps.begin(), c.deps.end(), f) != c.deps.end();
  });
  frontiers.push_back({c.id.peer, end - 1});
  std::sort(frontiers.begin(), frontiers.end());
  next_lamport = std::max<Lamport>(next_lamport, c.lamport + static_cast<Lamport>(end - c.id.counter));
  log.append(std::move(c));
}

std::optional<EventBatch> DocCore::commit_locked(std::string_view origin, std::string_view message) {
  if (!txn || txn->ops.empty()) {
    txn.reset();
    txn_len = 0;
    txn_events.diffs.clear();
    txn_events.index.clear();
    return std::nullopt;
  }
  const bool subscribed = has_subs_.load();
  std::optional<Frontiers> from;
  if (subscribed) from.emplace(frontiers);
  Change c = std::move(*txn);
  txn.reset();
  txn_len = 0;
  c.message = std::string(message);
  if (has_local_subs_.load()) local_commits.push_back(c);
  record_change(std::move(c));
  // The log took what it keeps; the emptied storage serves the next transaction.
  // A large transaction's storage is let go rather than held.
  spare_txn = std::move(c);
  if (spare_txn.ops.capacity() > 16) spare_txn.ops = std::vector<Op>();
  if (spare_txn.deps.capacity() > 16) spare_txn.deps = std::vector<OpId>();
  if (!subscribed) {
    txn_events.diffs.clear();
    txn_events.index.clear();
    return std::nullopt;
  }
  return take_batch(txn_events, EventTrigger::Local, origin, std::move(*from));
}

void DocCore::apply_change(Change&& c) {
  for (const Op& op : c.ops) {
    // A container is written only after it was created (earlier in history,
    // or earlier in this change); anything else is a damaged change.
    if (!op.container.is_root()) {
      const OpId made = op.container.op_id();
      const bool earlier_here = made.peer == c.id.peer && made.counter >= c.id.counter && made.counter < op.counter;
      if (!vv.includes(made) && !earlier_here) continue;
    }
    const Lamport lamport = c.lamport + static_cast<Lamport>(op.counter - c.id.counter);
    apply_op(op, c.id.peer, lamport, nullptr);
  }
  record_change(std::move(c));
}

std::expected<ImportStatus, CrdtError> DocCore::import_locked(std::vector<Change> changes, std::string_view origin,
                                                             std::optional<EventBatch>* batch, bool validated) {
  for (const Change& c : changes) {
    if (validated) break;
    if (auto fault = validate_change(c))
      return std::unexpected(CrdtError(CrdtError::Kind::Import, "change " + c.id.to_string() + ": " + *fault));
  }
  record = has_subs_.load();
  ImportStatus status;
  auto held = [&](const Change& c) {
    const Counter have = vv.get(c.id.peer);
    return c.id.counter < have && c.end() <= have;  // end() walks the operations: only when it can matter
  };
  // Changes are applied smallest (lamport, id) first: this import's changes
  // in that order (a snapshot already is), merged with parked changes as the
  // operations they wait for arrive. A change that can apply when its turn
  // comes never enters the pending queue.
  struct Key {
    Lamport lamport;
    OpId id;
    Change* change;
  };
  auto less = [](const Key& a, const Key& b) { return std::tie(a.lamport, a.id) < std::tie(b.lamport, b.id); };
  auto greater = [&less](const Key& a, const Key& b) { return less(b, a); };
  std::vector<Key> incoming;
  incoming.reserve(changes.size());
  for (Change& c : changes) {
    if (held(c)) continue;
    if (c.id.counter < vv.get(c.id.peer))
      return std::unexpected(CrdtError(CrdtError::Kind::Import,
                                       "change " + c.id.to_string() + " overlaps history this document holds"));
    incoming.push_back({c.lamport, c.id, &c});
  }
  if (!std::is_sorted(incoming.begin(), incoming.end(), less)) std::stable_sort(incoming.begin(), incoming.end(), less);
  std::vector<Key> woken;  // a min-heap of parked changes that may apply now
  std::vector<OpId> mine;  // first ids of this import's changes that were parked

  // The first operation `c` still lacks; nullopt when it can apply.
  auto missing = [&](const Change& c) -> std::optional<OpId> {
    if (c.id.counter > vv.get(c.id.peer)) return OpId{c.id.peer, c.id.counter - 1};
    for (const OpId& d : c.deps)
      if (!vv.includes(d)) return d;
    return std::nullopt;
  };
  // Moves what waited for operations of `p` below its version to `woken`.
  auto wake = [&](PeerId p) {
    auto w = waiting.find(p);
    if (w == waiting.end()) return;
    auto& parked = w->second;
    const auto stop = parked.lower_bound(vv.get(p));
    for (auto it = parked.begin(); it != stop; ++it) {
      if (auto q = pending.find(it->second); q != pending.end()) {
        woken.push_back({q->second.lamport, q->second.id, &q->second});
        std::push_heap(woken.begin(), woken.end(), greater);
      }
    }
    parked.erase(parked.begin(), stop);
    if (parked.empty()) waiting.erase(w);
  };
  auto consider = [&](Change& c, bool parked) {
    const OpId id = c.id;
    if (id.counter < vv.get(id.peer)) {  // arrived meanwhile (or overlaps): drop
      if (parked) pending.erase(id);
      return;
    }
    if (auto need = missing(c)) {
      if (!parked) {
        auto [it, fresh] = pending.try_emplace(id, std::move(c));
        if (!fresh) return;  // already waiting, or given twice
        mine.push_back(id);
      }
      waiting[need->peer].emplace(need->counter, id);
      return;
    }
    status.applied.push_back({id.peer, id.counter, c.end()});
    apply_change(std::move(c));
    if (parked) pending.erase(id);
    wake(id.peer);
  };

  Frontiers from(frontiers);
  Recorder rec;
  recorder = &rec;
  std::size_t next = 0;
  while (next < incoming.size() || !woken.empty()) {
    if (!woken.empty() && (next == incoming.size() || !less(incoming[next], woken.front()))) {
      std::pop_heap(woken.begin(), woken.end(), greater);
      Change* c = woken.back().change;
      woken.pop_back();
      consider(*c, true);
    } else {
      consider(*incoming[next++].change, false);
    }
  }
  recorder = &txn_events;
  for (const OpId& id : mine)
    if (auto p = pending.find(id); p != pending.end()) status.pending.push_back({id.peer, id.counter, p->second.end()});
  if (!status.applied.empty() && has_subs_.load()) *batch = take_batch(rec, EventTrigger::Import, origin, std::move(from));
  return status;
}

std::expected<std::vector<Change>, CrdtError> DocCore::export_locked(const VersionVector& since) {
  return log.since(since);
}

bool DocCore::blank() const {
  return vv.empty() && pending.empty() && containers.empty() && log.size() == 0 && !(txn && !txn->ops.empty());
}

ImportStatus DocCore::adopt_state(std::unordered_map<ContainerId, std::unique_ptr<ContainerState>> state,
                                  VersionVector version, Frontiers heads, Lamport lamport, LazyHistory history,
                                  std::string_view origin, std::optional<EventBatch>* batch) {
  containers = std::move(state);
  last_container_ = nullptr;
  vv = std::move(version);
  frontiers = heads.ids();
  next_lamport = lamport;
  log.hold_back(std::move(history));
  ImportStatus status;
  for (const auto& [p, end] : vv.entries()) status.applied.push_back({p, 0, end});
  if (status.applied.empty() || !has_subs_.load()) return status;

  // Every attached container's content, breadth first from the roots that
  // were written, so a parent's diff comes before its children's.
  Recorder rec;
  std::vector<const ContainerState*> queue;
  for (const auto& [id, cs] : containers)
    if (id.is_root() && cs->written) queue.push_back(cs.get());
  std::sort(queue.begin(), queue.end(), [](auto* a, auto* b) { return a->id < b->id; });
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const ContainerState& cs = *queue[i];
    const Value shallow = shallow_value(cs.id);
    auto child = [&](const Value& v) {
      if (const ContainerId* c = v.as_container())
        if (const ContainerState* found = find(*c); found && queue.size() < containers.size()) queue.push_back(found);
    };
    if (const auto* m = shallow.as_map()) {
      if (m->empty()) continue;
      auto& d = rec.at(cs.id);
      for (const auto& [k, v] : *m) {
        d.map_edits.push_back({k, v});
        child(v);
      }
    } else if (const auto* l = shallow.as_list()) {
      if (l->empty()) continue;
      rec.at(cs.id).list_edits.push_back({0, 0, *l});
      for (const auto& v : *l) child(v);
    } else if (const auto* t = shallow.as_string(); t && !t->empty()) {
      rec.at(cs.id).text_edits.push_back({0, 0, *t});
    }
  }
  *batch = take_batch(rec, EventTrigger::Import, origin, Frontiers());
  return status;
}

// ---------------------------------------------------------------- reads

std::size_t DocCore::len(const ContainerId& id) const {
  const ContainerState* cs = find(id);
  if (!cs) return 0;
  if (id.type() == ContainerType::Map) return cs->map_live;
  return static_cast<std::size_t>(cs->seq->visible_len());
}

std::optional<Value> DocCore::seq_get(const ContainerId& id, std::size_t pos) const {
  const ContainerState* cs = find(id);
  if (!cs || !cs->seq || pos >= cs->seq->visible_len()) return std::nullopt;
  auto [run, off] = cs->seq->visible_element(pos);
  switch (id.type()) {
    case ContainerType::List: return cs->values[run->content + off];
    case ContainerType::MovableList: return cs->elems.at(cs->slot_elem[run->content + off]).value;
    case ContainerType::Text: {
      std::string s;
      utf8_append(s, cs->text[run->content + off]);
      return Value(std::move(s));
    }
    default: return std::nullopt;
  }
}

std::string DocCore::text_string(const ContainerId& id) const {
  const ContainerState* cs = find(id);
  std::string out;
  if (!cs || id.type() != ContainerType::Text) return out;
  out.reserve(cs->seq->visible_len());
  cs->seq->for_each_run([&](const SeqRun& r) {
    if (!r.visible) return true;
    for (std::uint32_t i = 0; i < r.len; ++i) {
      const char32_t c = cs->text[r.content + i];
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));  // ASCII, the common case
      } else {
        utf8_append(out, c);
      }
    }
    return true;
  });
  return out;
}

Value DocCore::shallow_value(const ContainerId& id) const {
  const ContainerState* cs = find(id);
  switch (id.type()) {
    case ContainerType::Map: {
      Value::Map m;
      if (cs)
        for (auto& [k, e] : cs->map)
          if (e.value) m.emplace(k, *e.value);
      return Value(std::move(m));
    }
    case ContainerType::Text: return Value(text_string(id));
    case ContainerType::List:
    case ContainerType::MovableList: {
      Value::List l;
      if (!cs) return Value(std::move(l));
      l.reserve(cs->seq->visible_len());
      const bool movable = id.type() == ContainerType::MovableList;
      cs->seq->for_each_run([&](const SeqRun& r) {
        if (r.visible)
          for (std::uint32_t i = 0; i < r.len; ++i)
            l.push_back(movable ? cs->elems.at(cs->slot_elem[r.content + i]).value : cs->values[r.content + i]);
        return true;
      });
      return Value(std::move(l));
    }
  }
  return Value();
}

Value DocCore::deep_value(const ContainerId& id, int depth) const {
  Value v = shallow_value(id);
  if (depth >= kMaxDepth) return v;
  auto resolve = [&](const Value& e) -> Value {
    if (auto* c = e.as_container()) return deep_value(*c, depth + 1);
    return e;
  };
  if (auto* m = v.as_map()) {
    Value::Map out;
    for (auto& [k, e] : *m) out.emplace(k, resolve(e));
    return Value(std::move(out));
  }
  if (auto* l = v.as_list()) {
    Value::List out;
    out.reserve(l->size());
    for (auto& e : *l) out.push_back(resolve(e));
    return Value(std::move(out));
  }
  return v;
}

Value DocCore::doc_deep_value() const {
  std::vector<const ContainerState*> roots;
  for (auto& [id, cs] : containers)
    if (id.is_root() && cs->written) roots.push_back(cs.get());
  std::sort(roots.begin(), roots.end(), [](auto* a, auto* b) { return a->id < b->id; });
  Value::Map m;
  for (auto* r : roots) m.insert_or_assign(r->id.root_name(), deep_value(r->id));
  return Value(std::move(m));
}

std::optional<std::vector<PathStep>> DocCore::path_of(const ContainerId& target) const {
  std::vector<PathStep> steps;
  ContainerId cur = target;
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    if (cur.is_root()) {
      steps.push_back({cur, cur.root_name()});
      std::reverse(steps.begin(), steps.end());
      return steps;
    }
    const ContainerState* cs = find(cur);
    if (!cs || !cs->parent) return std::nullopt;
    const ContainerState* parent = find(*cs->parent);
    if (!parent) return std::nullopt;
    if (parent->id.type() == ContainerType::Map) {
      auto it = parent->map.find(cs->parent_key);
      if (it == parent->map.end() || !it->second.value || !it->second.value->as_container() ||
          *it->second.value->as_container() != cur)
        return std::nullopt;
      steps.push_back({cur, cs->parent_key});
    } else {
      OpId slot = cs->parent_elem;
      if (parent->id.type() == ContainerType::MovableList) {
        auto it = parent->elems.find(cs->parent_elem);
        if (it == parent->elems.end() || it->second.deleted) return std::nullopt;
        // A later set may have replaced the child with another value.
        const ContainerId* held = it->second.value.as_container();
        if (!held || *held != cur) return std::nullopt;
        slot = it->second.slot;
      }
      auto c = parent->seq->find(slot);
      if (!c || !parent->seq->run_at(*c).visible) return std::nullopt;
      steps.push_back({cur, static_cast<std::size_t>(parent->seq->visible_index(*c))});
    }
    cur = parent->id;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- subscribers

std::uint64_t DocCore::add_subscriber(EventCallback cb) {
  std::lock_guard l(subs_mu_);
  const std::uint64_t id = next_sub_++;
  subs_.emplace(id, std::make_shared<EventCallback>(std::move(cb)));
  has_subs_.store(true);
  return id;
}

void DocCore::remove_subscriber(std::uint64_t id) {
  std::lock_guard l(subs_mu_);
  subs_.erase(id);
  local_subs_.erase(id);
  has_subs_.store(!subs_.empty());
  has_local_subs_.store(!local_subs_.empty());
}

std::uint64_t DocCore::add_local_update_subscriber(LocalUpdateCallback cb) {
  std::lock_guard l(subs_mu_);
  const std::uint64_t id = next_sub_++;
  local_subs_.emplace(id, std::make_shared<LocalUpdateCallback>(std::move(cb)));
  has_local_subs_.store(true);
  return id;
}

void DocCore::deliver_local_updates() {
  std::vector<Change> commits;
  {
    std::lock_guard l(mu);
    commits.swap(local_commits);
  }
  if (commits.empty()) return;
  for (const Change& c : commits) {
    auto bytes = encoding::encode_blob(encoding::BlobKind::kUpdates, std::span<const Change>(&c, 1),
                                       VersionVector(), Frontiers());
    if (!bytes) continue;  // only values deeper than any reader accepts; they never reach a commit
    std::vector<std::pair<std::uint64_t, std::shared_ptr<LocalUpdateCallback>>> cbs;
    {
      std::lock_guard l(subs_mu_);
      for (auto& [id, cb] : local_subs_) cbs.emplace_back(id, cb);
    }
    for (auto& [id, cb] : cbs) {
      if (!(*cb)(*bytes)) remove_subscriber(id);
    }
  }
}

void DocCore::commit_and_deliver() {
  std::optional<EventBatch> local;
  {
    std::lock_guard l(mu);
    local = commit_locked({}, {});
  }
  deliver_local_updates();
  if (local) deliver(*local);
}

void DocCore::deliver(const EventBatch& batch) {
  std::vector<std::shared_ptr<EventCallback>> cbs;
  {
    std::lock_guard l(subs_mu_);
    for (auto& [id, cb] : subs_) cbs.push_back(cb);
  }
  for (auto& cb : cbs) (*cb)(batch);
}

}  // namespace quarn::crdt::internal
