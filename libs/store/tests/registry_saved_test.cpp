// The registry document saved as a base plus row deltas in a real store and
// loaded back, across a reopen of the database.
#include <gtest/gtest.h>

#include "doc/registry/registry_doc.h"
#include "proto/entities.h"
#include "store/docs_store.h"
#include "test_support.h"

namespace quarn::store {
namespace {

using testing::bytes_of;
using testing::text_of;

proto::Chat chat(std::string id, std::string title) {
  proto::Chat c;
  c.id = std::move(id);
  c.device_id = "dev-a";
  c.title = std::move(title);
  return c;
}

TEST(RegistryInStore, BasePlusRowDeltasReloadAfterReopen) {
  testing::TempDir dir;
  constexpr std::string_view kDoc = "registry1";
  {
    auto store = DocsStore::open(dir.db());
    ASSERT_TRUE(store) << store.error().message();
    doc::registry::RegistryDoc reg("dev-a");
    ASSERT_TRUE(reg.upsert_chat(chat("c1", "first")));
    auto base = reg.to_bytes();
    ASSERT_TRUE(base);
    auto token = (*store)->save_snapshot_base(kDoc, bytes_of(*base));
    ASSERT_TRUE(token);
    reg.mark_saved();

    ASSERT_TRUE(reg.upsert_chat(chat("c2", "second")));
    ASSERT_TRUE(reg.rename_chat("c1", "renamed"));
    auto delta = reg.delta_bytes();
    ASSERT_TRUE(delta && *delta);
    auto appended = (*store)->append_row_delta(kDoc, *token, bytes_of(**delta));
    ASSERT_TRUE(appended && *appended);
    reg.mark_saved();
  }
  auto store = DocsStore::open(dir.db());
  ASSERT_TRUE(store);
  auto rows = (*store)->load_row_deltas(kDoc);
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((*rows)->clean.size(), 1u);
  std::vector<std::string> clean, stray;
  for (const auto& d : (*rows)->clean) clean.push_back(text_of(d));
  for (const auto& d : (*rows)->stray) stray.push_back(text_of(d));
  auto loaded = doc::registry::RegistryDoc::from_saved(text_of((*rows)->snapshot), clean, stray, "dev-a");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->complete);
  auto c1 = loaded->doc.chat("c1");
  ASSERT_TRUE(c1 && *c1);
  EXPECT_EQ((*c1)->title, "renamed");
  auto c2 = loaded->doc.chat("c2");
  ASSERT_TRUE(c2 && *c2);
  EXPECT_EQ((*c2)->title, "second");
}

}  // namespace
}  // namespace quarn::store
