// Shared fixtures of the document host's tests: a real documents store in a
// temporary folder, a scripted workspace host, and helpers that write
// stored chats and make store writes fail.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/captured_log.h"
#include "base/testing/temp_dir.h"
#include "doc/session_doc.h"
#include "engine/dochost/doc_host.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "store/docs_store.h"

namespace quarn::engine::dochost::testing {

inline constexpr std::string_view kLogTarget = "quarn_engine::doc_host";
inline constexpr std::string_view kDevice = "dev-1";

class FakeWorkspace : public WorkspaceHost {
 public:
  std::expected<std::optional<ChatRow>, std::string> chat(std::string_view chat_id) override {
    std::lock_guard l(mu);
    if (fail_reads) return std::unexpected(std::string("registry unavailable"));
    auto it = rows.find(std::string(chat_id));
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> set_chat_room_gen(std::string_view chat_id, std::uint32_t gen) override {
    std::lock_guard l(mu);
    gen_writes.emplace_back(chat_id, gen);
    rows[std::string(chat_id)].room_gen = gen;
    return {};
  }
  bool is_host(std::string_view chat_id) override {
    std::lock_guard l(mu);
    return !hosted_elsewhere.contains(std::string(chat_id));
  }
  std::optional<proto::HarnessId> chat_harness(std::string_view chat_id) override {
    std::lock_guard l(mu);
    auto it = harness.find(std::string(chat_id));
    if (it == harness.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mu;
  std::map<std::string, ChatRow> rows;
  bool fail_reads = false;
  std::vector<std::pair<std::string, std::uint32_t>> gen_writes;
  std::set<std::string> hosted_elsewhere;
  std::map<std::string, proto::HarnessId> harness;
};

// Polls `pred` until it holds or 10 s pass; waits for an event, not a duration.
inline bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Makes inserts into one table of the store fail (as a read-only database
// would) until healed, through a second connection to the same file.
class FailingWrites {
 public:
  FailingWrites(const std::filesystem::path& db, std::string table) : table_(std::move(table)) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    exec("CREATE TRIGGER fail_" + table_ + " BEFORE INSERT ON " + table_ +
         " BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END;");
  }
  ~FailingWrites() {
    heal();
    sqlite3_close(db_);
  }
  void heal() {
    if (healed_) return;
    healed_ = true;
    exec("DROP TRIGGER IF EXISTS fail_" + table_ + ";");
  }

 private:
  void exec(const std::string& sql) { EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }
  sqlite3* db_ = nullptr;
  std::string table_;
  bool healed_ = false;
};

inline doc::SessionMessageEntry entry(std::string id, doc::MessageRole role = doc::MessageRole::User,
                                      std::vector<doc::MessagePart> parts = {}) {
  doc::SessionMessageEntry e;
  e.id = std::move(id);
  e.role = role;
  e.parts = std::move(parts);
  e.created_at = 1000;
  e.device_id = std::string(kDevice);
  e.status = doc::MessageStatus::Complete;
  return e;
}

inline std::vector<std::string> entry_ids(const doc::SessionDoc& d) {
  std::vector<std::string> out;
  for (const auto& e : d.read_entries_shared()) out.push_back(e->id);
  return out;
}

class HostTest : public ::testing::Test {
 protected:
  quarn::testing::TempDir dir;
  std::filesystem::path db_path = dir.path() / "docs.sqlite3";
  std::shared_ptr<store::DocsStore> store = store::DocsStore::open(db_path).value();
  std::shared_ptr<FakeWorkspace> ws = std::make_shared<FakeWorkspace>();

  static EdgeConfig edge_config() {
    EdgeConfig e;
    e.address = "wss://edge.invalid";
    e.token_source = []() -> boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> {
      co_return std::optional<std::string>("tok");
    };
    return e;
  }

  DocHost make_host(bool edge, bool wire_workspace = true, std::optional<rt::Handle> runtime = std::nullopt) {
    DocHostConfig c;
    c.device_id = std::string(kDevice);
    if (edge) c.edge = edge_config();
    c.runtime = runtime;
    auto host = DocHost::create(store, std::move(c));
    if (wire_workspace) host.set_workspace(ws);
    return host;
  }

  // Stores a document holding one entry "old" (and optionally a command)
  // under `epoch`.
  void store_chat(const std::string& id, std::uint32_t epoch,
                  const std::optional<doc::SessionCommandEntry>& command = std::nullopt) {
    auto d = doc::SessionDoc::init(id).value();
    ASSERT_TRUE(d.push_message(entry("old")).has_value());
    if (command) {
      ASSERT_TRUE(d.queue_command(*command).has_value());
    }
    auto bytes = d.export_snapshot().value();
    ASSERT_TRUE(store->save_snapshot_with_cursor(id, bytes, 7, epoch).has_value());
  }
};

}  // namespace quarn::engine::dochost::testing
