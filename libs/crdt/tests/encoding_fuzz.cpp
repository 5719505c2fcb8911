// Seeded fuzzing of the decoders: valid blobs are mutated and truncated by a
// deterministic mutator and fed through every reader of untrusted bytes
// (run under ASan/UBSan in the sanitizer build). A second pass mutates
// decoded changes and re-encodes them, so semantically hostile but
// well-formed blobs reach the import path too. A failure prints the seed and
// the case number.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <random>
#include <vector>

#include "crdt/document.h"
#include "crdt/encoding/blob_meta.h"
#include "crdt/encoding/byte_io.h"
#include "crdt/encoding/change_codec.h"
#include "crdt/encoding/checksum.h"
#include "crdt/encoding/header.h"
#include "crdt/fuzz/decode_target.h"
#include "crdt/internal/change.h"

namespace quarn::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

using fuzz::reseal;

// Valid inputs of every shape: snapshots, updates, concurrent histories.
std::vector<Bytes> seed_corpus() {
  std::vector<Bytes> out;
  auto a = Document::create(1);
  auto b = Document::create(0x123456789ABCull);
  out.push_back(a->export_snapshot().value());  // empty document
  auto text = a->get_text("t");
  (void)text.insert(0, "hello wörld");
  (void)text.remove(3, 2);
  auto list = a->get_list("messages");
  auto m = list.insert_map(0).value();
  (void)m.insert("id", "m1");
  (void)m.insert("n", std::int64_t{-5});
  (void)m.insert("f", 1.5);
  (void)m.insert("plain", Value(Value::List{Value(true), Value(), Value("s")}));
  (void)m.insert_text("body").value().insert(0, "x");
  auto q = a->get_movable_list("queue");
  (void)q.push("a");
  (void)q.push("b");
  (void)q.push("c");
  a->commit("", "first");
  const VersionVector v1 = a->version_vector();
  (void)q.move(0, 2);
  (void)q.set(1, 7);
  (void)q.remove(0, 1);
  (void)a->get_map("meta").insert("k", "v");
  (void)a->get_map("meta").remove("k");
  (void)list.remove(0, 1);
  a->commit();
  (void)b->import(a->export_updates(VersionVector()).value());
  (void)b->get_text("t").insert(1, "BB");
  (void)b->get_list("messages").push(Value(Value::Map{{"z", Value(1)}}));
  b->commit();
  (void)a->get_text("t").insert(2, "AA");
  a->commit();
  out.push_back(a->export_snapshot().value());
  out.push_back(a->export_updates(v1).value());
  out.push_back(b->export_updates(VersionVector()).value());
  out.push_back(b->export_updates(a->version_vector()).value());
  (void)a->import(b->export_updates(a->version_vector()).value());
  out.push_back(a->export_snapshot().value());
  out.push_back(a->version_vector().encode());
  // Large enough that text and values are stored deflated.
  auto big = Document::create(3);
  std::string prose;
  for (int i = 0; prose.size() < 3000; ++i) prose += "line " + std::to_string(i * 7919 % 1000) + " of text; ";
  (void)big->get_text("t").insert(0, prose);
  for (int i = 0; i < 40; ++i) (void)big->get_list("messages").push("value number " + std::to_string(i));
  big->commit();
  out.push_back(big->export_snapshot().value());
  // Both snapshot kinds of each document, and a state snapshot whose history
  // is two blobs: one held back from the load, one of the edits after it.
  for (const auto& d : {a, b, big}) out.push_back(d->export_snapshot(SnapshotKind::History).value());
  auto loaded = Document::create(4);
  (void)loaded->import(a->export_snapshot().value());
  (void)loaded->get_text("t").insert(0, "L");
  (void)loaded->get_movable_list("queue").move(0, 1);
  loaded->commit();
  out.push_back(loaded->export_snapshot().value());
  return out;
}

Bytes mutate(const Bytes& in, std::mt19937_64& rng) {
  Bytes b = in;
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 8) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1: {
        static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x0f, 0x10, 0x40};
        if (!b.empty()) b[pick(b.size())] = kInteresting[rng() % sizeof kInteresting];
        break;
      }
      case 2:
        b.resize(pick(b.size() + 1));
        break;
      case 3: {
        const std::size_t at = pick(b.size() + 1);
        const std::size_t n = 1 + pick(8);
        for (std::size_t i = 0; i < n; ++i) b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      }
      case 4: {
        if (b.empty()) break;
        const std::size_t at = pick(b.size());
        const std::size_t n = 1 + pick(std::min<std::size_t>(16, b.size() - at));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5: {
        if (b.empty()) break;
        const std::size_t at = pick(b.size());
        const std::size_t n = 1 + pick(std::min<std::size_t>(32, b.size() - at));
        Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        const std::size_t to = pick(b.size() + 1);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), chunk.begin(), chunk.end());
        break;
      }
      case 6: {
        // A huge varint where a small count used to be.
        if (b.empty()) break;
        const std::size_t at = pick(b.size());
        encoding::ByteWriter w;
        w.uleb(rng() >> (rng() % 64));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), w.buffer().begin(), w.buffer().end());
        break;
      }
      case 7:
        if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
        break;
    }
  }
  // Mostly keep the checksum right, so the mutation reaches the decoder.
  if (rng() % 4 != 0) reseal(b);
  return b;
}

OpId random_id(std::mt19937_64& rng) {
  static constexpr PeerId kPeers[] = {1, 0x123456789ABCull, 99, 0};
  return OpId{kPeers[rng() % 4], static_cast<Counter>(rng() % 40)};
}

// Well-formed but hostile changes: anchors, dependencies and targets that
// point anywhere, containers of the wrong kind, duplicated and reordered
// changes.
std::vector<internal::Change> mutate_changes(std::vector<internal::Change> changes, std::mt19937_64& rng) {
  if (changes.empty()) return changes;
  static const ContainerId kContainers[] = {
      ContainerId::root("t", ContainerType::Text), ContainerId::root("messages", ContainerType::List),
      ContainerId::root("queue", ContainerType::MovableList), ContainerId::root("meta", ContainerType::Map),
      ContainerId::normal({1, 3}, ContainerType::Map), ContainerId::normal({5, 500}, ContainerType::Text)};
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    auto& c = changes[rng() % changes.size()];
    switch (rng() % 7) {
      case 0:
        if (!c.deps.empty()) c.deps[rng() % c.deps.size()] = random_id(rng);
        else c.deps.push_back(random_id(rng));
        break;
      case 1:
        c.lamport = static_cast<Lamport>(rng() % 50);
        break;
      case 2:
        std::swap(changes[rng() % changes.size()], changes[rng() % changes.size()]);
        break;
      case 3:
        changes.push_back(changes[rng() % changes.size()]);
        break;
      default: {
        if (c.ops.empty()) break;
        auto& op = c.ops[rng() % c.ops.size()];
        if (rng() % 3 == 0) op.container = kContainers[rng() % std::size(kContainers)];
        std::visit(
            [&](auto& o) {
              using T = std::decay_t<decltype(o)>;
              if constexpr (std::is_same_v<T, internal::ListInsert> || std::is_same_v<T, internal::TextInsert>) {
                if (rng() % 2) o.left = random_id(rng);
                if (rng() % 2) o.right = random_id(rng);
              } else if constexpr (std::is_same_v<T, internal::SeqDelete>) {
                const OpId id = random_id(rng);
                o.spans.push_back(IdSpan{id.peer, id.counter, id.counter + 1 + static_cast<Counter>(rng() % 1000)});
              } else if constexpr (std::is_same_v<T, internal::ListMove>) {
                o.elem = random_id(rng);
                if (rng() % 2) o.left = random_id(rng);
              } else if constexpr (std::is_same_v<T, internal::ListSet>) {
                o.elem = random_id(rng);
              } else if constexpr (std::is_same_v<T, internal::MapSet>) {
                o.key = rng() % 2 ? "" : o.key + "x";
              }
            },
            op.content);
        break;
      }
    }
  }
  return changes;
}

TEST(EncodingFuzz, MutatedAndTruncatedInputsNeverCrash) {
  const std::uint64_t seed = 0x5eed0001;
  std::mt19937_64 rng(seed);
  const auto corpus = seed_corpus();
  // QUARN_CRDT_CORPUS=<folder> writes the seed inputs there, as the starting
  // corpus of the libFuzzer target (see fuzz/CMakeLists.txt).
  if (const char* dir = std::getenv("QUARN_CRDT_CORPUS")) {
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      std::ofstream(std::string(dir) + "/seed-" + std::to_string(i), std::ios::binary)
          .write(reinterpret_cast<const char*>(corpus[i].data()), static_cast<std::streamsize>(corpus[i].size()));
    }
  }
  int cases = 0;
  // Every prefix of every seed: truncated input of every length.
  for (std::size_t s = 0; s < corpus.size(); ++s) {
    for (std::size_t n = 0; n < corpus[s].size(); ++n) {
      SCOPED_TRACE("seed input " + std::to_string(s) + " truncated to " + std::to_string(n));
      Bytes cut(corpus[s].begin(), corpus[s].begin() + static_cast<std::ptrdiff_t>(n));
      (void)fuzz::exercise_decoder(cut);
      reseal(cut);
      (void)fuzz::exercise_decoder(cut);
      cases += 2;
    }
  }
  int reached[4] = {};
  for (int i = 0; i < 10000; ++i) {
    SCOPED_TRACE("fuzz seed " + std::to_string(seed) + " case " + std::to_string(i));
    const Bytes b = mutate(corpus[rng() % corpus.size()], rng);
    ++reached[static_cast<int>(fuzz::exercise_decoder(b))];
    ++cases;
  }
  EXPECT_GE(cases, 10000);
  // The mutator must get past the envelope often and sometimes all the way
  // through import, or the run proves little.
  std::printf("fuzz: %d rejected, %d past the header, %d decoded, %d imported\n", reached[0], reached[1],
              reached[2], reached[3]);
  EXPECT_GE(reached[1] + reached[2] + reached[3], 3000);
  EXPECT_GE(reached[3], 50);
}

TEST(EncodingFuzz, HostileWellFormedChangesNeverCrash) {
  const std::uint64_t seed = 0x5eed0002;
  std::mt19937_64 rng(seed);
  const auto corpus = seed_corpus();
  std::vector<std::vector<internal::Change>> histories;
  for (const auto& b : corpus) {
    if (auto d = encoding::decode_blob(b)) histories.push_back(std::move(d->changes));
  }
  ASSERT_FALSE(histories.empty());
  int decoded = 0;
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE("fuzz seed " + std::to_string(seed) + " case " + std::to_string(i));
    auto changes = mutate_changes(histories[rng() % histories.size()], rng);
    const Bytes blob = encoding::encode_blob(encoding::BlobKind::kUpdates, changes, {}, {}).value();
    if (fuzz::exercise_decoder(blob) >= fuzz::Reached::kDecoded) ++decoded;
  }
  std::printf("fuzz: %d of 2000 hostile histories decoded\n", decoded);
  EXPECT_GE(decoded, 500);
}

// A blob that declares vast counts over almost no data allocates nothing of
// that size: declared counts are not trusted, and what the columns really
// expand to is charged to the reader's memory budget as it grows.
TEST(EncodingFuzz, DeclaredCountsBeyondTheInputAreRefused) {
  // Header, tables (one peer, one root text) and 25 columns; a column is
  // either empty or one run of `run` equal values.
  auto blob = [](std::uint64_t changes, std::uint64_t ops, std::uint64_t run) {
    encoding::ByteWriter w;
    encoding::begin_envelope(w, encoding::BlobKind::kUpdates);
    encoding::ByteWriter meta;
    meta.uleb(0);  // end version vector
    meta.uleb(0);  // start version vector
    meta.uleb(0);  // frontiers
    meta.uleb(changes);
    meta.uleb(ops);
    w.bytes(meta.buffer());
    encoding::ByteWriter tables;
    tables.uleb(1);
    tables.uleb(1);  // one peer
    tables.uleb(0);  // no strings
    tables.uleb(1);  // one container: the root text "t"
    tables.u8(static_cast<std::uint8_t>(ContainerType::Text));
    tables.str("t");
    w.bytes(tables.buffer());
    // Every change: peer 0, counter and lamport one up, one op, no deps;
    // every op: a delete of one span of length one.
    const std::int64_t col[25][2] = {
        {1, 0}, {1, 2}, {1, 2}, {1, 1}, {1, 0}, {1, 0}, {1, 0},  // change columns (deltas zigzagged)
        {0, 0}, {0, 0}, {0, 0},                                  // dependencies
        {1, 0}, {1, 3}, {1, 1},                                  // container, kind (delete), span count
        {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  // anchors, elements
        {1, 0}, {1, 0}, {1, 1},                                  // span peer, start, length
    };
    for (const auto& c : col) {
      encoding::ByteWriter section;
      if (c[0] != 0 && run > 0) {
        section.uleb(run);
        section.uleb(static_cast<std::uint64_t>(c[1]));
      }
      w.bytes(section.buffer());
    }
    w.uleb(1);
    w.u8(0);  // stored text section, empty
    w.uleb(1);
    w.u8(0);  // stored value section, empty
    encoding::seal_envelope(w);
    return w.take();
  };
  struct Case {
    std::uint64_t changes, ops, run;
    const char* error;
  };
  const Case cases[] = {
      {1ull << 40, 1ull << 40, 0, "unexpected end of data"},
      {1ull << 20, 1, 0, "change count exceeds the operation count"},
      {1, 0xFFFFFFFFFFFFFFFFull, 0, "unexpected end of data"},
      // Well-formed runs that would expand to 2^40 changes: refused once the
      // decoded changes reach the budget.
      {1ull << 40, 1ull << 40, 1ull << 40, "decoded history exceeds the memory limit"},
  };
  for (const auto& c : cases) {
    const Bytes b = blob(c.changes, c.ops, c.run);
    auto decoded = encoding::decode_blob(b, 1u << 20);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().message().find(c.error), std::string::npos) << decoded.error().message();
    auto meta_read = encoding::read_blob_meta(b);
    ASSERT_TRUE(meta_read.has_value());  // the header alone is fine
    EXPECT_EQ(meta_read->change_count, c.changes);
  }
  // The same runs cut to 1,000 changes decode: the columns themselves are sound.
  auto small = encoding::decode_blob(blob(1000, 1000, 1000), 1u << 20);
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->changes.size(), 1000u);
}

}  // namespace
}  // namespace quarn::crdt
