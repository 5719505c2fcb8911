// The retry of sends whose attempts died.
#include "drain_test_support.h"
#include "engine/dochost/retries.h"

namespace quarn::engine::dochost {
namespace {

using namespace drain_testing;
using doc::SessionCommandStatus;

class Retries : public ::testing::Test, public DrainWorld {};

TEST_F(Retries, DeadAttemptsAreSupersededByOneNewCommand) {
  auto c = chat();
  queue(c, run_command("taken", "m1", "lost on the way"));
  ASSERT_TRUE(store->mark_processed("taken").value());
  queue(c, run_command("live", "m2", "still waiting"));
  ASSERT_TRUE(retry_send(drains(), "c1", 0).has_value());

  const auto old = find(c, "taken").value();
  EXPECT_EQ(old.status, SessionCommandStatus::Rejected);
  EXPECT_EQ(old.resolution, std::string(kSupersededInterrupted));
  const auto list = c->doc()->read_commands();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].payload, old.payload);
  EXPECT_EQ(list[2].issued_at, now());
  EXPECT_EQ(list[2].expires_at, now() + doc::kCommandDefaultTtlMs);
  EXPECT_EQ(list[2].issued_by, kDevice);
  {
    std::lock_guard l(calls.mu);
    EXPECT_NE(std::find(calls.relayed.begin(), calls.relayed.end(), "live"), calls.relayed.end());
  }
  // The drain after the retry sends the new command; a second retry then
  // (and while it is still pending) re-issues nothing.
  ASSERT_TRUE(eventually_true([&] { return find(c, list[2].id)->status != SessionCommandStatus::Pending; }));
  ASSERT_TRUE(retry_send(drains(), "c1", 0).has_value());
  EXPECT_EQ(c->doc()->read_commands().size(), 3u);
}

TEST_F(Retries, TheRestartMarginCountsSoonExpiringCommandsAsTimedOut) {
  for (const std::int64_t margin : {std::int64_t{0}, kRestartMarginMs}) {
    SCOPED_TRACE(margin);
    DrainWorld w;
    auto c = w.chat();
    auto e = w.run_command("soon", "m1", "waits");
    e.expires_at = w.now() + 1'800'000;
    w.queue(c, e);
    ASSERT_TRUE(retry_send(w.drains(), "c1", margin).has_value());
    const auto old = w.find(c, "soon").value();
    if (margin == 0) {
      EXPECT_FALSE(old.resolution.has_value());  // live: relayed again (and drained), not superseded
      EXPECT_EQ(c->doc()->read_commands().size(), 1u);
    } else {
      EXPECT_EQ(old.resolution, std::string(kSupersededTimedOut));
      EXPECT_EQ(c->doc()->read_commands().size(), 2u);
    }
  }
}

}  // namespace
}  // namespace quarn::engine::dochost
