// The chat-derived and event streams, pulled by hand over real watch
// channels, channels and broadcasts.
#include "engine/rpc/chat_streams.h"

#include <atomic>
#include <filesystem>
#include <unistd.h>

#include "base/json/writer.h"
#include "doc/queue.h"
#include "engine/rpc/streams.h"
#include "rpc_surface_util.h"

namespace quarn::engine::rpc {
namespace {

using testing::js;

class ChatStreamsTest : public testing::RpcSurfaceTest {
 protected:
  std::string pull(qrpc::ValueStream& s) {
    auto item = run(s.next());
    return item ? json::write(*item) : "done";
  }
  // A pull that must wait: started before the change that answers it.
  rt::JoinHandle<std::optional<json::Value>> later(qrpc::ValueStream& s) { return rt::spawn(handle(), s.next()); }
  std::string joined(rt::JoinHandle<std::optional<json::Value>>& h) {
    auto item = run(h.join()).value();
    return item ? json::write(*item) : "done";
  }
};

proto::CheckoutGitStatus status(std::string key, std::string revision) {
  return proto::CheckoutGitStatus{std::move(key), "d1", std::move(revision), true, {}};
}

TEST_F(ChatStreamsTest, GitStatusSendsOnlyDifferencesOfItsCheckout) {
  auto [tx, rx] = rt::watch(std::vector<proto::CheckoutGitStatus>{});
  auto guard = std::make_shared<int>(0);
  std::weak_ptr<int> held = guard;
  auto stream = std::move(git_status_stream("k1", rx, {std::move(guard)}).as_stream());
  EXPECT_EQ(pull(*stream), R"({"status":null})");

  auto next = later(*stream);
  tx.send({status("k2", "r1")});                     // another checkout: still none
  tx.send({status("k2", "r2")});
  tx.send({status("k2", "r2"), status("k1", "r1")});  // the followed checkout appears
  EXPECT_EQ(joined(next),
            R"({"status":{"checkoutId":"k1","deviceId":"d1","revision":"r1","complete":true,"files":[]}})");

  next = later(*stream);
  tx.send({status("k1", "r1"), status("k3", "r9")});  // its status as it was: nothing
  tx.send({status("k1", "r2")});
  EXPECT_EQ(joined(next),
            R"({"status":{"checkoutId":"k1","deviceId":"d1","revision":"r2","complete":true,"files":[]}})");

  next = later(*stream);
  tx.send({});
  EXPECT_EQ(joined(next), R"({"status":null})");
  tx.close();
  EXPECT_EQ(pull(*stream), "done");
  EXPECT_FALSE(held.expired());
  stream.reset();
  EXPECT_TRUE(held.expired());  // the checkout's interest goes with the stream
}

TEST_F(ChatStreamsTest, QueueItemsCarryTheMessagesWireForm) {
  doc::QueuedMessage m;
  m.id = "q1";
  m.text = "go";
  m.issued_by = "d1";
  m.issued_at = 1000;
  auto [tx, rx] = rt::watch(std::vector<doc::QueuedMessage>{});
  auto stream = std::move(queue_stream(rx).as_stream());
  EXPECT_EQ(pull(*stream), R"({"items":[]})");
  auto next = later(*stream);
  tx.send({m});
  EXPECT_EQ(joined(next), R"({"items":[{"id":"q1","text":"go","issuedBy":"d1","issuedAt":1000}]})");
}

class FakeWaiting final : public WaitingMessagesSource {
 public:
  std::expected<std::vector<proto::WaitingMessage>, core::EngineError> waiting_messages(
      const std::string& chat_id) override {
    ++calls;
    if (fail) return std::unexpected(core::EngineError::other("store unreadable"));
    if (crash) throw std::runtime_error("boom");
    return std::vector<proto::WaitingMessage>{{"w1", chat_id, std::nullopt, "hi", "d2", 5, std::nullopt, true, std::nullopt}};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> crash{false};
};

TEST_F(ChatStreamsTest, WaitingMessagesRecomputeOnEitherInput) {
  auto [signal_tx, signal_rx] = rt::watch(std::uint64_t{0});
  auto [held_tx, held_rx] = rt::watch(std::vector<proto::HeldSendStatus>{});
  auto source = std::make_shared<FakeWaiting>();
  auto stream = waiting_messages_stream("c1", signal_rx, held_rx, source);
  const std::string one =
      R"({"items":[{"id":"w1","chatId":"c1","prompt":"hi","issuedBy":"d2","sentAt":5,"held":true}]})";
  EXPECT_EQ(pull(*stream), one);

  auto next = later(*stream);
  held_tx.send({{"h1", "other-chat", std::nullopt, "x", false, 1, std::nullopt}});  // another chat's held send
  EXPECT_EQ(joined(next), one);  // sent again, with the same list

  source->fail = true;
  signal_tx.send(1);
  signal_tx.send(2);  // two changes before the pull: one computation
  EXPECT_EQ(pull(*stream), R"({"items":[]})");  // a failed computation: an empty list, and the stream goes on
  EXPECT_EQ(source->calls, 3);

  source->fail = false;
  source->crash = true;
  signal_tx.send(3);
  EXPECT_EQ(pull(*stream), R"({"items":[]})");

  signal_tx.close();
  EXPECT_EQ(pull(*stream), "done");
}

class Registry final : public ChatLookup {
 public:
  std::optional<proto::Chat> chat(std::string_view id) const override {
    for (const auto& c : chats)
      if (c.id == id) return c;
    return std::nullopt;
  }
  std::vector<proto::Chat> chats;
};

proto::PreviewService service(std::string id, std::string device, bool ours, std::optional<std::string> chat,
                              std::string project_cwd) {
  proto::PreviewService s;
  s.id = std::move(id);
  s.device_id = std::move(device);
  s.quarn_owned = ours;
  s.chat_id = std::move(chat);
  s.project_cwd = std::move(project_cwd);
  return s;
}

std::vector<std::string> ids_of(const json::Value& item) {
  std::vector<std::string> out;
  for (const auto& s : item.at("services").as_array()) out.emplace_back(s.at("id").as_string());
  return out;
}

TEST_F(ChatStreamsTest, PreviewsKeepTheChatsServices) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("previews-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "real" / "shop");
  fs::create_directory_symlink(root / "real" / "shop", root / "link");
  const std::string resolved = fs::canonical(root / "real" / "shop").string();

  auto lookup = std::make_shared<Registry>();
  proto::Chat local;
  local.id = "c1";
  local.device_id = "d1";
  local.cwd = (root / "link").string();
  proto::Chat away;
  away.id = "c2";
  away.device_id = "d2";
  away.cwd = (root / "link").string();
  lookup->chats = {local, away};

  PreviewCatalogSnapshot catalog;
  catalog.proxy_port = 4100;
  catalog.services = {service("by-folder", "d1", true, std::nullopt, resolved + "//"),
                      service("not-ours", "d1", false, "c1", resolved),
                      service("other-device", "d2", true, "c1", resolved),
                      service("by-chat", "d1", true, "c1", "/elsewhere"),
                      service("remote-folder", "d2", true, std::nullopt, (root / "link").string())};
  auto [cat_tx, cat_rx] = rt::watch(catalog);
  auto [chats_tx, chats_rx] = rt::watch(lookup->chats);

  auto mine = previews_stream("c1", "d1", cat_rx, chats_rx, lookup);
  auto item = run(mine->next()).value();
  EXPECT_EQ(ids_of(item), (std::vector<std::string>{"by-folder", "by-chat"}));
  EXPECT_EQ(item.at("projectName"), json::Value("shop"));
  EXPECT_EQ(item.at("remote"), json::Value(false));
  EXPECT_EQ(item.at("proxyPort"), json::Value(4100));

  // A remote chat's folder is taken as written.
  auto theirs = previews_stream("c2", "d1", cat_rx, chats_rx, lookup);
  item = run(theirs->next()).value();
  EXPECT_EQ(ids_of(item), (std::vector<std::string>{"remote-folder"}));
  EXPECT_EQ(item.at("remote"), json::Value(true));
  EXPECT_EQ(item.at("projectName"), json::Value("link"));

  auto unknown = previews_stream("c9", "d1", cat_rx, chats_rx, lookup);
  EXPECT_EQ(pull(*unknown), R"({"services":[],"proxyPort":4100,"error":null,"projectName":null,"remote":true})");

  auto next = later(*unknown);
  chats_tx.send(lookup->chats);  // a change of the chat list alone sends again
  EXPECT_EQ(joined(next), R"({"services":[],"proxyPort":4100,"error":null,"projectName":null,"remote":true})");
  next = later(*unknown);
  catalog.error = "scan failed";
  cat_tx.send(catalog);
  EXPECT_EQ(joined(next), R"({"services":[],"proxyPort":4100,"error":"scan failed","projectName":null,"remote":true})");
  cat_tx.close();
  EXPECT_EQ(pull(*unknown), "done");
  fs::remove_all(root);
}

TEST(PreviewFilter, PathsCompareByComponents) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  for (const Case& c : {Case{"/a/b", "/a/b", true}, Case{"/a//b/", "/a/b", true}, Case{"a/b", "/a/b", false},
                        Case{"/a/bc", "/a/b", false}, Case{"", "", true}, Case{"/", "//", true}}) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
  auto s = service("s", "d1", true, std::nullopt, "/p");
  EXPECT_TRUE(keep_preview_service("d1", "c1", std::string("/p/"), s));
  EXPECT_FALSE(keep_preview_service("d1", "c1", std::nullopt, s));
  s.quarn_owned = false;
  s.chat_id = "c1";
  EXPECT_FALSE(keep_preview_service("d1", "c1", std::string("/p"), s));
}

TEST_F(ChatStreamsTest, TerminalEventsInOrderUntilTheQueueCloses) {
  auto [tx, rx] = rt::unbounded<proto::TerminalEvent>();
  auto stream = terminal_stream(std::move(rx));
  ASSERT_TRUE(tx.send({proto::TerminalEvent::Data{1, "a"}}).has_value());
  ASSERT_TRUE(tx.send({proto::TerminalEvent::Data{2, "b"}}).has_value());
  ASSERT_TRUE(tx.send({proto::TerminalEvent::Exit{3, 0, std::nullopt}}).has_value());
  EXPECT_EQ(pull(*stream), R"({"type":"data","seq":1,"data":"a"})");
  EXPECT_EQ(pull(*stream), R"({"type":"data","seq":2,"data":"b"})");
  EXPECT_EQ(pull(*stream), R"({"type":"exit","seq":3,"exitCode":0})");
  auto next = later(*stream);
  { auto gone = std::move(tx); }  // the terminal drops its viewer
  EXPECT_EQ(joined(next), "done");

  auto [tx2, rx2] = rt::unbounded<proto::TerminalEvent>();
  auto viewer = terminal_stream(std::move(rx2));
  viewer.reset();  // the viewer goes: the terminal sees it
  EXPECT_FALSE(tx2.send({proto::TerminalEvent::Data{1, "x"}}).has_value());
}

class FakeFileWatch final : public CheckoutFileWatch {
 public:
  FakeFileWatch() : pair(rt::broadcast<proto::WorkspaceFileChanges>(2)) {}
  FileSubscriptionStart subscribe_with_baseline() override {
    ++baselines;
    return {pair.first.subscribe(), proto::WorkspaceFileChanges{sequence, true, {}}};
  }
  void change(std::string path) {
    ++sequence;
    (void)pair.first.send({sequence, false, {{std::nullopt, proto::FileChangeKind::kModified, std::move(path), std::nullopt}}});
  }
  std::pair<rt::BroadcastSender<proto::WorkspaceFileChanges>, rt::BroadcastReceiver<proto::WorkspaceFileChanges>> pair;
  std::uint64_t sequence = 0;
  int baselines = 0;
};

TEST_F(ChatStreamsTest, FileEventsStartFromABaselineAndResyncAfterALag) {
  auto watch = std::make_shared<FakeFileWatch>();
  rt::CancellationToken token;
  auto stream = workspace_files_stream(WorkspaceFileSubscription::start(watch, token));
  watch->change("a");
  EXPECT_EQ(pull(*stream), R"({"sequence":0,"resyncRequired":true,"changes":[]})");
  EXPECT_EQ(pull(*stream), R"({"sequence":1,"resyncRequired":false,"changes":[{"kind":"modified","path":"a"}]})");

  for (const char* p : {"b", "c", "d", "e"}) watch->change(p);  // more than the broadcast keeps
  EXPECT_EQ(pull(*stream), R"({"sequence":5,"resyncRequired":true,"changes":[]})");
  EXPECT_EQ(watch->baselines, 2);
  watch->change("f");
  EXPECT_EQ(pull(*stream), R"({"sequence":6,"resyncRequired":false,"changes":[{"kind":"modified","path":"f"}]})");

  auto next = later(*stream);
  token.cancel();
  EXPECT_EQ(joined(next), "done");
  EXPECT_EQ(pull(*stream), "done");

  auto closing = std::make_shared<FakeFileWatch>();
  auto other = workspace_files_stream(WorkspaceFileSubscription::start(closing, rt::CancellationToken()));
  EXPECT_EQ(pull(*other), R"({"sequence":0,"resyncRequired":true,"changes":[]})");
  { auto gone = std::move(closing->pair.first); }
  EXPECT_EQ(pull(*other), "done");
}

}  // namespace
}  // namespace quarn::engine::rpc
