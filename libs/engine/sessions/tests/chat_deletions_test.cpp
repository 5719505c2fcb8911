// The follower of deleted chats over a real watch and runtime.
#include "engine/sessions/chat_deletions.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/testing/captured_log.h"
#include "driver_fakes.h"
#include "rt/runtime.h"

namespace quarn::engine::sessions::testing {
namespace {

ChatList chats_named(std::initializer_list<std::string> ids) {
  auto list = std::make_shared<std::vector<proto::Chat>>();
  for (const auto& id : ids) {
    proto::Chat chat;
    chat.id = id;
    list->push_back(std::move(chat));
  }
  return list;
}

class ChatDeletions : public EngineFixture {
 protected:
  ~ChatDeletions() override { runtime.shutdown(); }
  std::vector<std::string> ended() {
    std::lock_guard lock(driver->mu);
    auto out = driver->ended;
    std::ranges::sort(out);
    return out;
  }

  rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  quarn::testing::CapturedLog log{"quarn_engine::sessions"};
};

TEST_F(ChatDeletions, EndsTheRunsOfDeletedChatsOnlyAndFollowsEveryChange) {
  auto [tx, rx] = rt::watch<ChatList>(chats_named({"a", "b", "c", "d"}));
  for (auto chat : {"a", "b", "late", "gone-before"}) (void)add_run(chat);
  driver->failing_end = "b";
  follow_chat_deletions(engine, std::move(rx), driver, runtime.handle());

  // a and b have runs, c has none; "gone-before" was never in the list.
  tx.send(chats_named({"d", "late"}));
  ASSERT_TRUE(eventually([&] { return ended().size() == 2; }));
  EXPECT_EQ(ended(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(eventually([&] { return log.with("ending a deleted chat's run failed").size() == 1; }));
  EXPECT_EQ(log.with("chat deleted; ending its run").size(), 2u);

  // A chat that joined the list later is followed too.
  tx.send(chats_named({"d"}));
  ASSERT_TRUE(eventually([&] { return ended().size() == 3; }));
  EXPECT_EQ(ended(), (std::vector<std::string>{"a", "b", "late"}));
  EXPECT_EQ(log.with("chat deleted; ending its run").size(), 3u);

  // Once the workspace host drops its list, the follower ends.
  tx.close();
  EXPECT_TRUE(eventually([&] { return runtime.live_tasks() == 0; }));
}

TEST_F(ChatDeletions, EndsWithTheEngine) {
  auto [tx, rx] = rt::watch<ChatList>(chats_named({"a"}));
  {
    auto engine2 = SessionsEngine::create("dev-b", journal, registry);
    follow_chat_deletions(engine2, std::move(rx), driver, runtime.handle());
  }
  tx.send(chats_named({}));
  EXPECT_TRUE(eventually([&] { return runtime.live_tasks() == 0; }));
  EXPECT_TRUE(ended().empty());
}

}  // namespace
}  // namespace quarn::engine::sessions::testing
