#include "rt/cancel.h"

#include <vector>

#include "rt/internal/latch.h"

namespace quarn::rt {

namespace asio = boost::asio;

namespace internal {

class CancelCore {
 public:
  Latch latch;

  void cancel() {
    if (!latch.set()) return;
    std::vector<std::weak_ptr<CancelCore>> children;
    {
      std::lock_guard lock(mu_);
      children.swap(children_);
    }
    for (auto& weak : children) {
      if (auto c = weak.lock()) c->cancel();
    }
  }

  // Adds a child; false when this token is already cancelled.
  bool adopt(const std::shared_ptr<CancelCore>& child) {
    std::lock_guard lock(mu_);
    if (latch.is_set()) return false;
    std::erase_if(children_, [](const std::weak_ptr<CancelCore>& w) { return w.expired(); });
    children_.push_back(child);
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<CancelCore>> children_;
};

asio::awaitable<void> wait_latch(std::shared_ptr<void> owner, Latch& latch) {
  LatchSource src(std::move(owner), latch);
  co_await wait_ready(src);
}

}  // namespace internal

CancellationToken::CancellationToken() : core_(std::make_shared<internal::CancelCore>()) {}

void CancellationToken::cancel() const { core_->cancel(); }
bool CancellationToken::is_cancelled() const { return core_->latch.is_set(); }

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<internal::CancelCore>();
  // Cancel the child outside the parent's lock when the parent already fired.
  if (!core_->adopt(c)) c->cancel();
  return CancellationToken(std::move(c));
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto core = core_;
  co_await internal::wait_latch(core, core->latch);
}

CancelledSource CancellationToken::source() const { return CancelledSource(*this); }

CancelledSource::CancelledSource(const CancellationToken& token)
    : core_(token.core_), node_(std::make_unique<internal::WaitNode>()) {}
CancelledSource::CancelledSource(CancelledSource&&) noexcept = default;
CancelledSource::~CancelledSource() { unregister(); }

Poll CancelledSource::poll(internal::Waiter& waiter) { return core_->latch.poll(*node_, waiter); }

void CancelledSource::unregister() noexcept {
  if (core_ && node_) core_->latch.withdraw(*node_);
}

}  // namespace quarn::rt
