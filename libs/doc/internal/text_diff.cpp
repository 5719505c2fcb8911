#include "doc/internal/text_diff.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"
#include "doc/internal/myers.h"

namespace quarn::doc::internal {

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(base::decode_utf8(text, pos));
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) base::append_utf8(out, c);
  return out;
}

std::vector<TextEdit> diff_text(std::string_view from, std::string_view to) {
  const std::u32string a = decode_utf8(from);
  const std::u32string b = decode_utf8(to);
  std::vector<EditOp> ops = shortest_edit(std::span<const char32_t>(a), std::span<const char32_t>(b));
  std::stable_sort(ops.begin(), ops.end(), [](const EditOp& x, const EditOp& y) {
    if (x.a_pos != y.a_pos) return x.a_pos < y.a_pos;
    return x.insert && !y.insert;  // at one spot, insert before the scalar, then delete it
  });
  // Merge runs into edits; `shift` maps original positions of `a` to the
  // current text as earlier edits are applied.
  std::vector<TextEdit> edits;
  std::int64_t shift = 0;
  for (std::size_t i = 0; i < ops.size();) {
    const EditOp& op = ops[i];
    if (!op.insert) {
      std::size_t len = 1;
      while (i + len < ops.size() && !ops[i + len].insert && ops[i + len].a_pos == op.a_pos + len) ++len;
      edits.push_back({TextEdit::Kind::Delete, static_cast<std::size_t>(op.a_pos + shift), len, {}});
      shift -= static_cast<std::int64_t>(len);
      i += len;
    } else {
      std::size_t len = 1;
      while (i + len < ops.size() && ops[i + len].insert && ops[i + len].a_pos == op.a_pos &&
             ops[i + len].b_pos == op.b_pos + len)
        ++len;
      edits.push_back({TextEdit::Kind::Insert, static_cast<std::size_t>(op.a_pos + shift), 0,
                       encode_utf8(std::u32string_view(b).substr(op.b_pos, len))});
      shift += static_cast<std::int64_t>(len);
      i += len;
    }
  }
  return edits;
}

}  // namespace quarn::doc::internal
