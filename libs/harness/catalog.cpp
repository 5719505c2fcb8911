#include "harness/catalog.h"

#include <spdlog/spdlog.h>

#include "base/crypto.h"
#include "base/log/logger.h"
#include "rt/mutex.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::harness::catalog {

namespace {

const auto& catalog_log() {
  static const auto logger = log::logger("quarn_harness::catalog");
  return logger;
}

const auto& context_lg() {
  static const auto logger = log::logger("quarn_harness::model_context");
  return logger;
}

bool no_retry(const CatalogFailure& f) {
  return f.code == CatalogFailureCode::MissingExecutable || f.code == CatalogFailureCode::AuthRequired ||
         needs_cooldown(f.message);
}

std::expected<ModelCatalog, HarnessError> answer_from_cache(const CatalogState& state) {
  auto c = cached(state);
  if (!c) return std::unexpected(HarnessError::discovery(std::move(c.error())));
  return ModelCatalog{std::move(*c), ModelCatalog::kCache};
}

boost::asio::awaitable<std::expected<ModelContext, HarnessError>> obtain(const ContextFn& context) {
  co_return co_await rt::spawn_blocking([&context] { return context(); });
}

}  // namespace

std::expected<std::vector<proto::Model>, CatalogFailure> cached(const CatalogState& state) {
  if (state.models) return *state.models;
  if (state.failure) return std::unexpected(*state.failure);
  return std::unexpected(CatalogFailure{CatalogFailureCode::Failed, "Harness model catalog is unavailable; retry"});
}

boost::asio::awaitable<std::expected<std::vector<proto::Model>, CatalogFailure>> discover_with_retries(
    const DiscoverFn& discover) {
  CatalogFailure last{CatalogFailureCode::Failed, "model catalog unavailable"};
  for (int attempts = 0; attempts < kAttempts;) {
    if (attempts > 0) co_await rt::sleep_for(kRetryDelay * attempts);
    ++attempts;
    DiscoverResult r = co_await discover();
    if (r && !r->empty()) co_return std::move(*r);
    if (r) {
      last = CatalogFailure{CatalogFailureCode::Failed, "Harness returned an empty model catalog"};
    } else {
      last = CatalogFailure::from(std::move(r.error()));
    }
    if (no_retry(last)) break;
  }
  co_return std::unexpected(std::move(last));
}

Digest context_digest(const ModelContext& context) { return base::sha256(context.key); }

std::chrono::nanoseconds tripled_plus_one(std::chrono::nanoseconds setting) {
  return setting * 3 + std::chrono::seconds(1);
}

DiscoveryLimits discovery_limits(proto::HarnessId harness, std::optional<std::chrono::nanoseconds> request_timeout) {
  using Kind = proto::HarnessId::Kind;
  using std::chrono::seconds;
  switch (harness.kind()) {
    case Kind::ClaudeCode: return {seconds(35), true};
    case Kind::Codex:
    case Kind::Cursor: return {seconds(20), true};
    case Kind::Pi: return {seconds(65), false};
    case Kind::Muse: return {seconds(25), false};
    case Kind::Opencode: return {tripled_plus_one(request_timeout.value_or(seconds(300))), true};
    default: return {tripled_plus_one(request_timeout.value_or(seconds(10))), true};
  }
}

Catalog::Catalog() : mu_(std::make_unique<rt::AsyncMutex>()) {}
Catalog::~Catalog() = default;

boost::asio::awaitable<std::expected<ModelCatalog, HarnessError>> Catalog::get_with_timeout(
    bool refresh, std::chrono::nanoseconds timeout, ContextFn context, DiscoverFn discover, bool log_binary) {
  rt::Clock& clock = rt::current_clock();
  if (log_binary) {
    auto first = co_await obtain(context);
    if (!first) co_return std::unexpected(std::move(first.error()));
    context_lg()->info(log::event("Model discovery binary", {{"binary_path", first->binary_path},
                                                             {"binary_version", first->binary_version.value_or("unknown")}}));
  }
  const auto started = clock.now();
  rt::MutexGuard guard = co_await mu_->lock();

  auto ctx = co_await obtain(context);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  const Digest digest = context_digest(*ctx);
  if (!state_.context || *state_.context != digest) {
    state_ = CatalogState{};
    state_.context = digest;
  }
  if (state_.attempted_at && *state_.attempted_at >= started) co_return answer_from_cache(state_);
  if (!refresh && state_.refresh_after && clock.now() < *state_.refresh_after) co_return answer_from_cache(state_);

  auto timed = co_await rt::timeout(clock, std::chrono::duration_cast<rt::Clock::Duration>(timeout),
                                    discover_with_retries(discover));
  std::expected<std::vector<proto::Model>, CatalogFailure> outcome =
      timed ? std::move(*timed)
            : std::unexpected(CatalogFailure{CatalogFailureCode::Timeout, "Harness model discovery timed out"});

  auto after = co_await obtain(context);
  if (!after) co_return std::unexpected(std::move(after.error()));
  if (context_digest(*after) != digest) {
    state_ = CatalogState{};
    co_return std::unexpected(HarnessError::protocol("Harness credentials changed during model discovery; retry"));
  }

  const auto now = clock.now();
  state_.attempted_at = now;
  if (outcome) {
    state_.models = *outcome;
    state_.failure.reset();
    state_.refresh_after = now + kFreshness;
    co_return ModelCatalog{std::move(*outcome), ModelCatalog::kLive};
  }
  CatalogFailure f = std::move(outcome.error());
  const bool signed_out = f.code == CatalogFailureCode::MissingExecutable || f.code == CatalogFailureCode::AuthRequired;
  if (signed_out) state_.models.reset();
  catalog_log()->warn(log::event("Harness model refresh failed", {{"code", wire_name(f.code)},
                                                         {"error", f.message},
                                                         {"retaining_catalog", state_.models.has_value()}}));
  const auto cooldown = (signed_out || needs_cooldown(f.message)) ? rt::Clock::Duration(kLongCooldown)
                                                                  : rt::Clock::Duration(kShortCooldown);
  state_.failure = std::move(f);
  state_.refresh_after = now + cooldown;
  co_return answer_from_cache(state_);
}

std::optional<std::vector<proto::Model>> Catalog::cached_for(const Digest& context) const {
  auto guard = mu_->try_lock();
  if (!guard) return std::nullopt;
  if (!state_.context || *state_.context != context || !state_.models) return std::nullopt;
  return *state_.models;
}

std::optional<CatalogState> Catalog::peek() const {
  auto guard = mu_->try_lock();
  if (!guard) return std::nullopt;
  return state_;
}

}  // namespace quarn::harness::catalog
