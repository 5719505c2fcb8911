// Ordered sequence of list or text elements, tombstones included.
//
// Elements are kept as runs: consecutive ids of one peer inserted one after
// the other, sharing their right origin and their visibility, with their
// contents consecutive in the container's arena. Runs live in chunks of at
// most `max_runs`; each chunk knows its visible and total element counts, and a
// Fenwick tree over the chunks finds the chunk holding a position in
// logarithmic time. An id is found through a per-peer index from run start to
// chunk. Nothing is allocated per element.
//
// Concurrent inserts are ordered by their left and right origins (the
// neighbours at the time of insertion) with the integration rule of YATA as
// corrected by later work: two runs inserted concurrently at one place never
// interleave, and ties between peers order by peer id.
//
// One owner at a time; the document's lock guards it.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "crdt/ids.h"

namespace quarn::crdt::internal {

struct SeqRun {
  OpId id;                    // first element
  std::uint32_t len = 0;
  std::uint32_t content = 0;  // arena index of the first element
  bool has_left = false;      // the first element's left origin is set
  bool has_right = false;
  bool visible = true;
  OpId left;                  // left origin of the first element
  OpId right;                 // right origin of every element

  OpId last_id() const { return {id.peer, id.counter + static_cast<Counter>(len) - 1}; }
  bool contains(OpId x) const {
    return x.peer == id.peer && x.counter >= id.counter && x.counter < id.counter + static_cast<Counter>(len);
  }
};

class Seq {
 public:
  // Most runs a chunk holds before it splits; tests lower it to exercise splits.
  static inline std::size_t max_runs = 64;

  // A place between elements: before element `off` of run `ri` in chunk `ci`.
  struct Cursor {
    std::size_t ci = 0;
    std::size_t ri = 0;
    std::uint32_t off = 0;
  };

  Seq();

  // Replaces the content with `runs`, in order (a state read from a
  // snapshot). The id index is built when first needed.
  void assign(std::vector<SeqRun> runs);

  std::uint64_t visible_len() const { return visible_; }
  std::uint64_t total_len() const { return total_; }

  // Cursor at the visible element `pos` (after any tombstones before it);
  // pos == visible_len gives the end.
  Cursor cursor_at_visible(std::uint64_t pos) const;
  // Ids of the elements just before and at a cursor (origins of an insert there).
  std::optional<OpId> id_before(const Cursor& c) const;
  std::optional<OpId> id_at(const Cursor& c) const;
  // The run and offset holding element `pos` (visible counting); pos < visible_len.
  std::pair<const SeqRun*, std::uint32_t> visible_element(std::uint64_t pos) const;

  // Finds the element `id`.
  std::optional<Cursor> find(OpId id) const;
  // Visible index of the element at a cursor (count of visible elements before it).
  std::uint64_t visible_index(const Cursor& c) const;
  const SeqRun& run_at(const Cursor& c) const { return chunks_[c.ci]->runs[c.ri]; }

  // Place where an element with these origins goes (deterministic on every replica).
  Cursor integrate_position(std::optional<OpId> left, std::optional<OpId> right, PeerId peer) const;
  // Inserts a run at a cursor; returns the visible index of its first element
  // when `want_index` (0 otherwise: finding it costs a scan of one chunk).
  std::uint64_t insert(const Cursor& at, const SeqRun& run, bool want_index = true);

  // Sets the visibility of the elements [id, id + len) of one peer. For each
  // stretch that changed, calls `on_change(visible_index, count)` with the
  // index as it is just before (hiding) or just after (showing) the change.
  template <typename F>
  void set_visible(OpId id, std::uint32_t len, bool visible, F&& on_change, bool want_index = true);

  // Visits the visible elements [pos, pos + len) run by run:
  // f(const SeqRun&, offset in run, count).
  template <typename F>
  void visit_visible(std::uint64_t pos, std::uint64_t len, F&& f) const {
    Cursor c = cursor_at_visible(pos);
    for (std::size_t ci = c.ci; ci < chunks_.size() && len > 0; ++ci) {
      const auto& runs = chunks_[ci]->runs;
      for (std::size_t ri = (ci == c.ci ? c.ri : 0); ri < runs.size() && len > 0; ++ri) {
        const SeqRun& r = runs[ri];
        if (!r.visible) continue;
        const std::uint32_t off = (ci == c.ci && ri == c.ri) ? c.off : 0;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, r.len - off));
        f(r, off, n);
        len -= n;
      }
    }
  }

  // Visits runs in order: f(const SeqRun&) returning false stops.
  template <typename F>
  void for_each_run(F&& f) const {
    for (auto& ch : chunks_)
      for (auto& r : ch->runs)
        if (!f(r)) return;
  }

 private:
  struct Chunk {
    std::vector<SeqRun> runs;
    std::uint64_t visible = 0;
    std::uint64_t total = 0;
    std::size_t index = 0;  // position in chunks_
  };

  // Orders places: (chunk, raw offset in chunk); -1 before everything.
  std::int64_t key_of(const Cursor& c) const;
  std::int64_t key_of_id(std::optional<OpId> id, std::int64_t missing) const;
  void split_run(std::size_t ci, std::size_t ri, std::uint32_t off);
  void index_run(const SeqRun& run, std::size_t ci);
  void maybe_split_chunk(std::size_t ci);
  // Returns the visible index of the element `id` whose run is at (ci, ri).
  std::uint64_t visible_index_at(std::size_t ci, std::size_t ri, std::uint32_t off) const;
  bool change_visibility(OpId id, std::uint32_t max_len, bool visible, std::uint64_t* index,
                         std::uint32_t* count, std::uint32_t* consumed);

  // Visible elements before chunk `ci`.
  std::uint64_t prefix_before(std::size_t ci) const;
  // A Fenwick tree over the chunks' visible counts finds the chunk holding a
  // position in O(log chunks). A chunk split marks it stale and it is rebuilt
  // when next read, so a run of inserts that reads no positions (an import)
  // rebuilds it once, not once per split.
  void note_visible_delta(std::size_t ci, std::int64_t delta);
  void rebuild_tree() const;
  void fresh_tree() const {
    if (tree_stale_) rebuild_tree();
  }
  // Chunks from `renumber_from_` on may hold a stale `index`; fixed on demand.
  void renumber() const;
  // Builds the id index after `assign`; everything that reads or writes it
  // calls this first.
  void fresh_index() const {
    if (index_stale_) rebuild_index();
  }
  void rebuild_index() const;
  std::size_t total_runs() const {
    std::size_t n = 0;
    for (const Chunk* ch : chunks_) n += ch->runs.size();
    return n;
  }

  // Chunks in order; `owned_` holds them (in creation order), so a split
  // shifts plain pointers.
  std::vector<Chunk*> chunks_;
  std::vector<std::unique_ptr<Chunk>> owned_;
  mutable std::vector<std::uint64_t> tree_;  // 1-based Fenwick tree, tree_[0] unused
  mutable bool tree_stale_ = false;
  mutable std::size_t renumber_from_ = SIZE_MAX;
  // peer -> run start counter -> chunk holding the run. Every run is reached
  // from the greatest entry at or below its start: a run made by splitting
  // another has no entry of its own while it shares the chunk of the element
  // just before it in id order (see split_run).
  mutable std::unordered_map<PeerId, std::map<Counter, Chunk*>> index_;
  mutable bool index_stale_ = false;
  std::uint64_t visible_ = 0;
  std::uint64_t total_ = 0;
  // Where the last found or inserted run was: most edits land near the
  // previous one. Checked before use, so a stale hint only costs a miss.
  mutable Cursor hint_;
};

template <typename F>
void Seq::set_visible(OpId id, std::uint32_t len, bool visible, F&& on_change, bool want_index) {
  while (len > 0) {
    std::uint64_t index = 0;
    std::uint32_t count = 0, consumed = 0;
    if (change_visibility(id, len, visible, want_index ? &index : nullptr, &count, &consumed) && count > 0)
      on_change(index, count);
    if (consumed == 0) consumed = 1;  // unknown id: skip it
    if (consumed >= len) break;
    len -= consumed;
    id.counter += static_cast<Counter>(consumed);
  }
}

}  // namespace quarn::crdt::internal
