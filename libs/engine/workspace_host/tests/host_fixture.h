// A workspace host on a real documents database in a temporary folder, a
// runtime on a manual clock, a wall clock that moves with it, and doubles of
// the registry room and the token source.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/captured_log.h"
#include "base/testing/temp_dir.h"
#include "engine/workspace_host/internal/inner.h"
#include "engine/workspace_host/workspace_host.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "store/docs_store.h"

namespace quarn::engine::workspace_host::test {

using namespace std::chrono_literals;

// Wall-clock time that moves with the runtime's manual clock.
class LinkedWall final : public base::Clock {
 public:
  LinkedWall(const rt::ManualClock& mono, std::int64_t start_ms) : mono_(mono), start_(mono.now()), start_ms_(start_ms) {}
  // Reads `ms` now (before the host opens).
  void set_ms(std::int64_t ms) {
    start_ = mono_.now();
    start_ms_ = ms;
  }
  base::UtcTime now() const override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(mono_.now() - start_).count();
    return *base::UtcTime::from_unix_millis(start_ms_ + ms);
  }

 private:
  const rt::ManualClock& mono_;
  rt::Clock::TimePoint start_;
  std::int64_t start_ms_;
};

class FakeClient final : public RegistryClient {
 public:
  RegistryStatus status() const override {
    RegistryStatus s;
    s.synced = synced.load();
    s.connected = true;
    return s;
  }
  ReconnectState reconnect_state() const override { return ReconnectState{3, "dropped"}; }
  void request_push() override { ++pushes; }
  std::atomic<bool> synced{false};
  std::atomic<int> pushes{0};
};

class FakeTokens final : public TokenSource {
 public:
  boost::asio::awaitable<std::expected<std::string, core::TokenError>> token() override {
    if (answer) co_return std::unexpected(*answer);
    co_return std::string("tok");
  }
  rt::WatchReceiver<std::uint64_t> subscribe() override { return changes.subscribe(); }
  std::optional<core::TokenError> answer;
  rt::WatchSender<std::uint64_t> changes = rt::watch(std::uint64_t{0}).first;
};

// 2026-01-01T00:00:07Z: the next 15-second beat is 8 s away.
inline constexpr std::int64_t kStartMs = 1767225607000;

class HostTest : public ::testing::Test {
 protected:
  HostTest()
      : clock_(std::make_shared<rt::ManualClock>()),
        wall_(*clock_, kStartMs),
        runtime_(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock_}) {
    store_ = store::DocsStore::open(dir_.path() / "docs.sqlite3").value();
  }
  ~HostTest() override {
    host_.reset();
    runtime_.shutdown();
  }

  HostConfig config(std::string device = "dev-a") const {
    HostConfig c;
    c.device_id = std::move(device);
    c.device_name = "Laptop";
    c.platform = "linux";
    c.org_id = "org1";
    c.user_id = "u1";
    c.local_only = true;
    return c;
  }
  HostDeps deps() {
    HostDeps d;
    d.runtime = runtime_.handle();
    d.wall = &wall_;
    d.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    d.registry_room = [this](RegistryRoomStart start) {
      room_.emplace(std::move(start));
      if (auto host = room_->host.upgrade()) host->set_registry_client(client_);
    };
    return d;
  }
  // An edge config with the token double.
  HostConfig edge_config(std::string platform = "darwin") {
    HostConfig c = config();
    c.platform = std::move(platform);
    c.local_only = false;
    c.edge = EdgeConfig{"https://edge.example/", "conn", tokens_};
    return c;
  }
  WorkspaceHost& open(HostConfig c) {
    auto h = WorkspaceHost::open(store_, std::move(c), deps());
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    host_.emplace(std::move(*h));
    return *host_;
  }
  WorkspaceHost& open() { return open(config()); }

  // Changes the replica without a change signal, so the snapshot worker
  // stays out of the way of a test that publishes by hand.
  template <typename F>
  static void edit(WorkspaceHost& host, F f) {
    std::lock_guard lock(host.replica()->mu);
    f(host.replica()->doc);
  }

  // Runs raw SQL on the documents database through a second connection.
  void sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "docs.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  // Makes the database refuse writes of new deltas (and of bases when `bases`).
  void refuse_writes(bool bases) {
    sql("CREATE TRIGGER refuse_delta BEFORE INSERT ON row_deltas BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    if (bases) {
      sql("CREATE TRIGGER refuse_base BEFORE UPDATE ON snapshots BEGIN SELECT RAISE(ABORT, 'refused'); END;");
      sql("CREATE TRIGGER refuse_base2 BEFORE INSERT ON snapshots BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
  }
  void allow_writes() {
    sql("DROP TRIGGER IF EXISTS refuse_delta; DROP TRIGGER IF EXISTS refuse_base; DROP TRIGGER IF EXISTS refuse_base2;");
  }

  std::size_t stored_deltas() {
    auto rows = store_->load_row_deltas("registry1");
    EXPECT_TRUE(rows && *rows);
    return rows && *rows ? (*rows)->clean.size() : 0;
  }

  // The stored deltas after the base, as text.
  std::vector<std::string> delta_texts() {
    std::vector<std::string> out;
    auto rows = store_->load_row_deltas("registry1");
    if (!rows || !*rows) return out;
    for (const auto& d : (*rows)->clean) out.emplace_back(d.begin(), d.end());
    return out;
  }

  // Whether the stored base or a delta after it holds `needle`.
  bool stored_has(std::string_view needle) {
    auto rows = store_->load_row_deltas("registry1");
    if (!rows || !*rows) return false;
    if (std::string((*rows)->snapshot.begin(), (*rows)->snapshot.end()).find(needle) != std::string::npos) return true;
    for (const auto& d : delta_texts())
      if (d.find(needle) != std::string::npos) return true;
    return false;
  }

  // Waits (real time, bounded) until `pred` holds.
  template <typename P>
  static bool eventually(P pred) {
    for (int i = 0; i < 5000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }

  testing::TempDir dir_;
  std::shared_ptr<rt::ManualClock> clock_;
  LinkedWall wall_;
  rt::Runtime runtime_;
  std::shared_ptr<store::DocsStore> store_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  std::optional<RegistryRoomStart> room_;
  std::optional<WorkspaceHost> host_;
};

}  // namespace quarn::engine::workspace_host::test
