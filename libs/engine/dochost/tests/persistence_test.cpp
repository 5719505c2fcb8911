// Chat persistence on the manual clock: debounced delta saves, urgent saves,
// compaction after quiet seconds, failures and retries, against a real store.
#include "engine/dochost/chat_persistence.h"

#include "host_test_support.h"

namespace quarn::engine::dochost {
namespace {

using namespace std::chrono_literals;
using testing::entry;
using testing::eventually;

class Persistence : public testing::HostTest {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock}};
  std::shared_ptr<doc::SessionDoc> doc = std::make_shared<doc::SessionDoc>(doc::SessionDoc::init("c1").value());
  int written = 0;

  std::shared_ptr<ChatPersistence> make(bool worker) {
    auto p = ChatPersistence::create(doc, store, "c1", 0, worker ? std::optional(runtime.handle()) : std::nullopt);
    // The first save is the base (a whole snapshot).
    EXPECT_TRUE(doc->push_message(entry("base")).has_value());
    p->note_change(true);
    EXPECT_TRUE(eventually([&] { return p->saved_seq() == 1; }));
    EXPECT_EQ(stored_deltas(), 0u);
    return p;
  }
  void change(ChatPersistence& p, bool urgent = false) {
    ASSERT_TRUE(doc->push_message(entry("e" + std::to_string(written++))).has_value());
    p.note_change(urgent);
  }
  // Waits until the worker's next timer is due `d` from now.
  bool timer_in(rt::Clock::Duration d) {
    return eventually([&] {
      auto next = clock->next_deadline();
      return next && *next == clock->now() + d && clock->armed() == 1;
    });
  }
  std::uint64_t stored_deltas() { return store->snapshot_delta_stats("c1").value().first; }
  // The stored chat as a reader would load it.
  std::vector<std::string> stored_ids() {
    auto loaded = store->load_snapshot_with_cursor("c1");
    if (!loaded || !*loaded) {
      ADD_FAILURE() << "nothing stored";
      return {};
    }
    auto d = doc::SessionDoc::from_doc(crdt::Document::create());
    EXPECT_TRUE(d.import((*loaded)->bytes).has_value());
    return testing::entry_ids(d);
  }
};

TEST_F(Persistence, ChangesWithinASecondGiveOneDeltaSaveAndUrgentNotesSaveAtOnce) {
  auto p = make(true);
  ASSERT_TRUE(p->has_worker());
  change(*p);
  ASSERT_TRUE(timer_in(1s));
  change(*p);
  change(*p);
  clock->advance(999ms);
  EXPECT_EQ(stored_deltas(), 0u);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return p->saved_seq() == 4; }));
  EXPECT_EQ(stored_deltas(), 1u);
  EXPECT_EQ(stored_ids().size(), 4u);

  // Urgent: saved without the clock moving.
  change(*p, true);
  ASSERT_TRUE(eventually([&] { return p->saved_seq() == 5; }));
  EXPECT_EQ(stored_deltas(), 2u);
  EXPECT_TRUE(p->cursor_is_verified());
}

TEST_F(Persistence, CompactionFollowsTwoQuietSecondsAfterThe512thDelta) {
  auto p = make(true);
  for (int i = 0; i < 511; ++i) {
    ASSERT_TRUE(doc->push_message(entry("d" + std::to_string(i))).has_value());
    p->note_change(false);  // the worker waits for its deadline, which never comes here
    ASSERT_EQ(p->persist(false, true), ChatPersistence::SaveOutcome::Saved);
  }
  EXPECT_FALSE(p->compaction_wanted());
  change(*p, true);  // the 512th delta, saved by the worker
  ASSERT_TRUE(eventually([&] { return p->compaction_wanted(); }));
  EXPECT_EQ(stored_deltas(), 512u);

  // A message within the quiet time postpones the compaction.
  ASSERT_TRUE(timer_in(2s));
  clock->advance(1500ms);
  change(*p);
  ASSERT_TRUE(timer_in(1s));
  clock->advance(1s);  // the ordinary save of that change
  ASSERT_TRUE(eventually([&] { return p->saved_seq() == p->change_seq(); }));
  EXPECT_EQ(stored_deltas(), 513u);
  ASSERT_TRUE(timer_in(2s));
  clock->advance(1999ms);
  EXPECT_EQ(stored_deltas(), 513u);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return !p->compaction_wanted() && stored_deltas() == 0; }));
  EXPECT_EQ(p->delta_count(), 0u);
  EXPECT_EQ(stored_ids().size(), 514u);
}

TEST_F(Persistence, AFailedSaveIsLoggedAndALaterSaveWritesTheChange) {
  auto p = make(true);
  quarn::testing::CapturedLog log("quarn_engine::chat_persistence");
  {
    testing::FailingWrites fail(db_path, "snapshot_deltas");
    change(*p, true);
    ASSERT_TRUE(eventually([&] { return !log.with("chat snapshot delta failed; retrying").empty(); }));
    EXPECT_NE(p->saved_seq(), p->change_seq());
    ASSERT_TRUE(timer_in(1s));  // the worker woke itself to retry
  }
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return p->saved_seq() == p->change_seq(); }));
  EXPECT_EQ(stored_ids().size(), 2u);
}

TEST_F(Persistence, WithoutAWorkerNotesSaveOnTheCallersThreadAndLimitsAreTheSmallOnes) {
  auto p = make(false);
  EXPECT_FALSE(p->has_worker());
  change(*p);
  EXPECT_EQ(p->saved_seq(), 2u);
  EXPECT_EQ(stored_deltas(), 1u);
  // Nothing changed and no deltas pending: a full save writes nothing.
  EXPECT_EQ(p->persist(false, true), ChatPersistence::SaveOutcome::Skipped);
  EXPECT_EQ(p->persist(true, true), ChatPersistence::SaveOutcome::Saved);  // folds the delta
  EXPECT_EQ(p->persist(true, true), ChatPersistence::SaveOutcome::Skipped);
  EXPECT_EQ(stored_deltas(), 0u);

  // Byte limits.
  EXPECT_EQ(delta_byte_limit(8u << 20), 2u << 20);
  EXPECT_EQ(delta_byte_limit(4u << 20), 1u << 20);
  EXPECT_EQ(delta_byte_limit(0), 1u << 20);
}

TEST_F(Persistence, ALoadedBaseAheadOfTheDocumentIsNotAdopted) {
  auto p = make(false);
  change(*p);
  // A load of the stored chat registers its base for the next writer.
  ASSERT_TRUE(store->load_snapshot_with_cursor("c1").has_value());
  auto behind = std::make_shared<doc::SessionDoc>(doc::SessionDoc::init("c1").value());
  auto q = ChatPersistence::create(behind, store, "c1", 0, std::nullopt);
  ASSERT_TRUE(behind->push_message(entry("x")).has_value());
  q->note_change(false);
  // No usable base: the save is full and replaces the stored deltas.
  EXPECT_EQ(stored_deltas(), 0u);
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace quarn::engine::dochost
