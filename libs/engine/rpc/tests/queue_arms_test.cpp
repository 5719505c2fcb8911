// The message-queue arms over an in-process client, with a real host on a
// temporary documents store.
#include "engine/rpc/queue_arms.h"

#include "base/json/writer.h"
#include "base/testing/temp_dir.h"
#include "engine/dochost/doc_host.h"
#include "engine/dochost/queue_actions.h"
#include "engine/dochost/queue_ops.h"
#include "engine/sessions/engine.h"
#include "rpc_surface_util.h"
#include "store/docs_store.h"

namespace quarn::engine::rpc {
namespace {

using testing::js;

class QueueArmsTest : public testing::RpcSurfaceTest {
 protected:
  ::quarn::testing::TempDir tmp;
  std::shared_ptr<store::DocsStore> store = store::DocsStore::open(tmp.path() / "docs.sqlite3").value();
  std::shared_ptr<const dochost::DocHost> host = std::make_shared<const dochost::DocHost>(dochost::DocHost::create(
      store, dochost::DocHostConfig{.default_harness = proto::HarnessId::Kind::Mock, .device_id = "d1",
                                     .edge = std::nullopt, .runtime = handle()}));
  std::shared_ptr<const dochost::QueueOps> queue =
      std::make_shared<const dochost::QueueOps>(*host, dochost::QueueServices{.store = store});
  std::shared_ptr<EngineRpc> svc = engine();

  void SetUp() override { install_queue_arms(*svc, QueueArmDeps{.host = host, .queue = queue}); }
  void TearDown() override { run(host->shutdown_workers()); }

  std::vector<doc::QueuedMessage> rows(std::string_view chat) { return host->open(chat).value()->doc()->read_queue(); }
  std::string text(const std::expected<json::Value, std::string>& r) {
    return r ? json::write(*r) : "error: " + r.error();
  }
};

TEST_F(QueueArmsTest, QueuedMessageAppearsInTheQueueStream) {
  auto watch = run(svc->handle("WatchQueue", js(R"({"chatId":"c1"})")));
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  auto stream = std::move(watch->as_stream());
  EXPECT_EQ(json::write(run(stream->next()).value()), R"({"items":[]})");

  auto queued = call(svc, "QueueMessage", R"({"chatId":"c1","text":"hello"})");
  ASSERT_TRUE(queued.has_value()) << queued.error();
  ASSERT_EQ(queued->as_object().size(), 1u);
  const std::string id(queued->at("id").as_string());
  EXPECT_FALSE(id.empty());

  const json::Value item = run(stream->next()).value();
  const auto& items = item.at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("id"), id.c_str());
  EXPECT_EQ(items[0].at("text"), "hello");
  EXPECT_EQ(items[0].at("issuedBy"), "d1");
}

TEST_F(QueueArmsTest, BadParamsQueueNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QueueMessage", R"({"text":"hello"})"},
      {"QueueMessage", R"({"chatId":"c1","text":"x","transfers":[{"uploadId":"u1"}]})"},
      {"QueueCommand", R"({"chatId":"c1","command":{"kind":"run","request":{"prompt":"p"}}})"},
      {"QueueCommand", R"({"chatId":"c1","command":{"kind":"dance"}})"},
  };
  for (const auto& [method, params] : cases) {
    auto r = call(svc, method, params);
    ASSERT_FALSE(r.has_value()) << method << params;
    EXPECT_TRUE(r.error().starts_with("bad params: ")) << r.error();
  }
  EXPECT_EQ(call(svc, "QueueMessage", R"({"text":"hello"})").error(), "bad params: missing field `chatId`");
  EXPECT_TRUE(rows("c1").empty());
  EXPECT_TRUE(host->open("c1").value()->doc()->read_commands().empty());
}

TEST_F(QueueArmsTest, QueueCommandWritesTheEntry) {
  auto r = call(svc, "QueueCommand", R"({"chatId":"c1","command":{"kind":"interrupt"}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto commands = host->open("c1").value()->doc()->read_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(text(r), R"({"commandId":")" + commands[0].id + R"("})");
  EXPECT_TRUE(std::holds_alternative<doc::CommandInterrupt>(commands[0].payload));
  EXPECT_EQ(commands[0].expires_at, commands[0].issued_at + 86'400'000);
}

TEST_F(QueueArmsTest, MovesAndUpdatesAnswerJsonBooleans) {
  const auto a = call(svc, "QueueMessage", R"({"chatId":"c1","text":"a"})").value().at("id").as_string();
  const auto b = call(svc, "QueueMessage", R"({"chatId":"c1","text":"b"})").value().at("id").as_string();
  auto q = [](std::string_view id, std::string extra) {
    return R"({"chatId":"c1","id":")" + std::string(id) + "\"" + extra + "}";
  };
  EXPECT_EQ(text(call(svc, "MoveQueuedMessage", q(b, ""))), R"({"changed":true})");
  EXPECT_EQ(text(call(svc, "MoveQueuedMessage", q(b, R"(,"toIndex":0)"))), R"({"changed":false})");
  EXPECT_EQ(text(call(svc, "MoveQueuedMessage", q(b, R"(,"toIndex":-1)"))),
            "error: bad params: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(text(call(svc, "UpdateQueuedMessage", q(a, R"(,"text":"a2")"))), R"({"changed":true})");
  EXPECT_EQ(rows("c1")[0].id, std::string(b));
  EXPECT_EQ(rows("c1")[1].text, "a2");
  // A text left out is the empty text: the document drops the row.
  EXPECT_EQ(text(call(svc, "UpdateQueuedMessage", q(a, ""))), R"({"changed":true})");
  ASSERT_EQ(rows("c1").size(), 1u);
  EXPECT_EQ(text(call(svc, "UpdateQueuedMessage", q("gone", R"(,"text":"x")"))), R"({"changed":false})");
}

TEST_F(QueueArmsTest, AMessageBehindAHeldSendIsHeldToo) {
  store::HeldPayload earlier;
  earlier.body = store::HeldCommand{doc::CommandInterrupt{}};
  ASSERT_TRUE(store->hold_send("h0", "c1", earlier, 1).has_value());
  auto queued = call(svc, "QueueMessage", R"({"chatId":"c1","text":"later"})");
  ASSERT_TRUE(queued.has_value()) << queued.error();
  const auto held = store->held_sends_for("c1").value();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1].id, std::string(queued->at("id").as_string()));
  EXPECT_TRUE(rows("c1").empty());
}

TEST_F(QueueArmsTest, TransfersRideWithTheHeldSend) {
  dochost::QueueServices services{.store = store};
  services.neighbours.attachment_route = [](std::string_view) { return dochost::AttachmentRoute::kStore; };
  auto stored = engine();
  install_queue_arms(*stored, QueueArmDeps{.queue = std::make_shared<const dochost::QueueOps>(*host, services)});
  auto queued = call(stored, "QueueCommand",
                     R"({"chatId":"c1","command":{"kind":"steer","prompt":"see","messageId":null},)"
                     R"("transfers":[{"uploadId":"u1","fileName":"a.png"},["u2","b.png"]]})");
  ASSERT_TRUE(queued.has_value()) << queued.error();
  const auto held = store->held_sends_for("c1").value();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, std::string(queued->at("commandId").as_string()));
  EXPECT_EQ(held[0].payload.uploads, (std::vector<store::HeldUpload>{{"u1", "a.png"}, {"u2", "b.png"}}));
  EXPECT_TRUE(host->open("c1").value()->doc()->read_commands().empty());
}

// The waiting-messages stream: the chat's pending sends, then the held
// sends, again after every change of the held sends.
TEST_F(QueueArmsTest, WaitingMessagesStreamListsPendingThenHeldSends) {
  const dochost::HostDrain drain(*host, store, std::nullopt, {});
  auto waiting = engine();
  QueueArmDeps deps{.host = host};
  deps.waiting_messages = [drain](const std::string& chat) { return dochost::waiting_messages(drain, chat); };
  install_queue_arms(*waiting, std::move(deps));
  doc::CommandRun sent;
  sent.request.prompt = "hello";
  sent.message_id = "m1";
  doc::SessionCommandEntry cmd;
  cmd.id = "cmd-1";
  cmd.issued_by = "d2";
  cmd.issued_at = 1000;
  cmd.payload = sent;
  ASSERT_TRUE(host->open("c1").value()->doc()->queue_command(cmd).has_value());

  auto watch = run(waiting->handle("WatchWaitingMessages", js(R"({"chatId":"c1"})")));
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  auto stream = std::move(watch->as_stream());
  EXPECT_EQ(json::write(run(stream->next()).value()),
            R"({"items":[{"id":"cmd-1","chatId":"c1","messageId":"m1","prompt":"hello","issuedBy":"d2",)"
            R"("sentAt":1000,"expiresAt":86401000}]})");

  store::HeldPayload later;
  later.body = store::HeldCommand{doc::CommandSteer{"later", "m2"}};
  ASSERT_TRUE(store->hold_send("h1", "c1", later, 5).has_value());
  proto::HeldSendStatus held;
  held.id = "h1";
  held.chat_id = "c1";
  held.message_id = "m2";
  held.prompt = "later";
  host->publish_held_sends({held});
  const json::Value item = run(stream->next()).value();
  const auto& items = item.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("id"), "cmd-1");
  EXPECT_EQ(json::write(items[1]),
            R"({"id":"h1","chatId":"c1","messageId":"m2","prompt":"later","issuedBy":"d1","sentAt":5,"held":true})");

  EXPECT_EQ(text(call(waiting, "WatchWaitingMessages", R"({})")), "error: bad params: missing field `chatId`");
  EXPECT_EQ(text(call(waiting, "WatchWaitingMessages", R"({"chatId":""})")), "error: a chat needs an id");
  // Without the list the method stays unbuilt.
  EXPECT_EQ(text(call(svc, "WatchWaitingMessages", R"({"chatId":"c1"})")),
            "error: capability error: not built yet: message queue");
}

TEST_F(QueueArmsTest, ErrorsOfTheHostAnswerTheirText) {
  EXPECT_EQ(text(call(svc, "QueueMessage", R"({"chatId":"","text":"x"})")), "error: a chat needs an id");
  EXPECT_EQ(text(call(svc, "WatchQueue", R"({"chatId":""})")), "error: a chat needs an id");
}

TEST_F(QueueArmsTest, OperationsOwnedElsewhereAnswerThroughTheirDeps) {
  auto other = engine();
  QueueArmDeps deps;
  deps.remove_queued_message = [](std::string chat, std::string id) -> QueueAnswer<bool> {
    co_return chat == "c1" && id == "q1";
  };
  deps.steer_queued_message_now = [](std::string, std::string) -> QueueAnswer<bool> {
    co_return std::unexpected(core::EngineError::other("queued message is blocked for editing or review"));
  };
  deps.finish_edit = [](::quarn::rpc::records::FinishQueuedMessageEditParams) -> QueueAnswer<json::Value> {
    co_return json::Value(json::Object{{"outcome", "released"}});
  };
  deps.retry_delivery = [](std::string) -> QueueAnswer<void> { co_return std::expected<void, core::EngineError>{}; };
  deps.remove_held_send = [](std::string, std::string id) -> QueueAnswer<bool> { co_return id == "h1"; };
  deps.stop_waiting = [](std::string) -> QueueAnswer<bool> { co_return true; };
  install_queue_arms(*other, std::move(deps));

  EXPECT_EQ(text(call(other, "RemoveQueuedMessage", R"({"chatId":"c1","id":"q1"})")), R"({"removed":true})");
  EXPECT_EQ(text(call(other, "SteerQueuedMessageNow", R"({"chatId":"c1","id":"q1"})")),
            "error: queued message is blocked for editing or review");
  EXPECT_EQ(text(call(other, "FinishQueuedMessageEdit", R"({"chatId":"c1","id":"q1","leaseId":"l","action":"commit"})")),
            "error: commit requires text and expectedTextHash");
  EXPECT_EQ(text(call(other, "FinishQueuedMessageEdit", R"(["c1","q1","l","cancel"])")), R"({"outcome":"released"})");
  EXPECT_EQ(text(call(other, "RetryDelivery", R"({"chatId":"c1"})")), "{}");
  EXPECT_EQ(text(call(other, "RemoveHeldSend", R"({"chatId":"c1","id":"h1"})")), R"({"removed":true})");
  EXPECT_EQ(text(call(other, "StopWaiting", R"({"chatId":"c1"})")), R"({"stopped":true})");
  // Left out of the deps: the dispatcher's not-built answer.
  EXPECT_TRUE(text(call(other, "SendQueuedMessageNow", R"({"chatId":"c1","id":"q1"})")).starts_with("error: capability"));
  EXPECT_TRUE(text(call(other, "QueueMessage", R"({"chatId":"c1","text":"x"})")).starts_with("error: capability"));
}

}  // namespace
}  // namespace quarn::engine::rpc
