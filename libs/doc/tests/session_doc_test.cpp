#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "crdt/value_json.h"
#include "doc/internal/session_state.h"
#include "doc/session_doc.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

using testing::make_entry;

TEST(SessionDocLayout, InitWritesChatIdAndSchemaVersionOnly) {
  auto doc = SessionDoc::init("abc");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->chat_id(), "abc");
  auto meta = crdt::value_to_json(doc->meta_map().get_deep_value());
  EXPECT_EQ(meta, (json::Value{{"chatId", "abc"}, {"schemaVersion", 1}}));
  EXPECT_EQ(doc->root_list(kMessagesRoot).len(), 0u);
  EXPECT_EQ(doc->root_list(kCommandsRoot).len(), 0u);
  EXPECT_EQ(doc->queue_list().len(), 0u);
  EXPECT_FALSE(doc->doc()->has_uncommitted_ops());
}

TEST(SessionDocLayout, FromEmptyDocumentWorks) {
  auto doc = SessionDoc::from_doc(crdt::Document::create());
  EXPECT_FALSE(doc.chat_id());
  EXPECT_TRUE(doc.read_entries_shared().empty());
  EXPECT_TRUE(doc.read_commands().empty());
  EXPECT_TRUE(doc.read_queue().empty());
  ASSERT_TRUE(doc.push_message(make_entry("m1")));
  EXPECT_EQ(doc.read_entries_shared().size(), 1u);
}

TEST(SessionDocLayout, ForeignSchemaAndNonTextChatIdAccepted) {
  auto raw = crdt::Document::create();
  ASSERT_TRUE(raw->get_map("meta").insert("schemaVersion", crdt::Value(std::int64_t{7})));
  ASSERT_TRUE(raw->get_map("meta").insert("chatId", crdt::Value(std::int64_t{5})));
  raw->commit();
  auto doc = SessionDoc::from_doc(raw);
  EXPECT_FALSE(doc.chat_id());
  EXPECT_EQ(*doc.meta_map().get("schemaVersion")->as_i64(), 7);
}

TEST(SessionDocErrors, DisplayTexts) {
  EXPECT_EQ(DocError::schema("command c9 not found").message(), "schema: command c9 not found");
  EXPECT_EQ(DocError::json("missing field `x`").message(), "json: missing field `x`");
  EXPECT_EQ(DocError::document("crdt: out of bounds").message(), "crdt: out of bounds");
}

TEST(SessionDocTracking, ChangeInsideOneElementMarksOnlyThatElement) {
  auto doc = SessionDoc::init("c").value();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(doc.push_message(make_entry("m" + std::to_string(i), {MessagePart::text("p", "x")})));
  auto& st = doc.state();
  (void)st.entry_changes->take();
  (void)st.command_changes->take();

  auto list = doc.root_list(kMessagesRoot);
  auto entry5 = internal::map_at(*doc.doc(), list, 5).value();
  auto parts = internal::list_under(*doc.doc(), entry5, "parts").value();
  auto part = internal::map_at(*doc.doc(), parts, 0).value();
  auto text = doc.doc()->get_text(*part.get("text")->as_container());
  ASSERT_TRUE(text.insert(text.len(), "y"));
  doc.commit();

  auto entries = st.entry_changes->take();
  EXPECT_EQ(entries.changed.size(), 1u);
  EXPECT_TRUE(entries.changed.contains(entry5.id()));
  EXPECT_EQ(entries.seen_version, doc.doc()->frontiers());
  auto commands = st.command_changes->take();
  EXPECT_TRUE(commands.changed.empty());
  EXPECT_EQ(commands.seen_version, doc.doc()->frontiers());

  // Appending a whole element records nothing.
  ASSERT_TRUE(doc.push_message(make_entry("m7")));
  EXPECT_TRUE(st.entry_changes->take().changed.empty());
}

TEST(SessionDocCache, RepeatedReadsReparseNothingAndAppendsReparseOneEntry) {
  auto doc = SessionDoc::init("c").value();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(doc.push_message(make_entry("m" + std::to_string(i), {MessagePart::text("p" + std::to_string(i), "hi")})));
  auto first = doc.read_entries_shared();
  ASSERT_EQ(first.size(), 5u);
  const auto misses = doc.entry_cache_stats().misses;
  EXPECT_EQ(misses, 5u);

  auto second = doc.read_entries_shared();
  EXPECT_EQ(doc.entry_cache_stats().misses, misses);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].get(), second[i].get());

  // Append text to a part of the newest entry: only that entry is parsed again.
  auto list = doc.root_list(kMessagesRoot);
  auto newest = internal::map_at(*doc.doc(), list, 4).value();
  auto part = internal::map_at(*doc.doc(), internal::list_under(*doc.doc(), newest, "parts").value(), 0).value();
  auto text = doc.doc()->get_text(*part.get("text")->as_container());
  ASSERT_TRUE(text.insert(text.len(), " there"));
  doc.commit();
  auto third = doc.read_entries_shared();
  EXPECT_EQ(doc.entry_cache_stats().misses, misses + 1);
  EXPECT_EQ(third[0].get(), first[0].get());
  EXPECT_EQ(std::get<TextPart>(third[4]->parts[0].body).text, "hi there");
  EXPECT_GT(doc.entry_cache_stats().published_weight, 0u);

  // Forgetting makes the next read parse everything; published weight is 0 until then.
  doc.forget_cached_entries();
  EXPECT_EQ(doc.entry_cache_stats().published_weight, 0u);
  doc.read_entries_shared();
  EXPECT_EQ(doc.entry_cache_stats().misses, misses + 1 + 5);
}

TEST(SessionDocCache, DisabledCacheParsesEveryRead) {
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.push_message(make_entry("m0")));
  doc.set_entry_cache_enabled(false);
  doc.read_entries_shared();
  doc.read_entries_shared();
  EXPECT_EQ(doc.entry_cache_stats().misses, 2u);
}

TEST(SessionDocCache, UncommittedWritesFallBackToUncachedRead) {
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.push_message(make_entry("m0")));
  // An uncommitted write: the document cannot be trusted, every attempt fails.
  auto list = doc.root_list(kMessagesRoot);
  auto map = list.insert_map(list.len()).value();
  ASSERT_TRUE(write_entry_fields(map, make_entry("m1")));
  auto entries = doc.read_entries_shared();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]->id, "m1");
  EXPECT_EQ(doc.entry_cache_stats().items, 0u);
  EXPECT_TRUE(doc.state().entry_changes->take().reset);
}

TEST(SessionDocCache, NonMapContainersAreRememberedAndPlainValuesWarnEveryRead) {
  testing::CapturedLog log;
  auto doc = SessionDoc::init("chat-x").value();
  auto list = doc.root_list(kMessagesRoot);
  ASSERT_TRUE(list.insert_text(0));
  ASSERT_TRUE(list.push(crdt::Value("plain")));
  doc.commit();
  EXPECT_TRUE(doc.read_entries_shared().empty());
  EXPECT_TRUE(doc.read_entries_shared().empty());
  EXPECT_EQ(doc.entry_cache_stats().misses, 1u);
  auto warnings = log.with("skipping unsalvageable transcript entry");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("chat=chat-x"), std::string::npos);
}

TEST(SessionDocScope, ReentrantForOwnerAndExclusiveForOthers) {
  auto doc = SessionDoc::init("c").value();
  // A subscriber reading commands inside a commit does not block.
  std::atomic<int> reads{0};
  auto sub = doc.doc()->subscribe([&](const crdt::EventBatch&) {
    (void)doc.read_commands();
    ++reads;
  });
  ASSERT_TRUE(doc.push_message(make_entry("m0")));
  EXPECT_GE(reads.load(), 1);

  // Another thread's commit waits while this thread holds the scope.
  std::promise<void> committed;
  std::thread other;
  {
    auto guard = doc.enter_change_scope();
    auto nested = doc.enter_change_scope();
    other = std::thread([&] {
      doc.commit();
      committed.set_value();
    });
    auto f = committed.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    {
      auto moved = std::move(nested);
    }
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  }
  other.join();
}

TEST(SessionDocScope, ReaderInsideACommitDoesNotWaitForABusyCache) {
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.push_message(make_entry("m0")));
  std::atomic<std::size_t> seen{0};
  auto sub = doc.doc()->subscribe([&](const crdt::EventBatch&) {
    seen = doc.read_entries_shared().size() + doc.read_commands().size();
  });
  // Another reader holds the caches (and would next wait for the scope).
  std::unique_lock entry_lock(doc.state().entry_cache_mutex);
  std::unique_lock command_lock(doc.state().command_cache_mutex);
  auto done = std::async(std::launch::async, [&] { return doc.push_message(make_entry("m1")).has_value(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(seen.load(), 2u);
}

TEST(SessionDocCache, ConcurrentWriterAndReadersStayConsistent) {
  auto doc = SessionDoc::init("c").value();
  constexpr int kEntries = 150;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < kEntries; ++i) {
      ASSERT_TRUE(doc.push_message(make_entry("m" + std::to_string(i), {MessagePart::text("p", "x")})));
      if (i % 3 == 0) {
        ASSERT_TRUE(doc.set_message_status("m" + std::to_string(i / 2), MessageStatus::Complete));
      }
    }
    stop = true;
  });
  auto reader = [&] {
    while (!stop) {
      auto entries = doc.read_entries_shared();
      // Only the newest entry may be caught half-written by the writer.
      for (std::size_t i = 0; i + 1 < entries.size(); ++i) ASSERT_EQ(entries[i]->id, "m" + std::to_string(i));
    }
  };
  std::thread r1(reader), r2(reader);
  writer.join();
  r1.join();
  r2.join();
  auto fresh = SessionDoc::from_doc(doc.doc());
  fresh.set_entry_cache_enabled(false);
  EXPECT_EQ(doc.read_entries().value(), fresh.read_entries().value());
  EXPECT_EQ(doc.read_entries().value().size(), static_cast<std::size_t>(kEntries));
}

TEST(SessionDocSync, SnapshotImportWithOriginAndMergeBothWays) {
  auto a = SessionDoc::init("c").value();
  auto b = SessionDoc::from_doc(crdt::Document::create());
  auto snap = a.export_snapshot().value();

  std::string origin_seen;
  auto sub = b.doc()->subscribe([&](const crdt::EventBatch& batch) { origin_seen = batch.origin; });
  const std::string origin(40, 'o');
  ASSERT_TRUE(b.import_with(snap, origin));
  EXPECT_EQ(origin_seen, origin);
  EXPECT_EQ(b.chat_id(), "c");

  ASSERT_TRUE(a.push_message(make_entry("from-a", {MessagePart::text("pa", "A")})));
  ASSERT_TRUE(b.push_message(make_entry("from-b", {MessagePart::text("pb", "B")})));
  ASSERT_TRUE(b.read_entries_shared().size() == 1);  // warm b's cache
  ASSERT_TRUE(a.import(b.export_snapshot().value()));
  ASSERT_TRUE(b.import(a.export_snapshot().value()));

  auto ea = a.read_entries().value();
  auto eb = b.read_entries().value();
  ASSERT_EQ(ea.size(), 2u);
  EXPECT_EQ(ea, eb);
  EXPECT_EQ(a.doc()->frontiers(), b.doc()->frontiers());
}

TEST(SessionDocWeights, JsonWeight) {
  EXPECT_EQ(json_weight(json::Value(nullptr)), 16u);
  EXPECT_EQ(json_weight(json::Value("abc")), 27u);
  EXPECT_EQ(json_weight(json::Value(json::Array{1, true})), 24u + 16 + 16);
  EXPECT_EQ(json_weight(json::Value{{"ab", 1}}), 48u + 24 + 2 + 16);
}

}  // namespace
}  // namespace quarn::doc
