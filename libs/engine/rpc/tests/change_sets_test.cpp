#include "engine/rpc/change_sets.h"

#include "base/json/writer.h"
#include "engine/rpc/streams.h"
#include "rpc_surface_util.h"

namespace quarn::engine::rpc {
namespace {

using testing::js;

// Each step: the new list, and the item expected (empty text: none).
struct Step {
  std::string_view list;
  std::string_view item;
};

void play(std::initializer_list<Step> steps) {
  ChangeState state;
  int n = 0;
  for (const Step& s : steps) {
    auto item = list_changes(js(s.list).as_array(), "id", state);
    if (s.item.empty()) {
      EXPECT_FALSE(item.has_value()) << "step " << n << ": " << json::write(*item);
    } else {
      ASSERT_TRUE(item.has_value()) << "step " << n;
      EXPECT_EQ(*item, js(s.item)) << "step " << n << ": " << json::write(*item);
    }
    ++n;
  }
}

TEST(ListChanges, Table) {
  play({{"[]", "[]"}, {"[]", ""}});  // the first list is sent even when empty
  play({{R"([{"id":"a","v":1},{"id":"b"}])", R"([{"id":"a","v":1},{"id":"b"}])"},
        {R"([{"id":"a","v":1},{"id":"b"}])", ""},                                                   // unchanged
        {R"([{"id":"a","v":2},{"id":"b"}])", R"({"changed":[{"id":"a","v":2}],"removed":[]})"},        // one member
        {R"([{"id":"a","v":2},{"id":"b"},{"id":"c"}])", R"({"changed":[{"id":"c"}],"removed":[]})"},   // appended
        {R"([{"id":"z"},{"id":"a","v":2},{"id":"b"},{"id":"c"}])",
         R"({"changed":[{"id":"z"}],"removed":[],"order":["z","a","b","c"]})"},                       // at the front
        {R"([{"id":"a","v":2},{"id":"z"},{"id":"b"},{"id":"c"}])", R"({"changed":[],"removed":[],"order":["a","z","b","c"]})"},
        {R"([{"id":"a","v":2},{"id":"b"},{"id":"c"}])", R"({"changed":[],"removed":["z"]})"}});     // removed from the middle
  // Items without the key share the empty key: each is compared with what was stored under it.
  play({{R"([1,2])", "[1,2]"}, {R"([3,4])", R"({"changed":[3,4],"removed":[]})"}});
}

class ListStreamTest : public testing::RpcSurfaceTest {};

TEST_F(ListStreamTest, ChangeSetsOnlyForTheBooleanTrue) {
  std::vector<proto::Chat> chats(1);
  chats[0].id = "a";
  chats[0].device_id = "d1";
  auto [tx, rx] = rt::watch(chats);
  auto whole = std::move(list_stream(rx, false).as_stream());
  auto changes = std::move(list_stream(rx, true).as_stream());
  EXPECT_TRUE(run(whole->next())->is_array());
  EXPECT_TRUE(run(changes->next())->is_array());
  tx.send(chats);  // same list again: the change-set stream waits, the whole-list stream sends
  EXPECT_TRUE(run(whole->next())->is_array());
  auto pending = rt::spawn(handle(), changes->next());
  chats[0].title = "T";
  tx.send(chats);
  auto item = run(pending.join()).value();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->at("changed").as_array().size(), 1u);
  EXPECT_EQ(item->at("removed"), json::Array());
}

}  // namespace
}  // namespace quarn::engine::rpc
