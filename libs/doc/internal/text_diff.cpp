#include "doc/internal/text_diff.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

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

namespace {

// One step of an edit script over the original positions of `a` and `b`.
struct Op {
  bool insert;
  std::size_t a_pos;  // position in a (delete: scalar deleted; insert: insert before)
  std::size_t b_pos;  // insert: scalar of b inserted
};

// Linear-space Myers diff (divide and conquer on the middle snake).
class Myers {
 public:
  Myers(std::u32string_view a, std::u32string_view b, std::vector<Op>& ops) : a_(a), b_(b), ops_(ops) {
    const std::size_t max = a.size() + b.size() + 2;
    vf_.resize(2 * max + 1);
    vb_.resize(2 * max + 1);
    offset_ = static_cast<std::int64_t>(max);
  }

  void run(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    if (a0 == a1) {
      for (auto j = b0; j < b1; ++j) ops_.push_back({true, static_cast<std::size_t>(a0), static_cast<std::size_t>(j)});
      return;
    }
    if (b0 == b1) {
      for (auto i = a0; i < a1; ++i) ops_.push_back({false, static_cast<std::size_t>(i), 0});
      return;
    }
    auto [x, y] = middle(a0, a1, b0, b1);
    run(a0, x, b0, y);
    run(x, a1, y, b1);
  }

 private:
  std::pair<std::int64_t, std::int64_t> middle(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    const std::int64_t n = a1 - a0, m = b1 - b0;
    const std::int64_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    const std::int64_t dmax = (n + m + 1) / 2;
    auto F = [&](std::int64_t k) -> std::int64_t& { return vf_[k + offset_]; };
    auto B = [&](std::int64_t k) -> std::int64_t& { return vb_[k + offset_]; };
    F(1) = 0;
    B(1) = 0;
    for (std::int64_t d = 0; d <= dmax; ++d) {
      for (std::int64_t k = -d; k <= d; k += 2) {
        std::int64_t x = (k == -d || (k != d && F(k - 1) < F(k + 1))) ? F(k + 1) : F(k - 1) + 1;
        std::int64_t y = x - k;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        F(k) = x;
        if (odd && k - delta >= -(d - 1) && k - delta <= d - 1 && F(k) + B(delta - k) >= n) {
          return {a0 + x, b0 + y};
        }
      }
      for (std::int64_t k = -d; k <= d; k += 2) {
        std::int64_t x = (k == -d || (k != d && B(k - 1) < B(k + 1))) ? B(k + 1) : B(k - 1) + 1;
        std::int64_t y = x - k;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        B(k) = x;
        if (!odd && delta - k >= -d && delta - k <= d && B(k) + F(delta - k) >= n) {
          return {a1 - x, b1 - y};
        }
      }
    }
    return {a1, b1};  // not reached for valid input
  }

  std::u32string_view a_, b_;
  std::vector<Op>& ops_;
  std::vector<std::int64_t> vf_, vb_;
  std::int64_t offset_ = 0;
};

}  // namespace

std::vector<TextEdit> diff_text(std::string_view from, std::string_view to) {
  const std::u32string a = decode_utf8(from);
  const std::u32string b = decode_utf8(to);
  std::vector<Op> ops;
  Myers(a, b, ops).run(0, static_cast<std::int64_t>(a.size()), 0, static_cast<std::int64_t>(b.size()));
  std::stable_sort(ops.begin(), ops.end(), [](const Op& x, const Op& y) {
    if (x.a_pos != y.a_pos) return x.a_pos < y.a_pos;
    return x.insert && !y.insert;  // at one spot, insert before the scalar, then delete it
  });
  // Merge runs into edits; `shift` maps original positions of `a` to the
  // current text as earlier edits are applied.
  std::vector<TextEdit> edits;
  std::int64_t shift = 0;
  for (std::size_t i = 0; i < ops.size();) {
    const Op& op = ops[i];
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
