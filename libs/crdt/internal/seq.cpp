#include "crdt/internal/seq.h"

#include <cassert>
#include <limits>
#include <tuple>

namespace quarn::crdt::internal {

Seq::Seq() {
  owned_.push_back(std::make_unique<Chunk>());
  chunks_.push_back(owned_.back().get());
  rebuild_tree();
}

void Seq::assign(std::vector<SeqRun> runs) {
  chunks_.clear();
  owned_.clear();
  index_.clear();
  visible_ = 0;
  total_ = 0;
  hint_ = Cursor{};
  renumber_from_ = SIZE_MAX;
  // Chunks start three quarters full, so edits split few of them.
  const std::size_t per = std::max<std::size_t>(1, max_runs * 3 / 4);
  for (std::size_t at = 0; at < runs.size() || chunks_.empty(); at += per) {
    auto ch = std::make_unique<Chunk>();
    const std::size_t end = std::min(runs.size(), at + per);
    ch->runs.reserve(std::min(max_runs + 1, end - at + 1));
    for (std::size_t i = at; i < end; ++i) {
      const SeqRun& r = runs[i];
      ch->total += r.len;
      if (r.visible) ch->visible += r.len;
      ch->runs.push_back(r);
    }
    visible_ += ch->visible;
    total_ += ch->total;
    ch->index = chunks_.size();
    chunks_.push_back(ch.get());
    owned_.push_back(std::move(ch));
    if (runs.empty()) break;
  }
  index_stale_ = !runs.empty();
  rebuild_tree();
}

void Seq::rebuild_index() const {
  index_stale_ = false;
  index_.clear();
  // Sorted first, so every entry goes in at the end of its peer's map.
  std::vector<std::tuple<PeerId, Counter, Chunk*>> entries;
  entries.reserve(total_runs());
  for (Chunk* ch : chunks_)
    for (const SeqRun& r : ch->runs) entries.emplace_back(r.id.peer, r.id.counter, ch);
  std::sort(entries.begin(), entries.end());
  std::map<Counter, Chunk*>* peer_index = nullptr;
  PeerId peer = 0;
  for (const auto& [p, counter, ch] : entries) {
    if (peer_index == nullptr || p != peer) {
      peer = p;
      peer_index = &index_[p];
    }
    peer_index->emplace_hint(peer_index->end(), counter, ch);
  }
}

std::uint64_t Seq::prefix_before(std::size_t ci) const {
  if (ci >= chunks_.size()) return visible_;
  fresh_tree();
  std::uint64_t sum = 0;
  for (std::size_t i = ci; i > 0; i &= i - 1) sum += tree_[i];
  return sum;
}

void Seq::note_visible_delta(std::size_t ci, std::int64_t delta) {
  if (tree_stale_) return;  // the rebuild reads the chunks' counts
  for (std::size_t i = ci + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += static_cast<std::uint64_t>(delta);
}

void Seq::rebuild_tree() const {
  tree_stale_ = false;
  tree_.assign(chunks_.size() + 1, 0);
  for (std::size_t i = 1; i < tree_.size(); ++i) {
    tree_[i] += chunks_[i - 1]->visible;
    const std::size_t parent = i + (i & (~i + 1));
    if (parent < tree_.size()) tree_[parent] += tree_[i];
  }
}

void Seq::renumber() const {
  for (std::size_t i = renumber_from_; i < chunks_.size(); ++i) chunks_[i]->index = i;
  renumber_from_ = SIZE_MAX;
}

Seq::Cursor Seq::cursor_at_visible(std::uint64_t pos) const {
  if (pos >= visible_) return {chunks_.size(), 0, 0};  // end
  fresh_tree();
  // Descend the tree to the last chunk whose prefix is <= pos.
  std::size_t ci = 0;
  std::size_t step = 1;
  while (step * 2 < tree_.size()) step *= 2;
  for (; step > 0; step /= 2) {
    if (ci + step < tree_.size() && tree_[ci + step] <= pos) {
      ci += step;
      pos -= tree_[ci];
    }
  }
  // `ci` chunks lie wholly before pos; pos is now an offset inside chunk ci.
  const Chunk& ch = *chunks_[ci];
  if (pos >= ch.visible / 2 && pos < ch.visible) {
    // Nearer the chunk's end (typing at the end of a text lands here): scan back.
    std::uint64_t rest = ch.visible - pos;  // elements from pos to the chunk's end
    for (std::size_t ri = ch.runs.size(); ri-- > 0;) {
      const SeqRun& r = ch.runs[ri];
      if (!r.visible) continue;
      if (rest <= r.len) return {ci, ri, static_cast<std::uint32_t>(r.len - rest)};
      rest -= r.len;
    }
  }
  for (std::size_t ri = 0; ri < ch.runs.size(); ++ri) {
    const SeqRun& r = ch.runs[ri];
    if (!r.visible) continue;
    if (pos < r.len) return {ci, ri, static_cast<std::uint32_t>(pos)};
    pos -= r.len;
  }
  return {chunks_.size(), 0, 0};  // not reached: counts are kept exact
}

std::optional<OpId> Seq::id_at(const Cursor& c) const {
  if (c.ci >= chunks_.size()) return std::nullopt;
  const auto& runs = chunks_[c.ci]->runs;
  if (c.ri >= runs.size()) {
    // End of a chunk: the first element of the next non-empty chunk.
    for (std::size_t ci = c.ci + 1; ci < chunks_.size(); ++ci)
      if (!chunks_[ci]->runs.empty()) return chunks_[ci]->runs.front().id;
    return std::nullopt;
  }
  const SeqRun& r = runs[c.ri];
  return OpId{r.id.peer, r.id.counter + static_cast<Counter>(c.off)};
}

std::optional<OpId> Seq::id_before(const Cursor& c) const {
  if (c.ci < chunks_.size() && c.ri < chunks_[c.ci]->runs.size()) {
    const auto& runs = chunks_[c.ci]->runs;
    if (c.off > 0) {
      const SeqRun& r = runs[c.ri];
      return OpId{r.id.peer, r.id.counter + static_cast<Counter>(c.off) - 1};
    }
    if (c.ri > 0) return runs[c.ri - 1].last_id();
  } else if (c.ci < chunks_.size() && !chunks_[c.ci]->runs.empty()) {
    return chunks_[c.ci]->runs.back().last_id();
  }
  std::size_t ci = std::min(c.ci, chunks_.size());
  while (ci > 0) {
    --ci;
    if (!chunks_[ci]->runs.empty()) return chunks_[ci]->runs.back().last_id();
  }
  return std::nullopt;
}

std::pair<const SeqRun*, std::uint32_t> Seq::visible_element(std::uint64_t pos) const {
  Cursor c = cursor_at_visible(pos);
  if (c.ci >= chunks_.size()) return {nullptr, 0};
  return {&chunks_[c.ci]->runs[c.ri], c.off};
}

std::optional<Seq::Cursor> Seq::find(OpId id) const {
  if (hint_.ci < chunks_.size()) {
    const auto& runs = chunks_[hint_.ci]->runs;
    const std::size_t lo = hint_.ri > 0 ? hint_.ri - 1 : 0;
    const std::size_t hi = std::min(runs.size(), hint_.ri + 2);
    for (std::size_t ri = lo; ri < hi; ++ri) {
      const SeqRun& r = runs[ri];
      if (r.contains(id)) {
        hint_.ri = ri;
        return Cursor{hint_.ci, ri, static_cast<std::uint32_t>(id.counter - r.id.counter)};
      }
    }
  }
  fresh_index();
  auto pit = index_.find(id.peer);
  if (pit == index_.end()) return std::nullopt;
  auto it = pit->second.upper_bound(id.counter);
  if (it == pit->second.begin()) return std::nullopt;
  --it;
  renumber();
  const Chunk* ch = it->second;
  for (std::size_t ri = 0; ri < ch->runs.size(); ++ri) {
    const SeqRun& r = ch->runs[ri];
    if (r.contains(id)) {
      hint_ = Cursor{ch->index, ri, 0};
      return Cursor{ch->index, ri, static_cast<std::uint32_t>(id.counter - r.id.counter)};
    }
  }
  return std::nullopt;
}

std::uint64_t Seq::visible_index_at(std::size_t ci, std::size_t ri, std::uint32_t off) const {
  std::uint64_t n = prefix_before(ci);
  if (ci >= chunks_.size()) return n;
  const auto& runs = chunks_[ci]->runs;
  for (std::size_t i = 0; i < ri && i < runs.size(); ++i)
    if (runs[i].visible) n += runs[i].len;
  if (ri < runs.size() && runs[ri].visible) n += off;
  return n;
}

std::uint64_t Seq::visible_index(const Cursor& c) const { return visible_index_at(c.ci, c.ri, c.off); }

std::int64_t Seq::key_of(const Cursor& c) const {
  if (c.ci >= chunks_.size()) return std::numeric_limits<std::int64_t>::max();
  std::uint64_t raw = c.off;
  const auto& runs = chunks_[c.ci]->runs;
  for (std::size_t i = 0; i < c.ri && i < runs.size(); ++i) raw += runs[i].len;
  return (static_cast<std::int64_t>(c.ci) << 32) + static_cast<std::int64_t>(raw);
}

std::int64_t Seq::key_of_id(std::optional<OpId> id, std::int64_t missing) const {
  if (!id) return missing;
  auto c = find(*id);
  if (!c) return missing;
  return key_of(*c);
}

Seq::Cursor Seq::integrate_position(std::optional<OpId> left_id, std::optional<OpId> right_id, PeerId peer) const {
  constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();
  // An origin this replica does not hold (only from a damaged change) reads
  // as the start or the end, the same on every replica.
  std::optional<Cursor> lc = left_id ? find(*left_id) : std::nullopt;
  if (lc || !left_id) {
    // Nothing was inserted between the origins since (always so when changes
    // arrive in the order they were made): the place is right after `left`.
    Cursor after = lc ? Cursor{lc->ci, lc->ri, lc->off + 1} : Cursor{0, 0, 0};
    if (after.ci < chunks_.size() && after.ri < chunks_[after.ci]->runs.size() &&
        after.off >= chunks_[after.ci]->runs[after.ri].len) {
      after.off = 0;
      ++after.ri;
    }
    const std::optional<OpId> next = id_at(after);
    if (next == right_id) return after;
  }
  const std::int64_t left = lc ? key_of(*lc) : -1;
  const std::int64_t right = key_of_id(right_id, kEnd);

  // Cursor just after the left origin.
  Cursor i{0, 0, 0};
  std::int64_t raw = 0;  // raw offset of i inside its chunk
  if (lc) {
    i = *lc;
    raw = key_of(i) & 0xffffffffll;
    i.off += 1;
    raw += 1;
  }
  auto normalize = [&] {
    while (i.ci < chunks_.size()) {
      const auto& runs = chunks_[i.ci]->runs;
      if (i.ri < runs.size() && i.off >= runs[i.ri].len) {
        i.off = 0;
        ++i.ri;
      }
      if (i.ri < runs.size()) return;
      ++i.ci;
      i.ri = 0;
      i.off = 0;
      raw = 0;
    }
  };
  normalize();
  auto key = [&] {
    return i.ci >= chunks_.size() ? kEnd : (static_cast<std::int64_t>(i.ci) << 32) + raw;
  };

  Cursor dest = i;
  bool scanning = false;
  while (true) {
    if (!scanning) dest = i;
    const std::int64_t k = key();
    if (k == kEnd || k == right) break;
    const SeqRun& other = chunks_[i.ci]->runs[i.ri];
    std::int64_t oleft;
    if (i.off > 0) {
      oleft = k - 1;
    } else {
      oleft = other.has_left ? key_of_id(other.left, -1) : -1;
    }
    const std::int64_t oright = other.has_right ? key_of_id(other.right, kEnd) : kEnd;
    std::uint32_t step = 1;
    if (oleft < left) {
      break;
    } else if (oleft == left) {
      if (oright < right) {
        scanning = true;
      } else if (oright == right) {
        if (peer < other.id.peer) break;
        scanning = false;
      } else {
        scanning = false;
      }
    } else {
      // Inside a run every later element's left origin is its predecessor,
      // which lies beyond `left`: skip them together, stopping at `right`.
      step = other.len - i.off;
      if (right != kEnd && (right >> 32) == static_cast<std::int64_t>(i.ci) && right > k && right < k + step)
        step = static_cast<std::uint32_t>(right - k);
    }
    i.off += step;
    raw += step;
    normalize();
  }
  return dest;
}

void Seq::index_run(const SeqRun& run, std::size_t ci) { index_[run.id.peer][run.id.counter] = chunks_[ci]; }

void Seq::split_run(std::size_t ci, std::size_t ri, std::uint32_t off) {
  auto& runs = chunks_[ci]->runs;
  SeqRun second = runs[ri];
  second.id.counter += static_cast<Counter>(off);
  second.len -= off;
  second.content += off;
  second.has_left = true;
  second.left = {runs[ri].id.peer, second.id.counter - 1};
  runs[ri].len = off;
  runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(ri) + 1, second);
  // The second half is not indexed: find() reaches it through the first
  // half's entry, as both share a chunk until a chunk split moves the second
  // (with everything after it), which indexes it.
}

std::uint64_t Seq::insert(const Cursor& at_in, const SeqRun& run, bool want_index) {
  fresh_index();
  Cursor at = at_in;
  if (at.ci >= chunks_.size()) {
    at.ci = chunks_.size() - 1;
    at.ri = chunks_[at.ci]->runs.size();
    at.off = 0;
  } else if (at.off == 0 && at.ri == 0 && at.ci > 0) {
    // Prefer the end of the previous chunk, where a typed run can grow.
    at.ci -= 1;
    at.ri = chunks_[at.ci]->runs.size();
  }
  Chunk& ch = *chunks_[at.ci];
  std::size_t pos = at.ri;
  if (at.ri < ch.runs.size() && at.off > 0) {
    split_run(at.ci, at.ri, at.off);
    pos = at.ri + 1;
  }
  const std::uint64_t vindex = want_index ? visible_index_at(at.ci, pos, 0) : 0;
  ch.total += run.len;
  total_ += run.len;
  if (run.visible) {
    ch.visible += run.len;
    visible_ += run.len;
    note_visible_delta(at.ci, run.len);
  }
  if (pos > 0) {
    SeqRun& prev = ch.runs[pos - 1];
    if (prev.visible == run.visible && prev.id.peer == run.id.peer &&
        prev.id.counter + static_cast<Counter>(prev.len) == run.id.counter && run.has_left &&
        run.left == prev.last_id() && prev.has_right == run.has_right && (!run.has_right || prev.right == run.right) &&
        prev.content + prev.len == run.content) {
      prev.len += run.len;
      hint_ = {at.ci, pos - 1, 0};
      maybe_split_chunk(at.ci);
      return vindex;
    }
  }
  ch.runs.insert(ch.runs.begin() + static_cast<std::ptrdiff_t>(pos), run);
  index_run(run, at.ci);
  hint_ = {at.ci, pos, 0};
  maybe_split_chunk(at.ci);
  return vindex;
}

void Seq::maybe_split_chunk(std::size_t ci) {
  if (chunks_[ci]->runs.size() <= max_runs) return;
  auto fresh = std::make_unique<Chunk>();
  Chunk& old = *chunks_[ci];
  const std::size_t half = old.runs.size() / 2;
  fresh->runs.reserve(max_runs + 1);
  fresh->runs.assign(old.runs.begin() + static_cast<std::ptrdiff_t>(half), old.runs.end());
  old.runs.resize(half);
  for (auto& r : fresh->runs) {
    fresh->total += r.len;
    if (r.visible) fresh->visible += r.len;
  }
  old.total -= fresh->total;
  old.visible -= fresh->visible;
  Chunk* fp = fresh.get();
  owned_.push_back(std::move(fresh));
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(ci) + 1, fp);
  tree_stale_ = true;
  if (hint_.ci == ci && hint_.ri >= half) {
    hint_ = {ci + 1, hint_.ri - half, 0};
  } else if (hint_.ci > ci && hint_.ci < chunks_.size()) {
    ++hint_.ci;
  }
  renumber_from_ = std::min(renumber_from_, ci);
  // Runs of one peer often follow each other in counter order: insert each
  // entry with the previous one's successor as the hint.
  std::map<Counter, Chunk*>* peer_index = nullptr;
  PeerId peer = 0;
  std::map<Counter, Chunk*>::iterator next;
  for (auto& r : fp->runs) {
    if (!peer_index || r.id.peer != peer) {
      peer = r.id.peer;
      peer_index = &index_[peer];
      next = peer_index->end();
    }
    next = std::next(peer_index->insert_or_assign(next, r.id.counter, fp));
  }
}

bool Seq::change_visibility(OpId id, std::uint32_t max_len, bool visible, std::uint64_t* index,
                            std::uint32_t* count, std::uint32_t* consumed) {
  *count = 0;
  fresh_index();
  auto c = find(id);
  if (!c) {
    // Skip to the next run this replica holds of that peer.
    *consumed = max_len;
    auto pit = index_.find(id.peer);
    if (pit != index_.end()) {
      auto it = pit->second.upper_bound(id.counter);
      if (it != pit->second.end()) {
        const std::int64_t gap = static_cast<std::int64_t>(it->first) - id.counter;
        if (gap < max_len) *consumed = static_cast<std::uint32_t>(gap);
      }
    }
    return false;
  }
  Chunk& ch = *chunks_[c->ci];
  SeqRun* r = &ch.runs[c->ri];
  const std::uint32_t n = std::min<std::uint32_t>(max_len, r->len - c->off);
  *consumed = n;
  if (r->visible == visible) return false;
  std::size_t ri = c->ri;
  if (c->off > 0) {
    split_run(c->ci, ri, c->off);
    ++ri;
  }
  if (ch.runs[ri].len > n) split_run(c->ci, ri, n);
  r = &ch.runs[ri];
  hint_ = {c->ci, ri, 0};
  if (visible) {
    r->visible = true;
    ch.visible += n;
    visible_ += n;
    note_visible_delta(c->ci, n);
    if (index) *index = visible_index_at(c->ci, ri, 0);
  } else {
    if (index) *index = visible_index_at(c->ci, ri, 0);
    r->visible = false;
    ch.visible -= n;
    visible_ -= n;
    note_visible_delta(c->ci, -static_cast<std::int64_t>(n));
  }
  *count = n;
  maybe_split_chunk(c->ci);
  return true;
}

}  // namespace quarn::crdt::internal
