// The chat document task: a change of an open chat reaches its transcript
// and queue watchers and runs the chat's drains; a sessions change drains
// every open chat's queue; the task ends with the host.
#include <atomic>
#include <future>
#include <mutex>

#include "host_test_support.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace quarn::engine::dochost {
namespace {

using testing::entry;
using testing::eventually;

// Counts the drains it is asked for, per kind.
class CountingDrains final : public ChatDrains {
 public:
  boost::asio::awaitable<void> drain_commands(std::shared_ptr<ChatDocHandle> chat) override {
    std::lock_guard l(mu);
    commands.push_back(chat->chat_id());
    co_return;
  }
  boost::asio::awaitable<void> drain_queue(std::shared_ptr<ChatDocHandle> chat) override {
    std::lock_guard l(mu);
    queues.push_back(chat->chat_id());
    co_return;
  }
  std::size_t count(const std::vector<std::string>& v) {
    std::lock_guard l(mu);
    return v.size();
  }
  std::mutex mu;
  std::vector<std::string> commands, queues;
};

class ChatTask : public testing::HostTest {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(ChatTask, ChangesReachWatchersAndRunTheDrains) {
  auto host = make_host(false, true, runtime.handle());
  auto drains = std::make_shared<CountingDrains>();
  host.set_drains(drains);
  auto chat = host.open("c1").value();
  // Once at start: the commands, then the queue.
  ASSERT_TRUE(eventually([&] { return drains->count(drains->queues) == 1; }));
  EXPECT_EQ(drains->count(drains->commands), 1u);

  auto messages = chat->watch_messages();
  auto queue = chat->watch_queue();
  ASSERT_TRUE(chat->doc()->push_message(entry("m1")).has_value());
  ASSERT_TRUE(eventually([&] {
    auto snapshot = messages.get();
    return snapshot.entries->size() == 1 && (*snapshot.entries)[0]->id == "m1";
  }));
  doc::QueuedMessage next;
  next.id = "q1";
  next.text = "next";
  next.issued_by = "d";
  next.issued_at = 1;
  ASSERT_TRUE(chat->doc()->push_queued(next).has_value());
  ASSERT_TRUE(eventually([&] { return queue.get().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return drains->count(drains->commands) >= 2 && drains->count(drains->queues) >= 2; }));
}

TEST_F(ChatTask, ASessionsChangeDrainsEveryOpenQueueAndShutdownEndsTheTasks) {
  auto host = make_host(false, true, runtime.handle());
  auto drains = std::make_shared<CountingDrains>();
  host.set_drains(drains);
  auto a = host.open("a").value();
  auto b = host.open("b").value();
  ASSERT_TRUE(eventually([&] { return drains->count(drains->queues) == 2; }));

  auto [tx, rx] = rt::watch(std::shared_ptr<const std::vector<proto::Session>>{});
  host.drain_on_session_changes(rx);
  tx.send(std::make_shared<const std::vector<proto::Session>>());
  ASSERT_TRUE(eventually([&] { return drains->count(drains->queues) == 4; }));
  EXPECT_EQ(drains->count(drains->commands), 2u);  // a sessions change drains queues only

  rt::block_on(runtime.handle(), host.shutdown_workers());
  EXPECT_EQ(host.live_tasks(), 0u);
}

TEST_F(ChatTask, EndsWhenItsChatIsDropped) {
  auto host = make_host(false, true, runtime.handle());
  {
    auto chat = host.open("gone").value();
    ASSERT_TRUE(eventually([&] { return host.live_tasks() == 1; }));
  }
  host.purge_chat("gone");
  EXPECT_TRUE(eventually([&] { return host.live_tasks() == 0; }));
}

// The task holds its host, so a host let go without a shutdown of its
// workers stays until the engine's stop ends the task.
TEST_F(ChatTask, TheEnginesStopEndsTheTaskOfAChatStillOpen) {
  {
    auto host = make_host(false, true, runtime.handle());
    auto chat = host.open("open").value();
    ASSERT_TRUE(eventually([&] { return host.live_tasks() == 1; }));
  }
  auto stopping = std::async(std::launch::async, [&] { runtime.shutdown(std::chrono::seconds(30)); });
  EXPECT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace quarn::engine::dochost
