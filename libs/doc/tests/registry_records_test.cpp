#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "doc/registry/records_json.h"
#include "registry_support.h"

namespace quarn::doc::registry {
namespace {

template <class T>
std::string roundtrip(std::string_view text) {
  auto v = json::from_str<T>(text);
  if (!v) return "error: " + v.error().message;
  return json::to_string(*v);
}

template <class T>
std::string error_of(std::string_view text) {
  auto v = json::from_str<T>(text);
  return v ? std::string("ok") : v.error().message;
}

TEST(RegistryRecordsTest, GoldenRecordsWriteBackByteForByte) {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/libs/doc/tests/data/registry/golden_records.txt");
  ASSERT_TRUE(in);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(roundtrip<RegistryRow>(lines[0]), lines[0]);
  EXPECT_EQ(roundtrip<RegistryRow>(lines[1]), lines[1]);
  EXPECT_EQ(roundtrip<PendingBatch>(lines[2]), lines[2]);
  EXPECT_EQ(roundtrip<HlcClock>(lines[3]), lines[3]);
  // Values inside fields keep their own member order; the maps are sorted.
  auto row = json::from_str<RegistryRow>(lines[1]);
  EXPECT_EQ(row->fields.begin()->first, "archived");
}

TEST(RegistryRecordsTest, RowDefaultsAndRefusals) {
  EXPECT_EQ(roundtrip<RegistryRow>(R"({"kind":"chats","id":"a"})"),
            R"({"kind":"chats","id":"a","seq":0,"deleted":false,"fields":{},"clocks":{}})");
  EXPECT_EQ(roundtrip<RegistryRow>(R"({"id":"a","delHlc":null,"extra":{"deep":[1,{"x":2}]},"kind":"chats"})"),
            R"({"kind":"chats","id":"a","seq":0,"deleted":false,"fields":{},"clocks":{}})");
  EXPECT_EQ(roundtrip<RegistryRow>(R"(["chats","a",3])"),
            R"({"kind":"chats","id":"a","seq":3,"deleted":false,"fields":{},"clocks":{}})");
  // Fields built in the order b, a are written a first.
  EXPECT_EQ(roundtrip<RegistryRow>(R"({"kind":"k","id":"i","fields":{"b":1,"a":2},"clocks":{"b":"s","a":"t"}})"),
            R"({"kind":"k","id":"i","seq":0,"deleted":false,"fields":{"a":2,"b":1},"clocks":{"a":"t","b":"s"}})");

  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& b : std::vector<Bad>{
           {R"({"kind":"chats"})", "missing field `id`"},
           {R"({"kind":"chats","kind":"x","id":"a"})", "duplicate field `kind`"},
           {R"({"kind":"chats","id":"a","seq":1.0})", "invalid type: floating point `1.0`, expected u64"},
           {R"({"kind":"chats","id":"a","seq":-1})", "invalid value: integer `-1`, expected u64"},
           {R"({"kind":"chats","id":"a","fields":null})", "invalid type: null, expected a map"},
           {R"({"kind":"chats","id":"a","clocks":null})", "invalid type: null, expected a map"},
           {R"({"kind":"chats","id":"a","clocks":{"x":1}})", "invalid type: integer `1`, expected a string"},
           {R"("row")", "invalid type: string \"row\", expected struct RegistryRow"},
       }) {
    std::string got = error_of<RegistryRow>(b.text);
    EXPECT_TRUE(got.starts_with(b.error)) << b.text << " -> " << got;
  }
  EXPECT_TRUE(error_of<HlcClock>("7").starts_with("invalid type: integer `7`, expected struct HlcClock"));
  EXPECT_TRUE(error_of<PendingBatch>("[]").starts_with("invalid length 0, expected struct PendingBatch"));
  EXPECT_EQ(roundtrip<HlcClock>(R"({"counter":2,"last_ms":-5})"), R"({"last_ms":-5,"counter":2})");
}

TEST(RegistryRecordsTest, OpsAndBatches) {
  // set comes between op and hlc; absent set and clocks are left out.
  EXPECT_EQ(roundtrip<RowOp>(R"({"hlc":"h","clocks":{"b":"x"},"set":{"b":1},"op":"update","id":"i","kind":"k"})"),
            R"({"kind":"k","id":"i","op":"update","set":{"b":1},"hlc":"h","clocks":{"b":"x"}})");
  EXPECT_EQ(roundtrip<RowOp>(R"({"kind":"k","id":"i","op":{"delete":null},"set":null,"clocks":null,"hlc":"h"})"),
            R"({"kind":"k","id":"i","op":"delete","hlc":"h"})");
  for (const char* op : {"\"Upsert\"", "\"remove\"", "1"}) {
    std::string text = std::string(R"({"kind":"k","id":"i","hlc":"h","op":)") + op + "}";
    EXPECT_NE(error_of<RowOp>(text), "ok") << op;
  }
  EXPECT_TRUE(error_of<RowOp>(R"({"kind":"k","id":"i","hlc":"h","op":"Upsert"})")
                  .starts_with("unknown variant `Upsert`, expected one of `upsert`, `update`, `delete`"));

  // inFlight reads but is never written.
  auto b = json::from_str<PendingBatch>(R"({"batch":"b-1","ops":[],"inFlight":true})");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->in_flight);
  EXPECT_EQ(json::to_string(*b), R"({"batch":"b-1","ops":[]})");
  EXPECT_FALSE(json::from_str<PendingBatch>(R"({"batch":"b-1","ops":[]})")->in_flight);
  EXPECT_TRUE(error_of<PendingBatch>(R"({"batch":"b-1"})").starts_with("missing field `ops`"));
  // A bad op fails the whole batch.
  EXPECT_NE(error_of<PendingBatch>(R"({"batch":"b-1","ops":[{"kind":"k"}]})"), "ok");
}

}  // namespace
}  // namespace quarn::doc::registry
