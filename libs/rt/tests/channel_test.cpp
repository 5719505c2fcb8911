// Channels: bounded, unbounded, oneshot, watch, broadcast.
#include <atomic>
#include <string>
#include <vector>

#include "rt/broadcast.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/oneshot.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "rt_test_util.h"

namespace quarn::rt {
namespace {

using boost::asio::awaitable;
using testing::eventually;

class Channels : public testing::RuntimeTest {};

TEST_F(Channels, UnboundedKeepsOrderAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = unbounded<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx2.send(2).has_value());
  auto all = spawn(handle(), [](Receiver<int> rx) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      std::optional<int> v = co_await rx.recv();
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  }(std::move(rx)));
  ASSERT_TRUE(tx.send(3).has_value());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(all.is_finished());
  { auto gone = std::move(tx2); }
  auto r = all.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<int>{1, 2, 3}));
}

TEST_F(Channels, SendFailsWithTheValueOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded<std::string>();
  auto [btx, brx] = bounded<std::string>(4);
  { auto gone = std::move(rx); }
  { auto gone = std::move(brx); }
  auto r = tx.send("kept");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value, "kept");
  EXPECT_TRUE(tx.is_closed());
  auto b = run([](Sender<std::string> tx) -> awaitable<std::string> {
    auto r = co_await tx.send("back");
    co_return r ? std::string() : r.error().value;
  }(btx));
  EXPECT_EQ(b, "back");
}

TEST_F(Channels, ReceiverGoneWakesAWaitingSender) {
  auto [tx, rx] = bounded<int>(4);
  auto waiting = spawn(handle(), [](Sender<int> tx) -> awaitable<void> {
    auto gone = tx.receiver_gone();
    (void)co_await select_biased(gone);
  }(tx));
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(run(waiting.join()).has_value());
}

TEST_F(Channels, ClosedReceiverDrainsBufferedItemsAndRefusesNewOnes) {
  auto [tx, rx] = bounded<int>(8);
  ASSERT_TRUE(tx.try_send(1).has_value());
  rx.close();
  auto refused = tx.try_send(2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TrySendError<int>::Kind::closed);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

TEST_F(Channels, WaitingSendersAreServedInArrivalOrderAndAnAbortedOneLeavesNoHole) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.try_send(0).has_value());
  auto send = [](Sender<int> tx, int v) -> awaitable<void> { co_await tx.send(v); };
  auto a = spawn(handle(), send(tx, 1));
  ASSERT_TRUE(eventually([&] { return tx.waiting_senders() == 1; }));
  auto b = spawn(handle(), send(tx, 2));
  ASSERT_TRUE(eventually([&] { return tx.waiting_senders() == 2; }));
  auto c = spawn(handle(), send(tx, 3));
  ASSERT_TRUE(eventually([&] { return tx.waiting_senders() == 3; }));
  b.abort();
  EXPECT_TRUE(b.wait().error().is_cancelled());
  EXPECT_EQ(tx.waiting_senders(), 2u);

  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    auto v = run(rx.recv());
    ASSERT_TRUE(v);
    got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 3}));
  EXPECT_TRUE(a.wait().has_value());
  EXPECT_TRUE(c.wait().has_value());
  // The channel's single slot is free again.
  EXPECT_TRUE(tx.try_send(4).has_value());
}

TEST_F(Channels, OneshotDeliversOnceOrReportsTheSendersEnd) {
  auto [tx, rx] = oneshot<int>();
  ASSERT_TRUE(std::move(tx).send(7).has_value());
  auto v = run(rx.recv());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);

  auto [tx2, rx2] = oneshot<int>();
  auto waiting = spawn(handle(), [](OneshotReceiver<int> rx) -> awaitable<bool> {
    auto r = co_await rx.recv();
    co_return r.has_value();
  }(std::move(rx2)));
  { auto gone = std::move(tx2); }
  auto r = waiting.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);

  auto [tx3, rx3] = oneshot<std::string>();
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  auto refused = std::move(tx3).send("back");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().value, "back");
}

TEST_F(Channels, OneshotSenderWaitsForTheReceiversEnd) {
  // A sender waiting in a select wakes when the receiver is dropped, not
  // before; a receiver already gone completes the wait at once.
  auto [tx, rx] = oneshot<int>();
  auto gate = std::make_shared<Notify>();
  auto past_select = std::make_shared<std::atomic<bool>>(false);
  auto waiting = spawn(handle(), [](OneshotSender<int> tx, std::shared_ptr<Notify> gate,
                                    std::shared_ptr<std::atomic<bool>> past) -> awaitable<int> {
    auto closed = tx.closed_source();
    auto poke = gate->source();
    const std::size_t first = co_await select_biased(closed, poke);
    past->store(true);
    if (first != 1) co_return -1;
    co_await tx.closed();
    co_return 2;
  }(std::move(tx), gate, past_select));
  gate->notify_one();
  ASSERT_TRUE(eventually([&] { return past_select->load(); }));
  { auto gone = std::move(rx); }
  auto r = waiting.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2);

  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(rx2); }
  run(tx2.closed());
  EXPECT_TRUE(tx2.is_closed());
}

TEST_F(Channels, WatchShowsTheLatestValueAndCoalescesChanges) {
  auto [tx, rx] = watch(std::string("a"));
  EXPECT_EQ(rx.get(), "a");
  EXPECT_FALSE(rx.has_changed());
  tx.send("b");
  tx.send("c");
  tx.send_modify([](std::string& s) { s += "!"; });
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.get(), "c!");
  EXPECT_FALSE(rx.has_changed()) << "three publications are one change for a busy receiver";
  EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
  EXPECT_FALSE(rx.has_changed());

  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  late.mark_unseen();
  EXPECT_TRUE(run(late.changed()));
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST_F(Channels, WatchReportsClosedOnlyAfterTheLastValueWasSeen) {
  auto [tx, rx] = watch(0);
  auto waiter = spawn(handle(), [](WatchReceiver<int> rx) -> awaitable<std::optional<int>> {
    co_return co_await rx.wait_for([](int v) { return v >= 2; });
  }(rx));
  tx.send(1);
  tx.send(2);
  auto got = waiter.wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 2);

  tx.send(3);
  tx.close();
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.get(), 3);
  EXPECT_FALSE(run(rx.changed()));
  EXPECT_TRUE(rx.is_closed());
}

TEST_F(Channels, WatchSenderWaitsForItsLastReceiverToGo) {
  auto [tx, rx] = watch(0);
  auto rx2 = std::make_unique<WatchReceiver<int>>(tx.subscribe());
  auto gone = spawn(handle(), [](const WatchSender<int>& tx) -> awaitable<void> {
    co_await tx.receivers_gone();
  }(tx));
  { WatchReceiver<int> dropped(std::move(rx)); }
  EXPECT_FALSE(gone.is_finished());
  rx2.reset();
  ASSERT_TRUE(gone.wait().has_value());
  // With no receiver the wait completes at once.
  run(tx.receivers_gone());
}

TEST_F(Channels, BroadcastReachesEveryReceiverAndReportsLag) {
  auto [tx, rx] = broadcast<int>(2);
  auto rx2 = tx.subscribe();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.send(i).value(), 2u);

  auto lag = run(rx.recv());
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, BroadcastError::Kind::lagged);
  EXPECT_EQ(lag.error().skipped, 3u);
  EXPECT_EQ(lag.error().message(), "receiver lagged behind by 3 values");
  EXPECT_EQ(run(rx.recv()).value(), 3);
  EXPECT_EQ(run(rx.recv()).value(), 4);

  auto copy = rx2;  // continues from the same place
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(rx2.recv()).error().kind, BroadcastError::Kind::lagged);
  EXPECT_EQ(run(rx2.recv()).value(), 3);
  EXPECT_EQ(run(rx2.recv()).value(), 4);
  EXPECT_EQ(run(rx2.recv()).error().kind, BroadcastError::Kind::closed);
  EXPECT_EQ(run(copy.recv()).error().kind, BroadcastError::Kind::lagged);
}

TEST_F(Channels, BroadcastWithoutReceiversHandsTheValueBack) {
  auto [tx, rx] = broadcast<std::string>(4);
  { auto gone = std::move(rx); }
  auto r = tx.send("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value, "x");
}

}  // namespace
}  // namespace quarn::rt
