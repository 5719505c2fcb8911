// Edit leases of queued rows, with their wire form.
#include "drain_test_support.h"
#include "engine/dochost/leases.h"
#include "base/json/parse.h"
#include "base/json/writer.h"
#include "engine/rpc/engine_rpc.h"
#include "engine/rpc/lease_arms.h"

namespace quarn::engine::dochost {
namespace {

using namespace drain_testing;

struct LeaseWorld : DrainWorld {
  LeaseWorld() { queue_row(c, "q1", "draft"); }
  BeginEditOutcome begin(std::string device, std::string instance = "app") {
    return run(begin_queued_edit(drains(), "c1", "q1", std::move(device), std::move(instance))).value();
  }
  RenewEditOutcome renew(std::string lease) { return run(renew_queued_edit(drains(), "c1", "q1", std::move(lease))).value(); }
  FinishEditOutcome finish(std::string lease, FinishEdit f) {
    return run(finish_queued_edit(drains(), "c1", "q1", std::move(lease), std::move(f))).value();
  }
  std::optional<doc::QueueDeliveryGate> gate() { return c->doc()->read_queue().at(0).delivery_gate; }
  std::shared_ptr<ChatDocHandle> c = chat();
};

class EditLeases : public ::testing::Test, public LeaseWorld {};

TEST_F(EditLeases, ASecondDeviceIsLockedOutUntilTheLeaseRunsOut) {
  const auto a = std::get<EditAcquired>(begin("dev-a"));
  EXPECT_EQ(a.text, "draft");
  EXPECT_EQ(a.base_text_hash, edit_text_hash("draft"));
  EXPECT_EQ(a.expires_at_ms, kStartMs + 60'000);
  advance(30s);
  EXPECT_EQ(begin("dev-b"), (BeginEditOutcome{EditLocked{"dev-a", kStartMs + 60'000}}));
  EXPECT_EQ(rpc::encode_outcome(begin("dev-b")),
            json::Value(json::Object{{"outcome", "locked"}, {"ownerDeviceId", "dev-a"}, {"expiresAtMs", kStartMs + 60'000}}));
  advance(31s);
  const auto b = std::get<EditAcquired>(begin("dev-b"));
  EXPECT_NE(b.lease_id, a.lease_id);
}

TEST_F(EditLeases, RenewMovesTheExpiryAndALateRenewLeavesAReviewThatReleaseClears) {
  const auto a = std::get<EditAcquired>(begin("dev-a"));
  advance(30s);
  EXPECT_EQ(renew(a.lease_id), (RenewEditOutcome{EditRenewed{kStartMs + 90'000}}));
  const auto renewed = std::get<doc::GateEditing>(gate()->v);
  EXPECT_EQ(renewed.acquired_at_ms, kStartMs);
  EXPECT_EQ(renew("other"), (RenewEditOutcome{EditLost{}}));

  advance(61s);  // past the expiry; the expiry task may act too
  EXPECT_EQ(renew(a.lease_id), (RenewEditOutcome{EditLost{}}));
  EXPECT_TRUE(std::holds_alternative<doc::GateReviewRequired>(gate()->v));
  EXPECT_EQ(finish(a.lease_id, only(FinishAction::kReleaseUnchanged)),
            (FinishEditOutcome{EditFinished{FinishAction::kReleaseUnchanged}}));
  EXPECT_FALSE(gate().has_value());
  EXPECT_EQ(rpc::encode_outcome(FinishEditOutcome{EditFinished{FinishAction::kReleaseUnchanged}}),
            json::Value(json::Object{{"outcome", "released"}}));
}

TEST_F(EditLeases, FinishOutcomes) {
  struct Case {
    const char* name;
    std::function<void(LeaseWorld&)> between;  // after the Begin
    FinishEdit finish;
    std::vector<std::string> attachments;
    FinishEditOutcome outcome;
    std::vector<std::string> texts;  // the queue afterwards
  };
  const std::string base = edit_text_hash("draft");
  auto none = [](LeaseWorld&) {};
  auto changed = [](LeaseWorld& t) { ASSERT_TRUE(t.c->doc()->set_queued_text("q1", "changed elsewhere", 5).has_value()); };
  const Case cases[] = {
      {"commit", none, {FinishAction::kCommit, "new words", std::nullopt, base}, {}, EditFinished{FinishAction::kCommit},
       {"new words"}},
      {"commit after the text changed", changed, {FinishAction::kCommit, "new words", std::nullopt, base}, {},
       EditConflict{"changed elsewhere"}, {"changed elsewhere"}},
      {"blank commit with files", none, {FinishAction::kCommit, "  ", std::nullopt, base}, {"a.png"},
       EditFinished{FinishAction::kCommit}, {std::string(kSeeAttached)}},
      {"blank commit without files", none, {FinishAction::kCommit, "  ", std::nullopt, base}, {},
       EditFinished{FinishAction::kCommit}, {}},
      {"discard", none, only(FinishAction::kDiscard), {}, EditFinished{FinishAction::kDiscard}, {}},
      {"cancel", none, only(FinishAction::kCancel), {}, EditFinished{FinishAction::kCancel}, {"draft"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LeaseWorld t;
    if (!k.attachments.empty()) {
      doc::QueuedMessage row = t.c->doc()->read_queue().at(0);
      row.attachments = k.attachments;
      ASSERT_TRUE(t.c->doc()->remove_queued("q1").value());
      ASSERT_TRUE(t.c->doc()->push_queued(row).has_value());
    }
    const auto lease = std::get<EditAcquired>(t.begin("dev-a")).lease_id;
    k.between(t);
    EXPECT_EQ(t.finish(lease, k.finish), k.outcome);
    std::vector<std::string> texts;
    for (const auto& r : t.c->doc()->read_queue()) texts.push_back(r.text);
    EXPECT_EQ(texts, k.texts);
  }
  // Refusals before anything is read, and answers for rows that are not there.
  auto refused = run(finish_queued_edit(drains(), "c1", "q1", "l", only(FinishAction::kCommit)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kCommitNeedsTextAndHash);
  EXPECT_EQ(finish("l", only(FinishAction::kCancel)), (FinishEditOutcome{EditLost{}}));
  EXPECT_EQ(run(renew_queued_edit(drains(), "c1", "nope", "l")).value(), (RenewEditOutcome{EditMissing{}}));
  EXPECT_EQ(rpc::encode_outcome(RenewEditOutcome{EditMissing{}}), json::Value(json::Object{{"outcome", "missing"}}));
  ports.hosts_chat = [](std::string_view) -> std::expected<bool, std::string> { return false; };
  rewire();
  auto elsewhere = run(begin_queued_edit(drains(), "c1", "q1", "dev-a", "app"));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().message(), "device dev-1 does not host chat c1");
}

TEST_F(EditLeases, TheExpiryTaskTurnsARunOutLeaseIntoAReview) {
  const auto a = std::get<EditAcquired>(begin("dev-a"));
  ASSERT_TRUE(clock->wait_armed(1));
  advance(60s);
  ASSERT_TRUE(eventually_true([&] { return gate() && std::holds_alternative<doc::GateReviewRequired>(gate()->v); }));
  const auto review = std::get<doc::GateReviewRequired>(gate()->v);
  EXPECT_EQ(review.previous_lease_id, a.lease_id);
  EXPECT_EQ(review.owner_device_id, "dev-a");
}

// The arms over the engine's RPC service: each answers its JSON object, in
// member order, or the operation's text.
TEST_F(EditLeases, TheRpcArmsAnswerTheirObjects) {
  rpc::EngineRpc::Parts parts;
  parts.device_id = std::string(kDevice);
  auto svc = std::make_shared<rpc::EngineRpc>(std::move(parts));
  rpc::install_lease_arms(*svc, rpc::LeaseArmDeps{std::make_shared<HostDrain>(drains())});
  auto call = [&](std::string method, std::string_view params) -> std::string {
    auto r = run(svc->handle(std::move(method), json::parse_value(params).value()));
    if (!r) return "error: " + r.error().message();
    return json::write(r->as_value());
  };
  const auto begun = call("BeginQueuedMessageEdit", R"({"chatId":"c1","id":"q1","editorDeviceId":"dev-a","editorInstanceId":"app"})");
  const std::string lease = json::parse_value(begun).value().as_object().at("leaseId").as_string().c_str();
  EXPECT_EQ(begun, R"({"outcome":"acquired","leaseId":")" + lease + R"(","text":"draft","attachments":[],"baseTextHash":")" +
                       edit_text_hash("draft") + R"(","expiresAtMs":)" + std::to_string(kStartMs + 60'000) + "}");
  EXPECT_EQ(call("BeginQueuedMessageEdit", R"({"chatId":"c1","id":"q1","editorDeviceId":"dev-b","editorInstanceId":"app"})"),
            R"({"outcome":"locked","ownerDeviceId":"dev-a","expiresAtMs":)" + std::to_string(kStartMs + 60'000) + "}");
  EXPECT_EQ(call("RenewQueuedMessageEdit", R"({"chatId":"c1","id":"nope","leaseId":"x"})"), R"({"outcome":"missing"})");
  EXPECT_EQ(call("FinishQueuedMessageEdit", R"({"chatId":"c1","id":"q1","leaseId":")" + lease +
                                                R"(","action":"commit","text":"new","expectedTextHash":"0"})"),
            R"({"outcome":"conflict","currentText":"draft"})");
  EXPECT_EQ(call("FinishQueuedMessageEdit", R"({"chatId":"c1","id":"q1","leaseId":"x","action":"commit"})"),
            "error: commit requires text and expectedTextHash");
  EXPECT_EQ(call("SendQueuedMessageNow", R"({"chatId":"c1","id":"q1"})"),
            "error: queued message is blocked for editing or review");
  EXPECT_EQ(call("SteerQueuedMessageNow", R"({"chatId":"c1","id":"nope"})"), R"({"sent":false})");
  EXPECT_EQ(call("RemoveQueuedMessage", R"({"chatId":"c1","id":"q1"})"), R"({"removed":true})");
  EXPECT_EQ(call("RetryDelivery", R"({"chatId":"c1"})"), "{}");
  EXPECT_EQ(call("RemoveQueuedMessage", R"({"id":"q1"})").rfind("error: bad params", 0), 0u);
}

}  // namespace
}  // namespace quarn::engine::dochost
