// Shortest edit script between two sequences (linear-space Myers), shared by
// the character diff of texts and the line counts of file edits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn::doc::internal {

// One step of an edit script, over the original positions of `a` and `b`.
struct EditOp {
  bool insert;
  std::size_t a_pos;  // delete: element of a deleted; insert: inserted before this element of a
  std::size_t b_pos;  // insert: element of b inserted
};

// The fewest single-element deletes and inserts turning `a` into `b`
// (no time limit). Steps come grouped by stretch, not sorted.
std::vector<EditOp> shortest_edit(std::span<const char32_t> a, std::span<const char32_t> b);
std::vector<EditOp> shortest_edit(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

}  // namespace quarn::doc::internal
