// Randomized convergence: several peers edit every kind of container, nested,
// and exchange their changes in random order with duplicates, now and then
// restarting from a snapshot of either kind; every replica must end with the
// same value and version. One replica also rebuilds its
// containers from the change events alone, which checks event positions and
// paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <unordered_map>

#include "crdt/document.h"
#include "crdt/internal/change.h"
#include "crdt/internal/seq.h"
#include "crdt/internal/utf8.h"

namespace quarn::crdt {
namespace {

using internal::Change;

// Rebuilds every container's shallow value from the event batches.
class Mirror {
 public:
  explicit Mirror(Document& doc) : doc_(doc) {}

  void apply(const EventBatch& batch) {
    for (const ContainerDiff& d : batch.diffs) {
      check_path(d);
      auto& m = state_[d.target];
      for (const MapEdit& e : d.map_edits) {
        if (e.value) {
          m.map[e.key] = *e.value;
        } else {
          m.map.erase(e.key);
        }
      }
      for (const ListEdit& e : d.list_edits) {
        ASSERT_LE(e.index + e.deleted, m.list.size());
        m.list.erase(m.list.begin() + static_cast<std::ptrdiff_t>(e.index),
                     m.list.begin() + static_cast<std::ptrdiff_t>(e.index + e.deleted));
        m.list.insert(m.list.begin() + static_cast<std::ptrdiff_t>(e.index), e.inserted.begin(), e.inserted.end());
      }
      for (const TextEdit& e : d.text_edits) {
        ASSERT_LE(e.index + e.deleted, m.text.size());
        m.text.erase(e.index, e.deleted);
        m.text.insert(e.index, internal::utf8_decode(e.inserted));
      }
    }
  }

  // The mirrored shallow value of a container.
  Value value(const ContainerId& id) {
    auto& m = state_[id];
    switch (id.type()) {
      case ContainerType::Map: {
        Value::Map out(m.map.begin(), m.map.end());
        return Value(std::move(out));
      }
      case ContainerType::Text: return Value(internal::utf8_encode(m.text));
      default: return Value(m.list);
    }
  }

 private:
  // Every step of a path names the container found at that place now.
  void check_path(const ContainerDiff& d) {
    ASSERT_FALSE(d.path.empty());
    ASSERT_TRUE(d.path.front().container.is_root());
    ASSERT_EQ(d.path.back().container, d.target);
    for (std::size_t i = 1; i < d.path.size(); ++i) {
      const ContainerId& parent = d.path[i - 1].container;
      std::optional<Value> here;
      if (auto* key = std::get_if<std::string>(&d.path[i].index)) {
        here = doc_.get_map(parent).get(*key);
      } else if (parent.type() == ContainerType::List) {
        here = doc_.get_list(parent).get(std::get<std::size_t>(d.path[i].index));
      } else {
        here = doc_.get_movable_list(parent).get(std::get<std::size_t>(d.path[i].index));
      }
      ASSERT_TRUE(here && here->as_container() && *here->as_container() == d.path[i].container)
          << "path step " << i << " of " << d.target.to_string() << " parent " << parent.to_string() << " = "
          << (parent.type() == ContainerType::Map ? doc_.get_map(parent).get_value().debug_string()
              : parent.type() == ContainerType::List ? doc_.get_list(parent).get_value().debug_string()
                                                      : doc_.get_movable_list(parent).get_value().debug_string())
          << " step " << d.path[i].container.to_string() << " idx "
          << (std::get_if<std::size_t>(&d.path[i].index) ? std::to_string(std::get<std::size_t>(d.path[i].index)) : std::get<std::string>(d.path[i].index));
    }
  }

  struct State {
    std::map<std::string, Value> map;
    Value::List list;
    std::u32string text;
  };
  Document& doc_;
  std::unordered_map<ContainerId, State> state_;
};

class Fuzzer {
 public:
  explicit Fuzzer(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  Value plain_value() {
    switch (pick(6)) {
      case 0: return Value();
      case 1: return Value(chance(50));
      case 2: return Value(static_cast<std::int64_t>(pick(1000)) - 500);
      case 3: return Value(static_cast<double>(pick(100)) / 4);
      case 4: return Value(std::string(1 + pick(3), static_cast<char>('a' + pick(26))));
      default: return Value(Value::List{Value(1), Value("x")});
    }
  }

  std::string text_piece() {
    static const char* kPieces[] = {"a", "bc", "xyz", "é", "日本", "🙂", "q", "  "};
    return kPieces[pick(8)];
  }

  ContainerType any_type() { return static_cast<ContainerType>(pick(4)); }

  // All attached containers of a document.
  std::vector<ContainerId> containers(Document& doc) {
    std::vector<ContainerId> out = {ContainerId::root("m", ContainerType::Map), ContainerId::root("l", ContainerType::List),
                                    ContainerId::root("ml", ContainerType::MovableList),
                                    ContainerId::root("t", ContainerType::Text)};
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].type() == ContainerType::Text) continue;
      Value v = out[i].type() == ContainerType::Map ? doc.get_map(out[i]).get_value()
                                                    : doc.get_list(out[i]).get_value();
      if (out[i].type() == ContainerType::MovableList) v = doc.get_movable_list(out[i]).get_value();
      if (auto* m = v.as_map())
        for (auto& [k, e] : *m)
          if (e.as_container()) out.push_back(*e.as_container());
      if (auto* l = v.as_list())
        for (auto& e : *l)
          if (e.as_container()) out.push_back(*e.as_container());
    }
    return out;
  }

  void random_op(Document& doc) {
    auto all = containers(doc);
    const ContainerId id = all[pick(all.size())];
    // Keep nesting shallow enough that the tree stays small.
    const bool may_nest = all.size() < 24;
    switch (id.type()) {
      case ContainerType::Map: {
        auto m = doc.get_map(id);
        const std::string key(1, static_cast<char>('a' + pick(5)));
        const auto r = pick(10);
        if (r < 5) {
          ASSERT_TRUE(m.insert(key, plain_value()).has_value());
        } else if (r < 8 && may_nest) {
          ASSERT_TRUE(m.insert_container(key, any_type()).has_value());
        } else {
          ASSERT_TRUE(m.remove(key).has_value());
        }
        break;
      }
      case ContainerType::List: {
        auto l = doc.get_list(id);
        const auto n = l.len();
        const auto r = pick(10);
        if (r < 5 || n == 0) {
          ASSERT_TRUE(l.insert(pick(n + 1), plain_value()).has_value());
        } else if (r < 7 && may_nest) {
          ASSERT_TRUE(l.insert_container(pick(n + 1), any_type()).has_value());
        } else {
          const auto at = pick(n);
          ASSERT_TRUE(l.remove(at, 1 + pick(std::min<std::uint64_t>(3, n - at))).has_value());
        }
        break;
      }
      case ContainerType::MovableList: {
        auto l = doc.get_movable_list(id);
        const auto n = l.len();
        const auto r = pick(12);
        if (r < 4 || n == 0) {
          ASSERT_TRUE(l.insert(pick(n + 1), plain_value()).has_value());
        } else if (r < 5 && may_nest) {
          ASSERT_TRUE(l.insert_container(pick(n + 1), any_type()).has_value());
        } else if (r < 8) {
          ASSERT_TRUE(l.move(pick(n), pick(n)).has_value());
        } else if (r < 10) {
          ASSERT_TRUE(l.set(pick(n), plain_value()).has_value());
        } else {
          const auto at = pick(n);
          ASSERT_TRUE(l.remove(at, 1 + pick(std::min<std::uint64_t>(2, n - at))).has_value());
        }
        break;
      }
      case ContainerType::Text: {
        auto t = doc.get_text(id);
        const auto n = t.len();
        if (n == 0 || chance(65)) {
          // Sometimes type a run of pieces, as a person would.
          auto at = pick(n + 1);
          for (int k = 0, runs = 1 + static_cast<int>(pick(3)); k < runs; ++k) {
            const std::string piece = text_piece();
            ASSERT_TRUE(t.insert(at, piece).has_value());
            std::size_t scalars = 0;
            internal::utf8_valid(piece, &scalars);
            at += scalars;
          }
        } else {
          const auto at = pick(n);
          ASSERT_TRUE(t.remove(at, 1 + pick(std::min<std::uint64_t>(4, n - at))).has_value());
        }
        break;
      }
    }
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// The optimised build runs every seed; the sanitizer build (about twenty
// times slower) runs a slice of them, enough to exercise every code path
// under its checks.
#ifdef QUARN_SANITIZE
constexpr std::uint64_t kRandomSeeds = 200;
constexpr std::uint64_t kLongSessionSeeds = 6;
#else
constexpr std::uint64_t kRandomSeeds = 2000;
constexpr std::uint64_t kLongSessionSeeds = 40;
#endif

void run_seed(std::uint64_t seed, int min_rounds = 10, int extra_rounds = 30) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Fuzzer f(seed);
  const int peers = 3 + static_cast<int>(f.pick(2));
  std::vector<std::shared_ptr<Document>> docs;
  for (int i = 0; i < peers; ++i) {
    // Mix small and full-width peer ids: ties between peers order by id.
    const PeerId id = f.chance(50) ? static_cast<PeerId>(i + 1) : (f.rng()() | 1);
    docs.push_back(Document::create(id));
  }
  auto mirror = std::make_unique<Mirror>(*docs[0]);
  auto sub = docs[0]->subscribe([m = mirror.get()](const EventBatch& b) { m->apply(b); });

  std::vector<Change> pool;  // every change made so far
  const int rounds = min_rounds + static_cast<int>(f.pick(static_cast<std::uint64_t>(extra_rounds)));
  for (int round = 0; round < rounds; ++round) {
    auto& doc = *docs[f.pick(docs.size())];
    const auto before = doc.version_vector();
    for (int k = 0, ops = 1 + static_cast<int>(f.pick(4)); k < ops; ++k) {
      f.random_op(doc);
      if (::testing::Test::HasFatalFailure()) return;
    }
    doc.commit();
    auto made = doc.export_changes(before);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    for (auto& c : *made) pool.push_back(c);

    // Deliver a random handful of changes (any order, duplicates welcome).
    if (f.chance(60)) {
      auto& to = *docs[f.pick(docs.size())];
      std::vector<Change> batch;
      for (int k = 0, n = static_cast<int>(f.pick(6)); k < n && !pool.empty(); ++k) batch.push_back(pool[f.pick(pool.size())]);
      auto st = to.import_changes(std::move(batch));
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
    if (f.chance(15)) {
      auto& from = *docs[f.pick(docs.size())];
      auto& to = *docs[f.pick(docs.size())];
      auto changes = from.export_changes(to.version_vector());
      ASSERT_TRUE(changes.has_value()) << changes.error().message();
      ASSERT_TRUE(to.import_changes(std::move(*changes)).has_value());
    }
    // A replica restarts from its own snapshot of either kind and goes on
    // with the same peer id; replica 0's mirror starts over from the load's
    // events.
    if (f.chance(8)) {
      const std::size_t i = f.pick(docs.size());
      const auto kind = f.chance(50) ? SnapshotKind::State : SnapshotKind::History;
      auto snap = docs[i]->export_snapshot(kind);
      ASSERT_TRUE(snap.has_value()) << snap.error().message();
      auto reloaded = Document::create(docs[i]->peer_id());
      if (i == 0) {
        mirror = std::make_unique<Mirror>(*reloaded);
        sub = reloaded->subscribe([m = mirror.get()](const EventBatch& b) { m->apply(b); });
      }
      auto st = reloaded->import(*snap);
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(reloaded->get_deep_value(), docs[i]->get_deep_value());
      EXPECT_EQ(reloaded->version_vector(), docs[i]->version_vector());
      docs[i] = reloaded;
    }
  }

  // Everyone gets everything, shuffled, once more with duplicates.
  for (auto& d : docs) {
    auto all = pool;
    std::shuffle(all.begin(), all.end(), f.rng());
    if (!all.empty()) all.push_back(all[f.pick(all.size())]);
    auto st = d->import_changes(std::move(all));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_FALSE(st->has_pending());
  }
  const Value expected = docs[0]->get_deep_value();
  for (std::size_t i = 1; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i]->get_deep_value(), expected)
        << "peer " << i << ": " << docs[i]->get_deep_value().debug_string() << "\nvs " << expected.debug_string();
    EXPECT_EQ(docs[i]->frontiers(), docs[0]->frontiers());
    EXPECT_EQ(docs[i]->version_vector(), docs[0]->version_vector());
  }
  // The events of replica 0 rebuild each of its containers.
  for (const ContainerId& id : f.containers(*docs[0])) {
    Value actual = id.type() == ContainerType::Map ? docs[0]->get_map(id).get_value()
                   : id.type() == ContainerType::Text ? docs[0]->get_text(id).get_value()
                                                      : docs[0]->get_list(id).get_value();
    if (id.type() == ContainerType::MovableList) actual = docs[0]->get_movable_list(id).get_value();
    EXPECT_EQ(mirror->value(id), actual) << id.to_string() << ": events give " << mirror->value(id).debug_string()
                                        << ", state is " << actual.debug_string();
  }
}

TEST(CrdtConvergence, RandomPeersConverge) {
  std::uint64_t seeds = kRandomSeeds;
  if (const char* env = std::getenv("QUARN_CRDT_SEEDS")) seeds = std::strtoull(env, nullptr, 10);
  std::uint64_t first = 1;
  if (const char* env = std::getenv("QUARN_CRDT_FIRST_SEED")) first = std::strtoull(env, nullptr, 10);
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    run_seed(seed);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "failing seed " << seed << " (rerun with QUARN_CRDT_FIRST_SEED=" << seed
                    << " QUARN_CRDT_SEEDS=1)";
      return;
    }
  }
}

// Long sessions with tiny chunks: positions and ids must survive chunk splits.
TEST(CrdtConvergence, LongSessionsWithSmallChunks) {
  const auto saved = internal::Seq::max_runs;
  internal::Seq::max_runs = 3;
  for (std::uint64_t seed = 1; seed <= kLongSessionSeeds && !::testing::Test::HasFailure(); ++seed) run_seed(seed * 7919, 300, 200);
  internal::Seq::max_runs = saved;
}

}  // namespace
}  // namespace quarn::crdt
