// The document side of saving: snapshots and deltas over plain byte rows, as
// the documents store hands them back.
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/writer.h"
#include "doc/registry/registry_doc.h"
#include "proto/entities.h"
#include "registry_support.h"
#include "test_support.h"

namespace quarn::doc::registry {
namespace {

using testing::fields_of;

// A stand-in for the store's rows: a base and the deltas appended to it.
struct SavedRows {
  std::string base;
  std::vector<std::string> deltas;

  void save(RegistryDoc& doc, bool whole) {
    if (!whole && !base.empty()) {
      auto delta = doc.delta_bytes();
      ASSERT_TRUE(delta);
      if (*delta) {
        deltas.push_back(**delta);
        doc.mark_saved();
        return;
      }
    }
    auto bytes = doc.to_bytes();
    ASSERT_TRUE(bytes);
    base = *bytes;
    deltas.clear();
    doc.mark_saved();
  }
};

TEST(RegistrySavedTest, SnapshotAndDeltasRoundTrip) {
  base::FakeClock wall(1734270000000);
  RegistryDoc doc("dev-a", wall);
  SavedRows saved;
  EXPECT_EQ(*doc.delta_bytes(), std::nullopt);  // no baseline yet
  doc.apply_state(7, false, 3, {});
  doc.local_op("chats", "a", OpKind::kUpsert, fields_of(R"({"id":"a","deviceId":"d"})"));
  saved.save(doc, true);
  EXPECT_TRUE((**doc.delta_bytes())
                  .starts_with(R"({"v":1,"resyncEpoch":1,"serverSeq":7,"gcFloor":3,)"
                               R"("clock":{"last_ms":1734270000000,"counter":1},"localWrites":false,"rows":[],)"
                               R"("pending":[{"batch":"b-1734270000000-000001-dev-a","ops":[{"kind":"chats")"));

  RegistryRow server;
  server.kind = "devices";
  server.id = "d";
  server.seq = 8;
  server.fields = fields_of(R"({"id":"d","name":"n","platform":"p"})");
  server.clocks = {{"id", "x"}, {"name", "x"}, {"platform", "x"}};
  doc.apply_rows(8, {server});
  saved.save(doc, false);
  doc.local_op("chats", "b", OpKind::kUpsert, fields_of(R"({"id":"b","deviceId":"d"})"));
  saved.save(doc, false);
  ASSERT_EQ(saved.deltas.size(), 2u);
  EXPECT_NE(saved.deltas[0].find(R"("rows":[{"kind":"devices")"), std::string::npos);

  auto loaded = RegistryDoc::from_saved(saved.base, saved.deltas, {}, "dev-a", wall);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->complete);
  EXPECT_EQ(loaded->doc.server_seq(), 8u);
  EXPECT_EQ(loaded->doc.gc_floor(), 3u);
  EXPECT_EQ(loaded->doc.clock(), doc.clock());
  EXPECT_EQ(loaded->doc.rows(), doc.rows());
  EXPECT_EQ(loaded->doc.pending(), doc.pending());
  EXPECT_EQ(loaded->doc.read_chats()->size(), 2u);
  EXPECT_EQ(loaded->doc.read_devices()->size(), 1u);
  // After a load the next delta starts empty; a full server state forces a whole save.
  EXPECT_NE((**loaded->doc.delta_bytes()).find(R"("rows":[])"), std::string::npos);
  loaded->doc.apply_state(9, true, 0, {});
  EXPECT_EQ(*loaded->doc.delta_bytes(), std::nullopt);
}

TEST(RegistrySavedTest, DamagedAndMissingDeltas) {
  doc::testing::CapturedLog log("quarn_doc::registry");
  base::FakeClock wall(1734270000000);
  RegistryDoc doc("dev-a", wall);
  SavedRows saved;
  saved.save(doc, true);
  std::vector<std::string> deltas;
  std::vector<std::string> batches;
  for (int i = 1; i <= 4; ++i) {
    wall.advance_ms(10);
    doc.local_op("chats", "c" + std::to_string(i), OpKind::kUpsert, fields_of(R"({"x":1})"));
    batches.push_back(doc.pending().back().batch);
    deltas.push_back(**doc.delta_bytes());
    doc.mark_saved();
  }
  // Deltas numbered 1, 2 and 4: 3 is missing, so 4 is a leftover.
  auto loaded = RegistryDoc::from_saved(saved.base, {deltas[0], deltas[1]}, {deltas[3]}, "dev-b", wall);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->complete);
  EXPECT_EQ(loaded->doc.device_id(), "dev-b");
  ASSERT_EQ(loaded->doc.pending().size(), 4u);  // 1, 2 replayed; all of delta 4's queue salvaged once
  EXPECT_EQ(loaded->doc.pending()[3].batch, batches[3]);
  EXPECT_FALSE(loaded->doc.effective_row("chats", "c3") == std::nullopt);

  // A damaged second delta: the first replays, the third's batches are salvaged.
  auto damaged = RegistryDoc::from_saved(saved.base, {deltas[0], "{oops", deltas[2]}, {}, "dev-a", wall);
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(damaged->complete);
  EXPECT_EQ(damaged->doc.pending().size(), 3u);
  auto warnings = log.with("registry delta did not decode; loading up to the one before it");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("at=1 deltas=3"), std::string::npos);

  // Wrong versions and missing epochs.
  auto v2 = json::parse_value(saved.base)->as_object();
  v2["v"] = 2;
  auto refused = RegistryDoc::from_saved(json::write(json::Value(v2)), {}, {}, "dev-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "schema: unknown registry snapshot version 2");
  auto garbled = RegistryDoc::from_saved("{} x", {}, {}, "dev-a");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("json: "));

  auto no_epoch = json::parse_value(saved.base)->as_object();
  no_epoch["serverSeq"] = 12;
  no_epoch.erase("resyncEpoch");
  no_epoch.erase("localWrites");
  auto zero = RegistryDoc::from_saved(json::write(json::Value(no_epoch)), {}, {}, "dev-a");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->doc.server_seq(), 0u);
  EXPECT_FALSE(zero->doc.local_writes());
  no_epoch["resyncEpoch"] = 1;
  EXPECT_EQ(RegistryDoc::from_saved(json::write(json::Value(no_epoch)), {}, {}, "dev-a")->doc.server_seq(), 12u);
}

TEST(RegistrySavedTest, LoadCompactsTheQueue) {
  doc::testing::CapturedLog log("quarn_doc::registry");
  RegistryDoc doc("dev-a");
  doc.local_op("chats", "x", OpKind::kUpdate, fields_of(R"({"lastMessageAt":1})"));
  doc.take_pushable();  // in flight: not compacted now
  doc.local_op("chats", "x", OpKind::kUpdate, fields_of(R"({"lastMessageAt":2})"));
  ASSERT_EQ(doc.pending().size(), 2u);
  auto loaded = RegistryDoc::from_saved(*doc.to_bytes(), {}, {}, "dev-a");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->doc.pending().size(), 1u);
  EXPECT_FALSE(loaded->doc.pending()[0].in_flight);
  EXPECT_EQ(log.with("registry: compacted queued writes on load").size(), 1u);
}

}  // namespace
}  // namespace quarn::doc::registry
