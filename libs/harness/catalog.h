// Catalog: the in-memory cache of one harness's model list.
//
// It serves a list found less than 60 s ago without asking again, runs one
// discovery at a time (callers that waited share its outcome), bounds each
// refresh by a time-out with three attempts, keeps serving the last good list
// after a failure while it cools down (10 s, or 60 s for sign-in trouble and
// rate limits), and forgets everything when the model context changes, even
// in the middle of a discovery.
//
//   catalog::Catalog cat;
//   auto r = co_await cat.get_with_timeout(refresh, 35s, context_fn, discover_fn, true);
//   // r->source is "live" when this call discovered, "cache" otherwise
//
// Thread-safe; calls are served in arrival order. Timers and instants use the
// current runtime's clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/catalog_failure.h"
#include "harness/harness.h"
#include "harness/harness_error.h"
#include "proto/agent.h"
#include "proto/harness_id.h"
#include "rt/clock.h"

namespace quarn::rt {
class AsyncMutex;
}

namespace quarn::harness::catalog {

inline constexpr std::chrono::seconds kFreshness{60};
inline constexpr std::chrono::seconds kLongCooldown{60};
inline constexpr std::chrono::seconds kShortCooldown{10};
inline constexpr int kAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryDelay{250};

using Digest = std::array<std::uint8_t, 32>;

struct CatalogState {
  std::optional<std::vector<proto::Model>> models;
  std::optional<CatalogFailure> failure;
  std::optional<rt::Clock::TimePoint> refresh_after;
  std::optional<rt::Clock::TimePoint> attempted_at;
  std::optional<Digest> context;
};

// What the cache can answer without discovery.
[[nodiscard]] std::expected<std::vector<proto::Model>, CatalogFailure> cached(const CatalogState& state);

using ContextFn = std::function<std::expected<ModelContext, HarnessError>()>;
using DiscoverResult = std::expected<std::vector<proto::Model>, HarnessError>;
using DiscoverFn = std::function<boost::asio::awaitable<DiscoverResult>()>;

// Runs the discovery up to three times (250 ms, then 500 ms between
// attempts); a non-empty list, or the failure of the last attempt. Missing
// programs, sign-in trouble and rate limits are not retried.
boost::asio::awaitable<std::expected<std::vector<proto::Model>, CatalogFailure>> discover_with_retries(
    const DiscoverFn& discover);

// The SHA-256 of a context key, as the catalog compares it.
[[nodiscard]] Digest context_digest(const ModelContext& context);

// Three times the setting plus one second (the catalog time-out of adapters
// whose own request time-out is a setting).
[[nodiscard]] std::chrono::nanoseconds tripled_plus_one(std::chrono::nanoseconds setting);

// The discovery time-out of a harness (all attempts of one refresh together)
// and whether its calls log "Model discovery binary" first. `request_timeout`
// is the adapter's own setting where the time-out derives from one (OpenCode's
// base time-out, an ACP agent's discovery request time-out); absent: its default.
struct DiscoveryLimits {
  std::chrono::nanoseconds timeout;
  bool log_binary = true;
  friend bool operator==(const DiscoveryLimits&, const DiscoveryLimits&) = default;
};
[[nodiscard]] DiscoveryLimits discovery_limits(proto::HarnessId harness,
                                               std::optional<std::chrono::nanoseconds> request_timeout = std::nullopt);

class Catalog {
 public:
  Catalog();
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The answer of Harness::model_catalog. `context` is called on the blocking
  // pool; `log_binary` emits "Model discovery binary" first.
  boost::asio::awaitable<std::expected<ModelCatalog, HarnessError>> get_with_timeout(
      bool refresh, std::chrono::nanoseconds timeout, ContextFn context, DiscoverFn discover, bool log_binary);

  // A copy of the cached list when the lock is free and the list was found
  // under this context digest; never waits.
  [[nodiscard]] std::optional<std::vector<proto::Model>> cached_for(const Digest& context) const;

  // A copy of the state (waits for nobody; empty while the lock is held). For tests.
  [[nodiscard]] std::optional<CatalogState> peek() const;

 private:
  std::unique_ptr<rt::AsyncMutex> mu_;
  CatalogState state_;
};

}  // namespace quarn::harness::catalog
