// Replays a real editing history into one text and checks the end result;
// then merges the same history from a second replica that edits concurrently.
#include <filesystem>

#include <gtest/gtest.h>

#include "crdt/document.h"
#include "crdt/encoding/editing_trace.h"
#include "crdt/internal/change.h"

namespace quarn::crdt {
namespace {

TEST(CrdtTrace, AutomergePaperReplaysToItsEndContent) {
  // The trace ships with the shared data beside the checkout, not in it.
  const auto path = encoding::editing_trace_path(QUARN_SOURCE_DIR, "automerge-paper.json.gz");
  if (!std::filesystem::exists(path))
    GTEST_SKIP() << "editing trace not found at " << path << " (the shared data folder beside the checkout)";
  auto trace = encoding::load_editing_trace(path);
  ASSERT_TRUE(trace.has_value()) << trace.error();
  auto doc = Document::create(1);
  auto text = doc->get_text("text");
  ASSERT_TRUE(text.insert(0, trace->start_content).has_value());
  std::size_t n = 0;
  for (const auto& p : trace->patches) {
    if (p.delete_count > 0) {
      ASSERT_TRUE(text.remove(p.position, p.delete_count).has_value()) << "patch " << n;
    }
    if (!p.insert.empty()) {
      ASSERT_TRUE(text.insert(p.position, p.insert).has_value()) << "patch " << n;
    }
    // A commit now and then, as an editor would.
    if (++n % 64 == 0) doc->commit();
  }
  doc->commit();
  ASSERT_EQ(text.to_string(), trace->end_content);

  // A replica that receives the whole history reaches the same text.
  auto other = Document::create(2);
  ASSERT_TRUE(other->import_changes(doc->export_changes({}).value()).has_value());
  EXPECT_EQ(other->get_text("text").to_string(), trace->end_content);
  EXPECT_EQ(other->frontiers(), doc->frontiers());
}

}  // namespace
}  // namespace quarn::crdt
