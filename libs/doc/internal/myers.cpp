#include "doc/internal/myers.h"

#include <utility>

namespace quarn::doc::internal {

namespace {

// Linear-space Myers diff (divide and conquer on the middle snake).
template <class T>
class Myers {
 public:
  Myers(std::span<const T> a, std::span<const T> b, std::vector<EditOp>& ops) : a_(a), b_(b), ops_(ops) {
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

  std::span<const T> a_, b_;
  std::vector<EditOp>& ops_;
  std::vector<std::int64_t> vf_, vb_;
  std::int64_t offset_ = 0;
};

template <class T>
std::vector<EditOp> run_myers(std::span<const T> a, std::span<const T> b) {
  std::vector<EditOp> ops;
  Myers<T>(a, b, ops).run(0, static_cast<std::int64_t>(a.size()), 0, static_cast<std::int64_t>(b.size()));
  return ops;
}

}  // namespace

std::vector<EditOp> shortest_edit(std::span<const char32_t> a, std::span<const char32_t> b) { return run_myers(a, b); }

std::vector<EditOp> shortest_edit(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  return run_myers(a, b);
}

}  // namespace quarn::doc::internal
