#include "crdt/internal/change_log.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "crdt/encoding/change_codec.h"

namespace quarn::crdt::internal {

namespace {

// Operation bytes go into blocks of this size (a larger change gets a block
// of its own), so the history grows without ever being copied.
constexpr std::uint32_t kBlockSize = 64 * 1024;

enum Kind : std::uint8_t { kMapSet = 0, kListInsert = 1, kTextInsert = 2, kSeqDelete = 3, kListMove = 4, kListSet = 5 };

// How an operation id reference is written.
enum Ref : std::uint8_t { kAbsent = 0, kPrevOfSelf = 1, kOwnPeer = 2, kOtherPeer = 3 };

void put_uleb(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_sleb(std::vector<std::uint8_t>& out, std::int64_t v) {
  put_uleb(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  put_uleb(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// `self`: the id of the operation holding the reference.
void put_ref(std::vector<std::uint8_t>& out, const std::optional<OpId>& ref, OpId self) {
  if (!ref) {
    out.push_back(kAbsent);
  } else if (ref->peer == self.peer && ref->counter == self.counter - 1) {
    out.push_back(kPrevOfSelf);
  } else if (ref->peer == self.peer) {
    out.push_back(kOwnPeer);
    put_sleb(out, ref->counter);
  } else {
    out.push_back(kOtherPeer);
    put_uleb(out, ref->peer);
    put_sleb(out, ref->counter);
  }
}

// Reads what the writers above wrote (bytes this log produced itself).
struct Reader {
  const std::uint8_t* p;

  std::uint8_t u8() { return *p++; }
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    int shift = 0;
    while (*p & 0x80) {
      v |= static_cast<std::uint64_t>(*p++ & 0x7f) << shift;
      shift += 7;
    }
    v |= static_cast<std::uint64_t>(*p++) << shift;
    return v;
  }
  std::int64_t sleb() {
    const std::uint64_t v = uleb();
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  std::string str() {
    const auto n = static_cast<std::size_t>(uleb());
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
  std::optional<OpId> ref(OpId self) {
    switch (u8()) {
      case kPrevOfSelf: return OpId{self.peer, self.counter - 1};
      case kOwnPeer: return OpId{self.peer, static_cast<Counter>(sleb())};
      case kOtherPeer: {
        const PeerId peer = uleb();
        return OpId{peer, static_cast<Counter>(sleb())};
      }
      default: return std::nullopt;
    }
  }
};

}  // namespace

ChangeLog::ChangeLog() = default;
ChangeLog::~ChangeLog() = default;

std::uint32_t ChangeLog::container_index(const ContainerId& id) {
  if (last_container_ != UINT32_MAX && containers_[last_container_] == id) return last_container_;
  auto [it, fresh] = container_index_.try_emplace(id, static_cast<std::uint32_t>(containers_.size()));
  if (fresh) containers_.push_back(id);
  last_container_ = it->second;
  return it->second;
}

void ChangeLog::write_op_bytes(const std::vector<std::uint8_t>& bytes, Head& head) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  if (blocks_.empty() || block_sizes_.back() - block_used_ < n) {
    const std::uint32_t size = std::max(kBlockSize, n);
    blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size));
    block_sizes_.push_back(size);
    block_used_ = 0;
  }
  head.block = static_cast<std::uint32_t>(blocks_.size() - 1);
  head.offset = block_used_;
  std::memcpy(blocks_.back().get() + block_used_, bytes.data(), n);
  block_used_ += n;
}

void ChangeLog::append(Change&& c) {
  PeerLog& log = peers_[c.id.peer];
  Head head;
  head.counter = c.id.counter;
  head.lamport = c.lamport;
  head.timestamp = c.timestamp;
  if (c.deps.size() == 1 && c.deps[0] == OpId{c.id.peer, c.id.counter - 1}) {
    head.deps_count = kOwnPrevious;
  } else {
    head.deps_begin = static_cast<std::uint32_t>(log.deps.size());
    head.deps_count = static_cast<std::uint32_t>(c.deps.size());
    log.deps.insert(log.deps.end(), c.deps.begin(), c.deps.end());
  }
  if (!c.message.empty()) {
    log.messages.push_back(std::move(c.message));
    head.message = static_cast<std::uint32_t>(log.messages.size());
  }

  auto& out = scratch_;
  out.clear();
  put_uleb(out, c.ops.size());
  Counter at = c.id.counter;
  for (Op& op : c.ops) {
    const OpId self{c.id.peer, at};
    put_uleb(out, container_index(op.container));
    if (auto* set = std::get_if<MapSet>(&op.content)) {
      out.push_back(kMapSet);
      put_str(out, set->key);
      if (set->value) {
        put_uleb(out, log.values.size() + 1);
        log.values.push_back(std::move(*set->value));
      } else {
        put_uleb(out, 0);
      }
    } else if (auto* ins = std::get_if<ListInsert>(&op.content)) {
      out.push_back(kListInsert);
      put_ref(out, ins->left, self);
      put_ref(out, ins->right, self);
      put_uleb(out, ins->values.size());
      put_uleb(out, log.values.size());
      for (Value& v : ins->values) log.values.push_back(std::move(v));
    } else if (auto* txt = std::get_if<TextInsert>(&op.content)) {
      out.push_back(kTextInsert);
      put_ref(out, txt->left, self);
      put_ref(out, txt->right, self);
      put_uleb(out, txt->len);
      put_str(out, txt->text);
    } else if (auto* del = std::get_if<SeqDelete>(&op.content)) {
      out.push_back(kSeqDelete);
      put_uleb(out, del->spans.size());
      for (const IdSpan& s : del->spans) {
        if (s.peer == c.id.peer) {
          out.push_back(0);
        } else {
          out.push_back(1);
          put_uleb(out, s.peer);
        }
        put_sleb(out, s.start);
        put_sleb(out, static_cast<std::int64_t>(s.end) - s.start);
      }
    } else if (auto* mv = std::get_if<ListMove>(&op.content)) {
      out.push_back(kListMove);
      put_ref(out, mv->elem, self);
      put_ref(out, mv->left, self);
      put_ref(out, mv->right, self);
    } else if (auto* ls = std::get_if<ListSet>(&op.content)) {
      out.push_back(kListSet);
      put_ref(out, ls->elem, self);
      put_uleb(out, log.values.size());
      log.values.push_back(std::move(ls->value));
    }
    at += static_cast<Counter>(op_len(op));
  }
  head.len = static_cast<std::uint32_t>(at - c.id.counter);
  write_op_bytes(out, head);
  log.heads.push_back(head);
  ++count_;
  ops_ += c.ops.size();
}

Change ChangeLog::rebuild(PeerId peer, const PeerLog& log, const Head& head) const {
  Change c;
  c.id = {peer, head.counter};
  c.lamport = head.lamport;
  c.timestamp = head.timestamp;
  if (head.deps_count == kOwnPrevious) {
    c.deps.push_back({peer, head.counter - 1});
  } else {
    c.deps.assign(log.deps.begin() + head.deps_begin, log.deps.begin() + head.deps_begin + head.deps_count);
  }
  if (head.message != 0) c.message = log.messages[head.message - 1];

  Reader r{blocks_[head.block].get() + head.offset};
  const auto n = static_cast<std::size_t>(r.uleb());
  c.ops.reserve(n);
  Counter at = head.counter;
  for (std::size_t i = 0; i < n; ++i) {
    const OpId self{peer, at};
    Op op;
    op.container = containers_[static_cast<std::size_t>(r.uleb())];
    op.counter = at;
    switch (r.u8()) {
      case kMapSet: {
        MapSet set;
        set.key = r.str();
        if (const auto v = r.uleb(); v != 0) set.value = log.values[static_cast<std::size_t>(v - 1)];
        op.content = std::move(set);
        break;
      }
      case kListInsert: {
        ListInsert ins;
        ins.left = r.ref(self);
        ins.right = r.ref(self);
        const auto count = static_cast<std::size_t>(r.uleb());
        const auto first = static_cast<std::size_t>(r.uleb());
        ins.values.assign(log.values.begin() + static_cast<std::ptrdiff_t>(first),
                          log.values.begin() + static_cast<std::ptrdiff_t>(first + count));
        op.content = std::move(ins);
        break;
      }
      case kTextInsert: {
        TextInsert txt;
        txt.left = r.ref(self);
        txt.right = r.ref(self);
        txt.len = static_cast<std::uint32_t>(r.uleb());
        txt.text = r.str();
        op.content = std::move(txt);
        break;
      }
      case kSeqDelete: {
        SeqDelete del;
        const auto spans = static_cast<std::size_t>(r.uleb());
        del.spans.reserve(spans);
        for (std::size_t s = 0; s < spans; ++s) {
          IdSpan span;
          span.peer = r.u8() == 0 ? peer : r.uleb();
          span.start = static_cast<Counter>(r.sleb());
          span.end = static_cast<Counter>(span.start + r.sleb());
          del.spans.push_back(span);
        }
        op.content = std::move(del);
        break;
      }
      case kListMove: {
        ListMove mv;
        mv.elem = *r.ref(self);
        mv.left = r.ref(self);
        mv.right = r.ref(self);
        op.content = std::move(mv);
        break;
      }
      case kListSet: {
        ListSet ls;
        ls.elem = *r.ref(self);
        ls.value = log.values[static_cast<std::size_t>(r.uleb())];
        op.content = std::move(ls);
        break;
      }
    }
    at += static_cast<Counter>(op_len(op));
    c.ops.push_back(std::move(op));
  }
  return c;
}

namespace {

CrdtError history_error(std::string_view what) {
  return CrdtError(CrdtError::Kind::Decode, "cannot decode document data: " + std::string(what));
}

// Blobs held back this many or more are read and written again as one.
constexpr std::size_t kMaxHeldBackBlobs = 8;

}  // namespace

void ChangeLog::hold_back(LazyHistory history) {
  lazy_ = std::move(history);
  lazy_error_.reset();
}

std::expected<void, CrdtError> ChangeLog::read_held_back() {
  if (lazy_error_) return std::unexpected(*lazy_error_);
  if (lazy_.blobs.empty()) return {};
  auto fail = [&](CrdtError e) -> std::unexpected<CrdtError> {
    lazy_error_ = e;
    return std::unexpected(std::move(e));
  };
  std::vector<Change> base;
  for (const auto& blob : lazy_.blobs) {
    // Only change lists: a state snapshot never nests in another.
    if (blob->size() > 4 && (*blob)[4] != encoding::kFormatVersion) return fail(history_error("nested state snapshot"));
    auto decoded = encoding::decode_blob(*blob);
    if (!decoded) return fail(decoded.error());
    if (base.empty()) {
      base = std::move(decoded->changes);
    } else {
      base.insert(base.end(), std::make_move_iterator(decoded->changes.begin()),
                  std::make_move_iterator(decoded->changes.end()));
    }
  }
  // The history must be exactly the loaded version: every peer's changes
  // from counter 0 on without gaps, in counter order, dependencies inside.
  std::unordered_map<PeerId, Counter> next;
  std::uint64_t ops = 0;
  for (const Change& c : base) {
    Counter& n = next[c.id.peer];
    if (c.id.counter != n) return fail(history_error("history does not match the loaded state"));
    n = c.end();
    ops += c.ops.size();
    for (const OpId& d : c.deps)
      if (!lazy_.covers.includes(d)) return fail(history_error("history depends on changes it does not hold"));
  }
  bool same = next.size() == lazy_.covers.entries().size() && base.size() == lazy_.changes && ops == lazy_.ops;
  for (const auto& [peer, end] : lazy_.covers.entries()) same = same && next[peer] == end;
  if (!same) return fail(history_error("history does not match the loaded state"));

  // Held-back changes go first, then those appended since the load.
  std::vector<Change> tail = appended_since(VersionVector());
  peers_.clear();
  containers_.clear();
  container_index_.clear();
  last_container_ = UINT32_MAX;
  blocks_.clear();
  block_sizes_.clear();
  block_used_ = 0;
  count_ = 0;
  ops_ = 0;
  lazy_ = LazyHistory{};
  for (Change& c : base) append(std::move(c));
  for (Change& c : tail) append(std::move(c));
  return {};
}

std::expected<std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>, CrdtError> ChangeLog::history_blobs() {
  if (lazy_error_) return std::unexpected(*lazy_error_);
  if (lazy_.blobs.size() >= kMaxHeldBackBlobs) {
    if (auto r = read_held_back(); !r) return std::unexpected(r.error());
  }
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> out;
  for (const auto& blob : lazy_.blobs) {
    // Passed on unread, but never damaged: the envelope's checksum is checked.
    if (auto env = encoding::open_envelope(*blob); !env) {
      lazy_error_ = history_error(env.error());
      return std::unexpected(*lazy_error_);
    }
    out.push_back(blob);
  }
  const auto tail = appended_since(lazy_.covers);
  if (!tail.empty()) {
    auto bytes = encoding::encode_blob(encoding::BlobKind::kUpdates, tail, VersionVector(), Frontiers());
    if (!bytes) return std::unexpected(bytes.error());
    out.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
  }
  return out;
}

std::expected<std::vector<Change>, CrdtError> ChangeLog::since(const VersionVector& since) {
  const auto& held = lazy_.covers.entries();
  const bool needed = std::any_of(held.begin(), held.end(),
                                  [&](const auto& entry) { return holds_back_beyond(entry.first, since.get(entry.first)); });
  if (needed) {
    if (auto r = read_held_back(); !r) return std::unexpected(r.error());
  }
  return appended_since(since);
}

std::vector<Change> ChangeLog::appended_since(const VersionVector& since) const {
  struct Key {
    Lamport lamport;
    OpId id;
    const PeerLog* log;
    const Head* head;
  };
  std::vector<Key> keys;
  for (const auto& [peer, log] : peers_) {
    const Counter have = since.get(peer);
    auto it = std::upper_bound(log.heads.begin(), log.heads.end(), have, [](Counter h, const Head& head) {
      return h < head.counter + static_cast<Counter>(head.len);
    });
    for (; it != log.heads.end(); ++it) keys.push_back({it->lamport, {peer, it->counter}, &log, &*it});
  }
  std::sort(keys.begin(), keys.end(),
            [](const Key& a, const Key& b) { return std::tie(a.lamport, a.id) < std::tie(b.lamport, b.id); });
  std::vector<Change> out;
  out.reserve(keys.size());
  for (const Key& k : keys) out.push_back(rebuild(k.id.peer, *k.log, *k.head));
  return out;
}

std::optional<std::pair<Counter, Counter>> ChangeLog::span_of(PeerId peer, Counter counter) {
  if (holds_back_beyond(peer, counter) && !read_held_back()) return std::nullopt;
  auto found = peers_.find(peer);
  if (found == peers_.end()) return std::nullopt;
  const auto& heads = found->second.heads;
  auto it = std::upper_bound(heads.begin(), heads.end(), counter, [](Counter c, const Head& head) {
    return c < head.counter + static_cast<Counter>(head.len);
  });
  if (it == heads.end() || it->counter > counter) return std::nullopt;
  return std::pair{it->counter, it->counter + static_cast<Counter>(it->len)};
}

std::expected<std::vector<Change>, CrdtError> ChangeLog::peer_range(PeerId peer, Counter start, Counter end) {
  std::vector<Change> out;
  if (start < end && holds_back_beyond(peer, start)) {
    if (auto r = read_held_back(); !r) return std::unexpected(r.error());
  }
  auto found = peers_.find(peer);
  if (found == peers_.end() || start >= end) return out;
  const PeerLog& log = found->second;
  auto it = std::upper_bound(log.heads.begin(), log.heads.end(), start, [](Counter c, const Head& head) {
    return c < head.counter + static_cast<Counter>(head.len);
  });
  for (; it != log.heads.end() && it->counter < end; ++it) out.push_back(rebuild(peer, log, *it));
  return out;
}

std::size_t ChangeLog::memory_bytes() const {
  std::size_t n = containers_.capacity() * sizeof(ContainerId);
  for (const auto& blob : lazy_.blobs) n += blob->capacity();
  for (auto size : block_sizes_) n += size;
  for (const auto& [peer, log] : peers_) {
    n += log.heads.size() * sizeof(Head) + log.values.size() * sizeof(Value) + log.deps.capacity() * sizeof(OpId);
    for (const auto& m : log.messages) n += sizeof(std::string) + m.capacity();
  }
  return n;
}

}  // namespace quarn::crdt::internal
