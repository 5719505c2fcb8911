// Saving the replica (deltas and bases) and the snapshot worker's pacing.
#include "host_fixture.h"

namespace quarn::engine::workspace_host::test {
namespace {

namespace registry = doc::registry;

class SavingTest : public HostTest {
 protected:
  // Writes chat "c" with a new title and waits until the worker has seen
  // the change (it republishes the chats after every change signal).
  void touch(WorkspaceHost& host, const std::string& title) {
    auto chats = host.chats_watch();
    host.change([&](registry::RegistryDoc& doc) {
      proto::Chat c;
      c.id = "c";
      c.device_id = "dev-a";
      c.title = title;
      EXPECT_TRUE(doc.upsert_chat(c));
    });
    ASSERT_TRUE(eventually([&] {
      auto list = chats.get();
      return list.size() == 1 && list[0].title == title;
    }));
  }
  // The time until the earliest armed timer, once one is armed at `after`.
  bool next_timer_in(rt::Clock::Duration after) {
    return eventually([&] {
      auto next = clock_->next_deadline();
      return next && *next - clock_->now() == after;
    });
  }
};

TEST_F(SavingTest, TenChangesWithinASecondAreSavedOnceASecondLater) {
  auto& host = open();
  touch(host, "t0");
  ASSERT_TRUE(next_timer_in(1s));
  for (int i = 1; i < 10; ++i) {
    clock_->advance(100ms);
    touch(host, "t" + std::to_string(i));
  }
  clock_->advance(99ms);
  EXPECT_EQ(stored_deltas(), 0u);
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return stored_deltas() == 1; }));
  EXPECT_TRUE(next_timer_in(29900ms));  // the compaction, 30 s after the last change
  EXPECT_EQ(stored_deltas(), 1u);
  auto deltas = delta_texts();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_NE(deltas[0].find("t9"), std::string::npos);
}

TEST_F(SavingTest, ASignalWithoutSaveSoonWaitsForPendingOperations) {
  // With nothing flagged and nothing waiting for the server the save comes
  // 30 s later; with operations waiting for the server, 1 s later.
  for (const bool local_only : {true, false}) {
    SCOPED_TRACE(local_only);
    HostConfig c = config();
    c.local_only = local_only;
    auto& host = open(c);
    {
      std::lock_guard lock(host.replica()->mu);
      host.replica()->doc.rename_device("dev-a", "Renamed");
    }
    auto devices = host.devices_watch();
    ASSERT_FALSE(host.inner()->save_soon.load());
    host.inner()->changes.send_modify([](std::uint64_t& n) { ++n; });
    ASSERT_TRUE(eventually([&] { return devices.has_changed(); }));
    const auto delay = local_only ? rt::Clock::Duration(30s) : rt::Clock::Duration(1s);
    ASSERT_TRUE(next_timer_in(delay));
    clock_->advance(delay - 1ms);
    EXPECT_FALSE(stored_has("Renamed"));
    clock_->advance(1ms);
    EXPECT_TRUE(eventually([&] { return stored_has("Renamed"); }));
    // Settled: the compaction is armed, or (30 s after the change) done.
    EXPECT_TRUE(eventually([&] { return clock_->armed() == 1 || !host.row_deltas_outstanding(); }));
    host_.reset();
    store_->delete_snapshot("registry1").value();
  }
}

TEST_F(SavingTest, DeltasUpTo512ThenAWholeBase) {
  auto& host = open();
  std::uint64_t base_size = 0;
  for (int i = 0; i < 512; ++i) {
    host.change([&](registry::RegistryDoc& doc) { doc.rename_device("dev-a", "n" + std::to_string(i)); });
    auto written = host.save_registry(false);
    ASSERT_TRUE(written);
    ASSERT_LT(*written, 4096u);
    EXPECT_TRUE(host.row_deltas_outstanding());
  }
  EXPECT_EQ(stored_deltas(), 512u);
  host.change([&](registry::RegistryDoc& doc) { doc.rename_device("dev-a", "whole"); });
  auto written = host.save_registry(false);
  ASSERT_TRUE(written);
  base_size = *written;
  EXPECT_EQ(stored_deltas(), 0u);
  EXPECT_FALSE(host.row_deltas_outstanding());
  EXPECT_EQ(base_size, host.read([](const registry::RegistryDoc& doc) { return doc.to_bytes().value().size(); }));

  // What was saved reads back.
  host_.reset();
  EXPECT_EQ(open().read_devices().value()[0].name, "whole");
}

TEST_F(SavingTest, AFailedSaveKeepsSaveSoonAndTheRowsForTheNextDelta) {
  testing::CapturedLog log(kLogTarget);
  auto& host = open();
  refuse_writes(false);
  host.change([](registry::RegistryDoc& doc) { doc.rename_device("dev-a", "kept-for-later"); });
  auto failed = host.save_registry(false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("registry snapshot save failed: ")) << failed.error().message();
  EXPECT_TRUE(host.inner()->save_soon.load());
  host.save_snapshot();
  EXPECT_EQ(log.with("registry snapshot save failed").size(), 1u);

  allow_writes();
  ASSERT_TRUE(host.save_registry(false));
  EXPECT_FALSE(host.inner()->save_soon.load());
  auto deltas = delta_texts();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_NE(deltas[0].find("kept-for-later"), std::string::npos);
}

TEST_F(SavingTest, CompactionFollowsQuietAndBacksOffAfterFailures) {
  auto& host = open();
  touch(host, "one");
  ASSERT_TRUE(next_timer_in(1s));
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return stored_deltas() == 1; }));
  ASSERT_TRUE(next_timer_in(29s));

  // Failed compactions wait 30 s, then 60 s, instead of retrying at once.
  refuse_writes(true);
  clock_->advance(29s);
  ASSERT_TRUE(next_timer_in(30s));
  clock_->advance(30s);
  ASSERT_TRUE(next_timer_in(60s));
  EXPECT_TRUE(host.row_deltas_outstanding());

  allow_writes();
  clock_->advance(60s);
  ASSERT_TRUE(eventually([&] { return !host.row_deltas_outstanding(); }));
  EXPECT_EQ(stored_deltas(), 0u);
  EXPECT_TRUE(eventually([&] { return clock_->armed() == 0; }));
}

TEST_F(SavingTest, CompactionComesWithinFiveMinutesUnderSteadyChanges) {
  auto& host = open();
  touch(host, "0");
  ASSERT_TRUE(next_timer_in(1s));
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return stored_deltas() == 1; }));
  ASSERT_TRUE(next_timer_in(29s));
  // A change every 20 s keeps the quiet deadline away; the 5-minute bound
  // still compacts once no snapshot is pending. (Changes fall half a second
  // off the bound so each armed timer is told apart by its distance.)
  const auto first = clock_->now();
  clock_->advance(500ms);
  int n = 1;
  while (clock_->now() - first < 300s) {
    clock_->advance(19s);
    touch(host, std::to_string(n++));
    ASSERT_TRUE(next_timer_in(1s));
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return clock_->armed() == 1 || !host.row_deltas_outstanding(); }));
    if (!host.row_deltas_outstanding()) break;
  }
  ASSERT_TRUE(eventually([&] { return !host.row_deltas_outstanding(); }));
  EXPECT_EQ(clock_->now() - first, 300500ms);
}

TEST_F(SavingTest, ShutdownStampsLastSeenAndSavesWhole) {
  testing::CapturedLog log(kLogTarget);
  for (const bool row_gone : {false, true}) {
    SCOPED_TRACE(row_gone);
    auto& host = open();
    host.change([&](registry::RegistryDoc& doc) {
      if (row_gone) doc.delete_device("dev-a");
    });
    ASSERT_TRUE(host.save_registry(false));
    ASSERT_EQ(stored_deltas(), 1u);
    clock_->advance(5s);
    host.shutdown();
    EXPECT_EQ(stored_deltas(), 0u);
    EXPECT_EQ(log.with("device lastSeenAt stamp failed").size(), row_gone ? 1u : 0u);
    if (!row_gone) {
      EXPECT_EQ(host.read_devices().value()[0].last_seen_at, base::UtcTime::from_unix_millis(kStartMs + 5000));
    }
    host_.reset();
    store_->delete_snapshot("registry1").value();
  }
}

TEST_F(SavingTest, DroppingEveryHandleEndsTheWorker) {
  open();
  ASSERT_TRUE(eventually([&] { return runtime_.live_tasks() == 1; }));  // the worker (the reclaim is done)
  host_.reset();
  EXPECT_TRUE(eventually([&] { return runtime_.live_tasks() == 0; }));
}

}  // namespace
}  // namespace quarn::engine::workspace_host::test
