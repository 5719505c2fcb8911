// The update quiescence check, the local import failure summary and the
// space folder watch job.
#include "engine/dochost/host_jobs.h"

#include "base/json/writer.h"
#include "host_test_support.h"

namespace quarn::engine::dochost {
namespace {

struct Flag : SessionsEngine, PluginAgentSlot, BackgroundCommands {
  bool on = false;
  bool any_active() override { return on; }
  bool work_in_flight() override { return on; }
  bool running() override { return on; }
};

class Jobs : public testing::HostTest {};

TEST_F(Jobs, UpdateQuiescenceStopsAtTheFirstBusyFinding) {
  auto sessions = std::make_shared<Flag>(), plugin = std::make_shared<Flag>(), commands = std::make_shared<Flag>();
  auto host = make_host(false);
  const QuiescenceSources sources{sessions, plugin, commands};
  auto without_host = update_quiescence(sources, std::nullopt);
  auto with_host = update_quiescence(sources, host);
  EXPECT_TRUE(without_host());
  EXPECT_TRUE(with_host());
  for (Flag* busy : {sessions.get(), plugin.get(), commands.get()}) {
    busy->on = true;
    EXPECT_FALSE(without_host());
    EXPECT_FALSE(with_host());
    busy->on = false;
  }
  // A waiting command makes the engine busy only when the host is included.
  auto h = host.open("c1").value();
  doc::SessionCommandEntry cmd;
  cmd.id = "cmd-1";
  cmd.payload = doc::CommandInterrupt{};
  ASSERT_TRUE(h->doc()->queue_command(cmd).has_value());
  EXPECT_TRUE(without_host());
  EXPECT_FALSE(with_host());
}

struct Importer : LocalImporter {
  std::expected<void, core::EngineError> result;
  std::expected<void, core::EngineError> run(const std::filesystem::path&, const ImportItemSink& sink) override {
    if (result) sink(json::Object{{"kind", "summary"}});
    return result;
  }
};

TEST_F(Jobs, AFailedLocalImportEndsWithOneSummaryCarryingTheError) {
  std::vector<json::Value> items;
  Importer ok;
  run_local_import(ok, "/nowhere", [&](json::Value v) { items.push_back(std::move(v)); });
  EXPECT_EQ(items.size(), 1u);

  items.clear();
  Importer failing;
  failing.result = std::unexpected(core::EngineError::other("source profile not found"));
  quarn::testing::CapturedLog log(testing::kLogTarget);
  run_local_import(failing, "/nowhere", [&](json::Value v) { items.push_back(std::move(v)); });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::to_string(items[0]),
            R"({"kind":"summary","importedChats":0,"importedSpaces":0,"skippedChats":0,"skippedSpaces":0,)"
            R"("journalsCopied":0,"ledgerRowsMerged":0,"errors":["source profile not found"]})");
  EXPECT_EQ(log.with("local import failed").size(), 1u);
}

struct Hub : FsWatchHub {
  struct Watch : FsWatch {
    explicit Watch(int* live) : live(live) { ++*live; }
    ~Watch() override { --*live; }
    int* live;
  };
  std::unique_ptr<FsWatch> watch_recursive(const std::filesystem::path& p,
                                           rt::UnboundedSender<std::monostate>) override {
    paths.push_back(p);
    return std::make_unique<Watch>(&live);
  }
  std::vector<std::filesystem::path> paths;
  int live = 0;
};

TEST_F(Jobs, SpaceWatchJobRegistersTheFolderAndReplacesAnEarlierWatch) {
  Hub hub;
  auto [tx, rx] = rt::unbounded<std::monostate>();
  auto space = std::make_shared<SpaceEntry>();
  space->path = dir.path();
  space->events = tx;
  space_watch_job(space, hub);
  space_watch_job(space, hub);
  EXPECT_EQ(hub.paths.size(), 2u);
  EXPECT_EQ(hub.live, 1);  // the first watch was dropped
  std::weak_ptr<SpaceEntry> gone = space;
  space.reset();
  space_watch_job(gone, hub);
  EXPECT_EQ(hub.paths.size(), 2u);
  EXPECT_EQ(hub.live, 0);
}

}  // namespace
}  // namespace quarn::engine::dochost
