// Dispatch with source context: the run goes through unchanged while a
// background task stamps the chat's registry row with its checkout.
#include "engine/dochost/source_context.h"
#include "queue_test_support.h"

namespace quarn::engine::dochost {
namespace {

using testing::eventually;

// Answers per directory; "fail" answers an error.
class FakeRepos : public RepoLookups {
 public:
  std::expected<std::optional<Root>, std::string> repo_root(const std::string& dir) override {
    ++calls;
    while (hold_root.load()) std::this_thread::yield();
    if (root == "fail") return std::unexpected(std::string("git failed"));
    if (root.empty() || dir != "/repo/sub") return std::nullopt;
    return Root{.root = root, .checkout_id = "abc123"};
  }
  std::expected<std::optional<std::string>, std::string> current_branch(const std::string&) override {
    ++calls;
    if (branch == "fail") return std::unexpected(std::string("git failed"));
    if (branch.empty()) return std::nullopt;
    return branch;
  }
  std::expected<std::optional<std::string>, std::string> head_commit(const std::string&) override {
    ++calls;
    if (head == "fail") return std::unexpected(std::string("git failed"));
    if (head.empty()) return std::nullopt;
    return head;
  }
  std::string root = "/repo", branch = "main", head = "deadbeef";
  std::atomic<int> calls{0};
  // While set, the root look-up waits.
  std::atomic<bool> hold_root{false};
};

struct Dispatched {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> runs;  // chat, cwd
};

boost::asio::awaitable<DispatchResult> fake_dispatch(std::shared_ptr<Dispatched> seen, std::string chat,
                                                     proto::RunRequest request) {
  std::lock_guard l(seen->mu);
  seen->runs.emplace_back(chat, request.cwd);
  co_return std::string("run-7");
}

DispatchFn dispatch_into(std::shared_ptr<Dispatched> seen) {
  return [seen](std::string chat, proto::RunRequest request) {
    return fake_dispatch(seen, std::move(chat), std::move(request));
  };
}

class SourceContextTest : public testing::QueueTest {
 protected:
  std::shared_ptr<FakeRepos> repos = std::make_shared<FakeRepos>();
  std::shared_ptr<Dispatched> seen = std::make_shared<Dispatched>();

  SourceContextDeps deps(bool wire_registry = true) {
    return SourceContextDeps{.host = host,
                             .registry = wire_registry ? registry : nullptr,
                             .repos = repos,
                             .now_ms = [this] { return now.load(); }};
  }
  // Dispatches a run in `cwd`, then waits until the stamp task ended.
  DispatchResult dispatch(std::string cwd, bool wire_registry = true) {
    proto::RunRequest request;
    request.prompt = "go";
    request.cwd = std::move(cwd);
    auto result = rt::block_on(runtime.handle(),
                               dispatch_with_source_context(deps(wire_registry), "c1", request, dispatch_into(seen)));
    EXPECT_TRUE(eventually([&] { return host.live_tasks() == 0; }));
    return result;
  }
};

TEST_F(SourceContextTest, RunInACheckoutIsStampedBesideTheDispatch) {
  quarn::testing::CapturedLog log(testing::kLogTarget);
  EXPECT_EQ(dispatch("/repo/sub"), DispatchResult("run-7"));
  EXPECT_EQ(seen->runs, (std::vector<std::pair<std::string, std::string>>{{"c1", "/repo/sub"}}));
  const auto written = registry->written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].first, "c1");
  const proto::ConversationSourceContext want{.checkout_id = "abc123",
                                              .repo_root = "/repo",
                                              .cwd = "/repo/sub",
                                              .branch = "main",
                                              .head_sha = "deadbeef",
                                              .observed_at = *base::UtcTime::from_unix_millis(now.load())};
  EXPECT_EQ(written[0].second, want);
  EXPECT_EQ(log.with("source context: stamped").size(), 1u);
}

TEST_F(SourceContextTest, WhatTheLookUpsFoundDecidesTheStamp) {
  struct Case {
    std::string root, branch, head;
    bool stamped;
    std::optional<std::string> head_sha;
  };
  const std::vector<Case> cases = {
      {"", "main", "h", false, {}},        // not inside a repository
      {"fail", "main", "h", false, {}},    // root look-up failed
      {"/repo", "fail", "h", false, {}},   // branch look-up failed
      {"/repo", "", "h", false, {}},       // detached head: no branch
      {"/repo", "main", "fail", true, {}}, // head unreadable: stamped without it
      {"/repo", "main", "", true, {}},
      {"/repo", "main", "h", true, "h"},
  };
  for (const auto& c : cases) {
    repos->root = c.root;
    repos->branch = c.branch;
    repos->head = c.head;
    const auto before = registry->written().size();
    EXPECT_EQ(dispatch("/repo/sub"), DispatchResult("run-7"));
    const auto written = registry->written();
    ASSERT_EQ(written.size(), before + (c.stamped ? 1 : 0)) << c.root << c.branch << c.head;
    if (c.stamped) {
      EXPECT_EQ(written.back().second.head_sha, c.head_sha);
    }
  }
}

TEST_F(SourceContextTest, ARunOutsideACheckoutStartsAndStampsNothing) {
  EXPECT_EQ(dispatch("/elsewhere"), DispatchResult("run-7"));
  EXPECT_EQ(seen->runs.size(), 1u);
  EXPECT_TRUE(registry->written().empty());
}

TEST_F(SourceContextTest, WithoutARegistryNoStampTaskStarts) {
  EXPECT_EQ(dispatch("/repo/sub", false), DispatchResult("run-7"));
  EXPECT_EQ(repos->calls.load(), 0);
  EXPECT_EQ(seen->runs.size(), 1u);
}

TEST_F(SourceContextTest, AFailedRegistryWriteIsLoggedAndTheRunStillStarts) {
  quarn::testing::CapturedLog log(testing::kLogTarget);
  registry->fail_writes = true;
  EXPECT_EQ(dispatch("/repo/sub"), DispatchResult("run-7"));
  const auto lines = log.with("conversation source stamp failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("registry write refused"), std::string::npos);
  EXPECT_NE(lines[0].find("c1"), std::string::npos);
}

TEST_F(SourceContextTest, TheRunNeverWaitsForTheStampAndShutdownDropsIt) {
  quarn::testing::CapturedLog log(testing::kLogTarget);
  repos->hold_root = true;
  proto::RunRequest request;
  request.cwd = "/repo/sub";
  auto result = rt::block_on(runtime.handle(), dispatch_with_source_context(deps(), "c1", request, dispatch_into(seen)));
  EXPECT_EQ(result, DispatchResult("run-7"));
  EXPECT_EQ(host.live_tasks(), 1u);  // the stamp still looks the checkout up
  rt::block_on(runtime.handle(), host.shutdown_workers());
  repos->hold_root = false;
  EXPECT_EQ(host.live_tasks(), 0u);
  EXPECT_TRUE(registry->written().empty());
  EXPECT_TRUE(log.with("source context: stamped").empty());
}

TEST_F(SourceContextTest, DispatchErrorsComeBackUnchanged) {
  auto failing = [](std::string, proto::RunRequest) -> boost::asio::awaitable<DispatchResult> {
    co_return std::unexpected(core::EngineError::other("harness binary not found"));
  };
  proto::RunRequest request;
  request.cwd = "/repo/sub";
  auto result = rt::block_on(runtime.handle(), dispatch_with_source_context(deps(), "c1", request, failing));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "harness binary not found");
  ASSERT_TRUE(eventually([&] { return registry->written().size() == 1; }));
}

}  // namespace
}  // namespace quarn::engine::dochost
