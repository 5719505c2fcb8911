#include "harness/catalog.h"

#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "harness/claude/models.h"
#include "harness/model_context.h"
#include "harness/muse/models.h"
#include "harness_test_util.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::harness::catalog {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

proto::Model model(std::string id, std::string label = {}) {
  proto::Model m;
  m.id = id;
  m.label = label.empty() ? id : label;
  return m;
}

// A runtime on a manual clock, a context whose key the test can change, and
// a counting discovery whose answers the test scripts.
struct CatalogFixture : ::testing::Test {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock}};
  Catalog cat;
  std::shared_ptr<std::atomic<int>> key = std::make_shared<std::atomic<int>>(1);
  std::shared_ptr<std::atomic<int>> discoveries = std::make_shared<std::atomic<int>>(0);
  std::function<DiscoverResult(int)> answer = [](int) { return DiscoverResult{std::vector{model("m1")}}; };
  rt::Notify gate;
  bool gated = false;
  std::function<void()> during;  // runs inside a discovery

  ContextFn context() {
    return [k = key]() -> std::expected<ModelContext, HarnessError> {
      return ModelContext{"key-" + std::to_string(k->load()), "/bin/agent", std::nullopt};
    };
  }
  DiscoverFn discover() {
    return [this]() -> boost::asio::awaitable<DiscoverResult> {
      const int n = ++*discoveries;
      if (gated) co_await gate.notified();
      if (during) during();
      co_return answer(n);
    };
  }
  // Each call starts a moment after the previous one ended.
  std::expected<ModelCatalog, HarnessError> get(bool refresh = false) {
    clock->advance(1ms);
    return rt::block_on(runtime.handle(), cat.get_with_timeout(refresh, 35s, context(), discover(), true));
  }
};

TEST_F(CatalogFixture, ConcurrentCallsShareOneDiscovery) {
  gated = true;
  auto first = rt::spawn(runtime.handle(), cat.get_with_timeout(false, 35s, context(), discover(), false));
  while (discoveries->load() == 0) std::this_thread::yield();
  auto second = rt::spawn(runtime.handle(), cat.get_with_timeout(true, 35s, context(), discover(), false));
  gate.notify_one();
  gated = false;
  auto a = first.wait();
  auto b = second.wait();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->source, ModelCatalog::kLive);
  EXPECT_EQ((*b)->source, ModelCatalog::kCache);
  EXPECT_EQ((*b)->models, (*a)->models);
  EXPECT_EQ(discoveries->load(), 1);

  // Fresh for 60 s unless refreshed.
  clock->advance(5s);
  EXPECT_EQ(get()->source, ModelCatalog::kCache);
  EXPECT_EQ(discoveries->load(), 1);
  EXPECT_EQ(get(true)->source, ModelCatalog::kLive);
  EXPECT_EQ(discoveries->load(), 2);
  ASSERT_TRUE(cat.cached_for(context_digest(*context()())));
  EXPECT_FALSE(cat.cached_for(Digest{}));
}

TEST_F(CatalogFixture, EmptyListsFailAfterThreeAttempts) {
  answer = [](int) { return DiscoverResult{std::vector<proto::Model>{}}; };
  auto call = rt::spawn(runtime.handle(), cat.get_with_timeout(false, 35s, context(), discover(), false));
  const auto start = clock->now();
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(clock->wait_armed(2));  // the time-out and the retry delay
    clock->advance(250ms * i);
  }
  auto r = call.wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "model discovery failed: Harness returned an empty model catalog");
  EXPECT_EQ(clock->now() - start, 750ms);
  EXPECT_EQ(discoveries->load(), 3);
}

TEST_F(CatalogFixture, RateLimitsAndSignInTroubleAreNotRetried) {
  ASSERT_TRUE(get());
  EXPECT_EQ(discoveries->load(), 1);
  answer = [](int) -> DiscoverResult { return std::unexpected(HarnessError::other("RATE LIMIT exceeded")); };
  auto r = get(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, ModelCatalog::kCache);
  EXPECT_EQ(discoveries->load(), 2);  // no second attempt
  clock->advance(30s);
  EXPECT_EQ(get()->source, ModelCatalog::kCache);
  EXPECT_EQ(discoveries->load(), 2);  // 60 s cooldown

  answer = [](int) -> DiscoverResult { return std::unexpected(HarnessError::other("not logged in")); };
  r = get(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model discovery auth_required: not logged in");
  EXPECT_EQ(discoveries->load(), 3);
  ASSERT_TRUE(cat.peek());
  EXPECT_FALSE(cat.peek()->models);
  clock->advance(59s);
  EXPECT_FALSE(get());
  EXPECT_EQ(discoveries->load(), 3);
}

TEST_F(CatalogFixture, ContextChangesClearTheState) {
  ASSERT_TRUE(get());
  during = [this] { ++*key; };
  auto r = get(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "harness protocol error: Harness credentials changed during model discovery; retry");
  ASSERT_TRUE(cat.peek());
  EXPECT_FALSE(cat.peek()->context);
  during = nullptr;
  EXPECT_EQ(get()->source, ModelCatalog::kLive);  // within 60 s, a new discovery
  ++*key;
  EXPECT_EQ(get()->source, ModelCatalog::kLive);  // the program changed between calls
  EXPECT_EQ(discoveries->load(), 4);
}

TEST_F(CatalogFixture, TimeOutServesTheOldListThenCoolsDownTenSeconds) {
  ASSERT_TRUE(get());
  gated = true;
  clock->advance(1ms);
  auto call = rt::spawn(runtime.handle(), cat.get_with_timeout(true, 20s, context(), discover(), false));
  ASSERT_TRUE(clock->wait_armed(1));
  clock->advance(20s);
  auto r = call.wait();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->source, ModelCatalog::kCache);
  EXPECT_EQ(cat.peek()->failure->message, "Harness model discovery timed out");
  gated = false;
  clock->advance(5s);
  EXPECT_EQ(get()->source, ModelCatalog::kCache);
  EXPECT_EQ(discoveries->load(), 2);
  clock->advance(6s);
  EXPECT_EQ(get()->source, ModelCatalog::kLive);
  EXPECT_EQ(tripled_plus_one(300s), 901s);
  EXPECT_EQ(discovery_limits(proto::HarnessId::Kind::Opencode), (DiscoveryLimits{901s, true}));
  EXPECT_EQ(discovery_limits(proto::HarnessId::Kind::Antigravity), (DiscoveryLimits{31s, true}));
  EXPECT_EQ(discovery_limits(proto::HarnessId::Kind::Pi), (DiscoveryLimits{65s, false}));
  EXPECT_EQ(discovery_limits(proto::HarnessId::Kind::ClaudeCode), (DiscoveryLimits{35s, true}));
  EXPECT_EQ(tripled_plus_one(10s + 500ms), 32500ms);
}

}  // namespace
}  // namespace quarn::harness::catalog
