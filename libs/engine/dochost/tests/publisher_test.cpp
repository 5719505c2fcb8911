// The local update publisher: gap-free batches, durable outbox writes and
// their failure, relay and room client hand-off.
#include "engine/dochost/update_publisher.h"

#include "crdt/encoding/blob_meta.h"
#include "host_test_support.h"

namespace quarn::engine::dochost {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct FakeClient : ChatClient {
  void enqueue_batch(const UpdateBatch& b) override { batches.push_back(b); }
  void probe() override { ++probes; }
  std::vector<UpdateBatch> batches;
  int probes = 0;
};

struct FakeRelay : ChatRelayState {
  bool publish(const UpdateBatch& b) override {
    offered.push_back(b);
    return carries;
  }
  std::chrono::steady_clock::time_point latest_activity() override { return activity; }
  bool settled_when_quiet(const crdt::VersionVector&) override { return settled; }
  std::vector<UpdateBatch> offered;
  bool carries = false;
  bool settled = true;
  std::chrono::steady_clock::time_point activity{};
};

class Publisher : public testing::HostTest {
 protected:
  static constexpr crdt::PeerId kPeer = 42;
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  std::shared_ptr<ChatDocHandle> handle = std::make_shared<ChatDocHandle>(
      "c1", "dev-1",
      std::make_shared<doc::SessionDoc>(doc::SessionDoc::from_doc(crdt::Document::create(kPeer))), 2, wake,
      std::nullopt);
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();

  // Commits `n` characters and returns the commit's update.
  Bytes commit(std::size_t n) {
    Bytes out;
    auto sub = handle->doc()->doc()->subscribe_local_update([&](std::span<const std::uint8_t> b) {
      out.assign(b.begin(), b.end());
      return true;
    });
    auto text = handle->doc()->doc()->get_text("t");
    EXPECT_TRUE(text.insert(text.len(), std::string(n, 'x')).has_value());
    handle->doc()->commit();
    return out;
  }
  std::vector<Bytes> outbox() {
    std::vector<Bytes> out;
    const auto rows = store->pending_chat_updates("c1").value();
    for (const auto& [id, bytes] : rows) {
      EXPECT_EQ(id.size(), 36u);
      out.push_back(bytes);
    }
    return out;
  }
};

TEST_F(Publisher, UpdatesArePublishedGapFreeInCounterOrder) {
  handle->client = client;
  const Bytes first = commit(10);   // counters 0..10
  const Bytes second = commit(5);   // counters 10..15
  UpdatePublisher pub("c1", handle, store, wake, kPeer, 0);

  pub.on_update(first);  // continues at 0: as it is
  EXPECT_EQ(pub.position(), std::make_pair(kPeer, crdt::Counter{10}));

  // 10..15 while the next counter is 12: the export of 12..15.
  pub.set_position(kPeer, 12);
  pub.on_update(second);
  EXPECT_EQ(pub.position().second, 15);
  // 10..15 while the next counter is 15: nothing.
  pub.on_update(second);

  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], first);
  EXPECT_EQ(rows[1], handle->doc()->doc()->export_peer_range(kPeer, 12, 15).value());
  ASSERT_EQ(client->batches.size(), 2u);
  EXPECT_NE(client->batches[0].id, client->batches[1].id);

  // Another peer's update moves the position to it, published as it is.
  auto other = crdt::Document::create(7);
  ASSERT_TRUE(other->get_text("t").insert(0, "abc").has_value());
  other->commit();
  const Bytes foreign = other->export_updates({}).value();
  pub.on_update(foreign);
  EXPECT_EQ(pub.position(), std::make_pair(crdt::PeerId{7}, crdt::Counter{3}));
  EXPECT_EQ(outbox().size(), 3u);
  // Bytes that do not decode go out unchanged.
  pub.on_update(Bytes{1, 2, 3});
  EXPECT_EQ(outbox().back(), (Bytes{1, 2, 3}));
}

TEST_F(Publisher, AFailedOutboxWriteKeepsTheBatchInMemoryAndStillSendsIt) {
  handle->client = client;
  UpdatePublisher pub("c1", handle, store, wake, kPeer, 0);
  quarn::testing::CapturedLog log(testing::kLogTarget);
  {
    testing::FailingWrites fail(db_path, "chat_outbox");
    pub.on_update(commit(3));
  }
  EXPECT_TRUE(handle->storage_failure.load());
  ASSERT_EQ(handle->memory_batches.size(), 1u);
  EXPECT_EQ(client->batches.size(), 1u);
  EXPECT_EQ(client->batches[0], handle->memory_batches[0]);
  EXPECT_EQ(log.with("chat2: durable outbox write failed").size(), 1u);
  EXPECT_TRUE(outbox().empty());
}

TEST_F(Publisher, ARelayCarryingTheChatTakesTheBatchInsteadOfTheRoomClient) {
  auto relay = std::make_shared<FakeRelay>();
  handle->client = client;
  handle->relay = relay;
  UpdatePublisher pub("c1", handle, store, wake, kPeer, 0);
  relay->carries = true;
  pub.on_update(commit(2));
  relay->carries = false;
  pub.on_update(commit(2));
  EXPECT_EQ(relay->offered.size(), 2u);
  EXPECT_EQ(client->batches.size(), 1u);
  EXPECT_EQ(outbox().size(), 2u);

  // Installed on a document, the publisher follows its commits; a dropped
  // handle stops it.
  auto sub = install_update_publisher(handle, store, wake);
  commit(4);
  EXPECT_EQ(outbox().size(), 3u);
}

}  // namespace
}  // namespace quarn::engine::dochost
