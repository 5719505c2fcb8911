// The room sync helpers: retiring rejected batches, and the optional change wait.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "crdt/document.h"
#include "crdt/encoding/blob_meta.h"
#include "engine/workspace_host/room_sync.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::engine::workspace_host {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An update of three changes by peer 7, and its end version.
std::pair<Bytes, crdt::VersionVector> update_of_peer_seven() {
  auto doc = crdt::Document::create(7);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(doc->get_map("m").insert("k" + std::to_string(i), crdt::Value(std::int64_t{i})));
    doc->commit();
  }
  Bytes bytes = doc->export_updates(crdt::VersionVector()).value();
  return {bytes, crdt::encoding::read_blob_meta(bytes).value().end};
}

TEST(ObligationsToRetire, RetiresOnlyBatchesTheCheckpointHolds) {
  auto [bytes, end] = update_of_peer_seven();
  const crdt::Counter n = end.get(7);
  ASSERT_GT(n, 0);
  auto with = [&](std::initializer_list<std::pair<crdt::PeerId, crdt::Counter>> entries) {
    crdt::VersionVector v;
    for (auto [p, c] : entries) v.set(p, c);
    return v;
  };
  Bytes damaged = bytes;
  damaged[damaged.size() / 2] ^= 0x5a;

  struct Case {
    const char* name;
    crdt::VersionVector checkpoint;
    Bytes batch;
    bool retired;
  };
  const std::vector<Case> cases = {
      {"equal", end, bytes, true},
      {"checkpoint ahead", with({{7, n + 1}}), bytes, true},
      {"checkpoint ahead with other peers", with({{7, n}, {9, 4}}), bytes, true},
      {"batch ahead", with({{7, n - 1}}), bytes, false},
      {"concurrent", with({{7, n - 1}, {9, 4}}), bytes, false},
      {"checksum mismatch", end, damaged, false},
      {"not an export", end, Bytes{'h', 'i'}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = obligations_to_retire({{"b1", c.batch}}, c.checkpoint);
    EXPECT_EQ(out, c.retired ? std::vector<std::string>{"b1"} : std::vector<std::string>{});
  }

  EXPECT_TRUE(obligations_to_retire({}, end).empty());
  auto ordered = obligations_to_retire({{"z", bytes}, {"bad", damaged}, {"a", bytes}, {"m", bytes}}, end);
  EXPECT_EQ(ordered, (std::vector<std::string>{"z", "a", "m"}));
}

class ChangedOrPendingTest : public ::testing::Test {
 protected:
  ~ChangedOrPendingTest() override { runtime_.shutdown(); }

  // Waits on the branch beside a one-second timer; 0 when the branch fired.
  rt::JoinHandle<std::size_t> race(std::optional<rt::WatchReceiver<int>>& slot) {
    return rt::spawn(runtime_.handle(), [](std::optional<rt::WatchReceiver<int>>& s,
                                            rt::Clock& clock) -> boost::asio::awaitable<std::size_t> {
      auto branch = changed_or_pending_source(s);
      rt::Sleep timer(clock, clock.now() + 1s);
      co_return co_await rt::select_biased(branch, timer);
    }(slot, *clock_));
  }

  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .clock = clock_}};
};

TEST_F(ChangedOrPendingTest, WithoutAReceiverNeverFires) {
  std::optional<rt::WatchReceiver<int>> none;
  auto task = race(none);
  ASSERT_TRUE(clock_->wait_armed(1));
  clock_->advance(1s);
  EXPECT_EQ(task.wait().value(), 1u);
}

TEST_F(ChangedOrPendingTest, UnseenVersionsFireOnceAndTheSendersEndAlways) {
  auto [tx, rx] = rt::watch(0);
  std::optional<rt::WatchReceiver<int>> slot(rx);
  tx.send(1);
  rt::block_on(runtime_.handle(), changed_or_pending(slot));  // at once

  // Everything seen: the next wait lasts until the next send.
  auto waiting = race(slot);
  ASSERT_TRUE(clock_->wait_armed(1));
  EXPECT_FALSE(waiting.is_finished());
  tx.send(2);
  EXPECT_EQ(waiting.wait().value(), 0u);
  EXPECT_FALSE(slot->has_changed());

  // A wait that lost to the timer marked nothing seen.
  auto lost = race(slot);
  ASSERT_TRUE(clock_->wait_armed(1));
  clock_->advance(1s);
  EXPECT_EQ(lost.wait().value(), 1u);
  tx.send(3);
  rt::block_on(runtime_.handle(), changed_or_pending(slot));

  tx.close();
  for (int i = 0; i < 2; ++i) rt::block_on(runtime_.handle(), changed_or_pending(slot));
}

}  // namespace
}  // namespace quarn::engine::workspace_host
