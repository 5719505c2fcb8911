#include "engine/rpc/doc_streams.h"

#include <chrono>
#include <thread>

#include "base/json/writer.h"
#include "base/testing/captured_log.h"
#include "base/testing/temp_dir.h"
#include "store/docs_store.h"
#include "rpc_surface_util.h"

namespace quarn::engine::rpc {
namespace {

using namespace std::chrono_literals;
using dochost::TranscriptSnapshot;

doc::SharedEntry entry(std::string id, doc::MessageRole role, std::string text) {
  doc::SessionMessageEntry e;
  e.id = std::move(id);
  e.role = role;
  e.parts.push_back(doc::MessagePart::text(e.id + "-p", std::move(text)));
  return std::make_shared<const doc::SessionMessageEntry>(std::move(e));
}

TranscriptSnapshot snapshot(std::vector<doc::SharedEntry> entries, doc::SharedBaseline baseline = nullptr) {
  TranscriptSnapshot s;
  s.entries = std::make_shared<const std::vector<doc::SharedEntry>>(std::move(entries));
  if (baseline) s.baseline = std::move(baseline);
  return s;
}

class DocStreamsTest : public testing::RpcSurfaceTest {
 protected:
  std::shared_ptr<doc::SessionDoc> d = std::make_shared<doc::SessionDoc>(doc::SessionDoc::init("c1").value());
  doc::SharedEntry user = entry("u1", doc::MessageRole::User, "hi");
  doc::SharedEntry reply = entry("a1", doc::MessageRole::Assistant, "Hel");
};

TEST_F(DocStreamsTest, ResetThenDeltasAgainstWhatWasSent) {
  auto baseline = std::make_shared<const doc::TranscriptBaseline>();
  auto [tx, rx] = rt::watch(snapshot({user, reply}, baseline));
  auto stream = doc_messages_stream_from(rx, d, true, std::nullopt);

  const json::Value first = run(stream->next()).value();
  EXPECT_EQ(first.at("reset").as_array().size(), 2u);
  EXPECT_TRUE(first.at("contextUsage").is_null());
  EXPECT_TRUE(first.as_object().contains("replayBaseline"));

  // Appended text comes as an append with empty upserts and removals.
  tx.send(snapshot({user, entry("a1", doc::MessageRole::Assistant, "Hello")}, baseline));
  const json::Value grown = run(stream->next()).value();
  EXPECT_EQ(grown.at("upsert"), json::Array());
  EXPECT_EQ(grown.at("remove"), json::Array());
  ASSERT_EQ(grown.at("append").as_array().size(), 1u);
  EXPECT_EQ(grown.at("append").as_array()[0].at("text"), "lo");
  EXPECT_FALSE(grown.as_object().contains("replayBaseline"));

  // Nothing changed: no item; the context usage alone: an item carrying it.
  auto pending = rt::spawn(handle(), stream->next());
  tx.send(snapshot({user, entry("a1", doc::MessageRole::Assistant, "Hello")}, baseline));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pending.is_finished());
  ASSERT_TRUE(d->update_context_usage(1200, 200000).has_value());
  tx.send(snapshot({user, entry("a1", doc::MessageRole::Assistant, "Hello")}, baseline));
  const json::Value usage = run(pending.join()).value().value();
  EXPECT_EQ(usage.at("append"), json::Array());
  EXPECT_EQ(usage.at("contextUsage").at("tokens"), 1200);

  // A new baseline object with unchanged entries still sends, with the merged baseline.
  auto replayed = std::make_shared<doc::TranscriptBaseline>();
  replayed->entries["a1"]["a1-p"] = 2;
  tx.send(snapshot({user, entry("a1", doc::MessageRole::Assistant, "Hello")}, replayed));
  const json::Value rebased = run(stream->next()).value();
  ASSERT_TRUE(rebased.as_object().contains("replayBaseline"));
  // The client was given 3 bytes of a1's part at its reset; the larger count stays.
  EXPECT_NE(json::write(rebased.at("replayBaseline")).find("\"a1-p\":3"), std::string::npos)
      << json::write(rebased.at("replayBaseline"));

  tx.close();
  EXPECT_EQ(run(stream->next()), std::nullopt);
}

TEST_F(DocStreamsTest, AWindowAtTheTailMovesWithAppendedEntries) {
  auto [tx, rx] = rt::watch(snapshot({user, reply}));
  auto stream = transcript_window_stream(rx, d, doc::TranscriptWindowRequest{.after = std::nullopt, .limit = 2, .offset = 0});
  const json::Value first = run(stream->next()).value();
  EXPECT_EQ(first.at("reset").as_array().size(), 2u);
  EXPECT_EQ(first.at("window").at("total"), 2);
  EXPECT_EQ(first.at("window").at("start"), 0);

  tx.send(snapshot({user, reply, entry("u2", doc::MessageRole::User, "more")}));
  const json::Value moved = run(stream->next()).value();
  EXPECT_EQ(moved.at("window").at("total"), 3);
  EXPECT_EQ(moved.at("window").at("start"), 1);
  EXPECT_EQ(moved.at("remove"), json::Array{"u1"});

  // A window of no entries still reports the transcript.
  auto [tx0, rx0] = rt::watch(snapshot({user, reply}));
  auto empty = transcript_window_stream(rx0, d, doc::TranscriptWindowRequest{.after = std::nullopt, .limit = 0, .offset = 0});
  const json::Value none = run(empty->next()).value();
  EXPECT_EQ(none.at("reset"), json::Array());
  EXPECT_EQ(none.at("window").at("total"), 2);
}

}  // namespace
}  // namespace quarn::engine::rpc

namespace quarn::engine::rpc {
namespace {

TEST_F(DocStreamsTest, AFailedFullOpeningEndsTheStreamAfterTheTailFrame) {
  ::quarn::testing::CapturedLog log("quarn_engine::rpc::doc_streams");
  auto stream = first_frame_then(json::Object{{"historyPending", true}}, lazy_live([]() -> boost::asio::awaitable<std::expected<std::unique_ptr<::quarn::rpc::ValueStream>, std::string>> {
    co_return std::unexpected(std::string("store: disk I/O error"));
  }));
  EXPECT_EQ(run(stream->next()), json::Value(json::Object{{"historyPending", true}}));
  EXPECT_EQ(run(stream->next()), std::nullopt);
  EXPECT_EQ(run(stream->next()), std::nullopt);
  EXPECT_EQ(log.with("transcript opening failed").size(), 1u);
}

TEST_F(DocStreamsTest, TheOpeningTailComesFirstThenTheWholeTranscript) {
  ::quarn::testing::TempDir tmp;
  auto store = store::DocsStore::open(tmp.path() / "docs.sqlite3").value();
  auto host = std::make_shared<const dochost::DocHost>(dochost::DocHost::create(
      store, dochost::DocHostConfig{.default_harness = proto::HarnessId::Kind::Mock, .device_id = "d1",
                                     .edge = std::nullopt, .runtime = handle()}));
  auto reply = run(open_with_opening_tail(host, "c1", true));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  auto stream = std::move(reply->as_stream());
  const json::Value tail = run(stream->next()).value();
  EXPECT_EQ(tail.at("historyPending"), true);
  const json::Value whole = run(stream->next()).value();
  EXPECT_TRUE(whole.as_object().contains("reset"));

  EXPECT_EQ(run(open_live_stream(host, "", true)).error().message(), "a chat needs an id");

  // A client that holds nothing of a new chat gets its frame, then only changes.
  auto known = run(open_with_known(host, "c1", {}, true));
  ASSERT_TRUE(known.has_value()) << known.error().message();
  auto from_known = std::move(known->as_stream());
  EXPECT_TRUE(run(from_known->next()).has_value());
}

}  // namespace
}  // namespace quarn::engine::rpc
