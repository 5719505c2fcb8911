// The host: its tasks and shutdown, focus and sync requests, purge, the
// stay-open test, harness choice and the room address.
#include <atomic>

#include "host_test_support.h"
#include "rt/cancel.h"
#include "rt/notify.h"

namespace quarn::engine::dochost {
namespace {

using testing::entry;
using testing::eventually;

class Host : public testing::HostTest {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock}};
};

struct Flags {
  std::atomic<bool> started{false}, past_first_wait{false}, unwound{false};
};

boost::asio::awaitable<void> parked(std::shared_ptr<Flags> f) {
  struct Mark {
    Flags* f;
    ~Mark() { f->unwound = true; }
  } mark{f.get()};
  f->started = true;
  rt::CancellationToken never;
  co_await never.cancelled();
  f->past_first_wait = true;
}

TEST_F(Host, ShutdownEndsEveryTaskWhereItWaitsThenSavesOpenChats) {
  ws->rows["legacy"].room_gen = 1;
  auto host = make_host(false, true, runtime.handle());
  auto legacy = host.open("legacy").value();
  ASSERT_TRUE(legacy->doc()->push_message(entry("unsaved")).has_value());

  auto a = std::make_shared<Flags>();
  auto b = std::make_shared<Flags>();
  host.spawn_task(parked(a));
  host.spawn_task(parked(b));
  ASSERT_TRUE(eventually([&] { return a->started && b->started; }));
  EXPECT_EQ(host.live_tasks(), 3u);  // the two and the open chat's document task

  rt::block_on(runtime.handle(), host.shutdown_workers());
  EXPECT_EQ(host.live_tasks(), 0u);
  EXPECT_TRUE(a->unwound && b->unwound);
  EXPECT_FALSE(a->past_first_wait || b->past_first_wait);
  EXPECT_TRUE(store->has_snapshot("legacy").value());

  // After shutdown a new task never gets past its first wait.
  auto late = std::make_shared<Flags>();
  host.spawn_task(parked(late));
  EXPECT_TRUE(eventually([&] { return host.live_tasks() == 0; }));
  EXPECT_FALSE(late->past_first_wait);

  // try_spawn_task from a thread without a runtime runs nothing.
  auto none = std::make_shared<Flags>();
  host.try_spawn_task(parked(none));
  EXPECT_EQ(host.live_tasks(), 0u);
  EXPECT_FALSE(none->started);
}

TEST_F(Host, OpenAndFocusAskForSyncOnlyWithAnEdge) {
  auto offline = make_host(false);
  auto h = offline.open("c1").value();
  EXPECT_FALSE(h->sync_wanted.load());
  ASSERT_TRUE(offline.focus_chat("c1").has_value());
  EXPECT_FALSE(h->sync_wanted.load());

  auto host = make_host(true);
  auto one = host.open("c2").value();
  EXPECT_TRUE(one->sync_wanted.load());
  const auto waiting = one->waiting_since_ms.load();
  EXPECT_GT(waiting, 0);
  one->waiting_since_ms = 5;
  (void)host.open("c2");
  EXPECT_EQ(one->waiting_since_ms.load(), 5);  // the earlier time stays

  ASSERT_TRUE(host.focus_chat("c2").has_value());
  ASSERT_TRUE(host.focus_chat("c3").has_value());
  auto two = host.find_open("c3");
  EXPECT_GT(two->focus_rank.load(), one->focus_rank.load());
  ASSERT_TRUE(host.focus_chat("c2").has_value());
  EXPECT_GT(one->focus_rank.load(), two->focus_rank.load());
  EXPECT_FALSE(host.focus_chat("").has_value());
}

// Renames the processed ledger away through a second connection, so that
// the store's reads of it fail until it is put back.
class LedgerAway {
 public:
  explicit LedgerAway(const std::filesystem::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    exec("ALTER TABLE processed_commands RENAME TO processed_commands_away");
  }
  ~LedgerAway() {
    exec("ALTER TABLE processed_commands_away RENAME TO processed_commands");
    sqlite3_close(db_);
  }

 private:
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK); }
  sqlite3* db_ = nullptr;
};

// Waiting work keeps the machine awake: a pending command of a chat hosted
// here that the ledger does not hold, or whose ledger row cannot be read.
TEST_F(Host, WaitingCommandsArePendingHostedAndNotInTheLedger) {
  auto host = make_host(false);
  auto h = host.open("c1").value();
  doc::SessionCommandEntry done;
  done.id = "done";
  done.payload = doc::CommandInterrupt{};
  ASSERT_TRUE(h->doc()->queue_command(done).has_value());
  ASSERT_TRUE(h->doc()->set_command_status("done", doc::SessionCommandStatus::Applied, std::nullopt).has_value());
  EXPECT_FALSE(host.has_waiting_commands());  // handled, though without a resolution text

  doc::SessionCommandEntry pending;
  pending.id = "pending";
  pending.payload = doc::CommandInterrupt{};
  ASSERT_TRUE(h->doc()->queue_command(pending).has_value());
  EXPECT_TRUE(host.has_waiting_commands());
  ws->hosted_elsewhere.insert("c1");
  EXPECT_FALSE(host.has_waiting_commands());  // another device runs it
  ws->hosted_elsewhere.clear();

  ASSERT_TRUE(store->mark_processed("pending").value());
  EXPECT_FALSE(host.has_waiting_commands());
  {
    LedgerAway away(db_path);
    ASSERT_FALSE(store->is_processed("pending").has_value());
    EXPECT_TRUE(host.has_waiting_commands());
  }
  EXPECT_FALSE(host.has_waiting_commands());
}

TEST_F(Host, PurgeHarnessChoiceAndTheStayOpenTest) {
  auto host = make_host(false);
  store_chat("gone", 2);
  host.purge_chat("gone");  // not open: the stored state goes anyway
  EXPECT_FALSE(store->has_snapshot("gone").value());

  ws->harness["c1"] = proto::HarnessId::Kind::Cursor;
  EXPECT_EQ(host.harness_for_request("c1", std::nullopt).slug(), "cursor");
  EXPECT_EQ(host.harness_for_request("c1", proto::HarnessId::Kind::Pi).slug(), "pi");
  EXPECT_EQ(host.harness_for_request("c2", std::nullopt).slug(), host.config().default_harness.slug());

  auto h = host.open("c1").value();
  EXPECT_FALSE(host.must_stay_open(*h));
  doc::SessionCommandEntry cmd;
  cmd.id = "cmd-1";
  cmd.payload = doc::CommandInterrupt{};
  ASSERT_TRUE(h->doc()->queue_command(cmd).has_value());
  EXPECT_TRUE(host.must_stay_open(*h));  // not processed here yet
  EXPECT_TRUE(host.has_waiting_commands());
  EXPECT_TRUE(host.seed_blocked(*h));
  ws->hosted_elsewhere.insert("c1");
  EXPECT_FALSE(host.must_stay_open(*h));  // another device runs it
  ws->hosted_elsewhere.clear();
  ASSERT_TRUE(store->mark_processed("cmd-1").has_value());
  EXPECT_FALSE(host.must_stay_open(*h));
  EXPECT_FALSE(host.has_waiting_commands());
  h->sync_running = true;
  EXPECT_TRUE(host.must_stay_open(*h));
  h->sync_running = false;
  h->storage_failure = true;
  EXPECT_TRUE(host.must_stay_open(*h));
  h->storage_failure = false;

  host.purge_chat("c1");
  EXPECT_EQ(host.find_open("c1"), nullptr);
  EXPECT_FALSE(store->has_snapshot("c1").value());
}

TEST_F(Host, EdgeRoomUrl) {
  auto token = [](std::optional<std::string> t) -> TokenSource {
    return [t]() -> boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> { co_return t; };
  };
  auto url = [&](EdgeRoomUrl u) { return rt::block_on(runtime.handle(), u.url()); };
  struct Case {
    const char* name;
    EdgeRoomUrl u;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"plain", {"wss://e/room/c1", "", std::nullopt, token("t-1_x.y")}, "wss://e/room/c1?token=t-1_x.y"},
      {"device", {"wss://e/r", "dev 1", std::nullopt, token("tok")}, "wss://e/r?token=tok&device=dev+1"},
      {"token with & and #", {"wss://e/r", "", std::nullopt, token("a&b#c=d")}, "wss://e/r?token=a%26b%23c%3Dd"},
      {"host device", {"wss://e/r", "d", "h/1", token("tok")}, "wss://e/r?token=tok&device=d&hostDevice=h%2F1"},
      {"signed out", {"wss://e/r", "", std::nullopt, token(std::nullopt)}, std::unexpected("signed out")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url(c.u), c.want);
  }
  EdgeRoomUrl failing{"wss://e/r", "", std::nullopt,
                      []() -> boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> {
                        co_return std::unexpected(std::string("token store locked"));
                      }};
  EXPECT_EQ(url(failing), std::unexpected(std::string("token store locked")));
}

}  // namespace
}  // namespace quarn::engine::dochost
