#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "base/json/parse.h"
#include "command_support.h"
#include "doc/commands.h"

namespace quarn::doc {
namespace {

using testing::command;
using testing::T;

CommandRun run_payload() {
  proto::RunRequest req;
  req.prompt = "p";
  req.cwd = "/w";
  req.sandbox = proto::SandboxLevel::kReadOnly;
  return CommandRun{req, "msg-1"};
}

TEST(CommandRecords, PayloadJsonForms) {
  EXPECT_EQ(payload_to_text(CommandInterrupt{}), R"({"kind":"interrupt"})");
  EXPECT_EQ(payload_to_text(CommandSteer{"more", std::nullopt}), R"({"kind":"steer","prompt":"more","messageId":null})");
  EXPECT_EQ(payload_to_text(CommandRespondInput{"r", {}}), R"({"kind":"respondInput","requestId":"r","answers":[]})");
  EXPECT_EQ(payload_to_text(run_payload()),
            R"({"kind":"run","request":{"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w",)"
            R"("sandbox":"read-only","autoApprove":false,"resume":null},"messageId":"msg-1"})");
  for (const SessionCommandPayload& p :
       {SessionCommandPayload(CommandInterrupt{}), SessionCommandPayload(CommandSteer{"s", "m"}),
        SessionCommandPayload(run_payload()),
        SessionCommandPayload(CommandRespondInput{"r", {proto::UserInputAnswer{"q", {"a"}}}})}) {
    auto back = payload_from_text(payload_to_text(p));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);
  }
  EXPECT_FALSE(payload_from_text(R"({"kind":"Steer","prompt":"x"})"));
  EXPECT_FALSE(payload_from_text(R"({"prompt":"x"})"));
  EXPECT_FALSE(payload_from_text(R"({"kind":"steer"})"));
  EXPECT_TRUE(payload_from_text(R"({"kind":"interrupt","extra":1})"));
}

TEST(CommandRecords, EntryReadingRules) {
  auto ok = [](std::string_view text) { return command_entry_from_json(json::parse_value(text).value()); };
  const std::string base = R"("id":"c","payload":{"kind":"interrupt"},"issuedBy":"d","issuedAt":1)";
  EXPECT_TRUE(ok("{" + base + R"(,"status":"pending","resolution":null,"kind":"x","more":1})"));
  EXPECT_FALSE(ok("{" + base + R"(,"status":"Pending"})"));
  EXPECT_FALSE(ok("{" + base + R"(,"status":"done"})"));
  EXPECT_FALSE(ok("{" + base + R"(,"status":"pending","expiresAt":1.5})"));
  EXPECT_EQ(ok(R"({"payload":{"kind":"interrupt"},"issuedBy":"d","issuedAt":1,"status":"pending"})").error().message,
            "missing field `id`");
  // The positional form: seven or eight elements.
  EXPECT_TRUE(ok(R"(["c",{"kind":"interrupt"},"d",1,null,null,"applied"])"));
  EXPECT_TRUE(ok(R"(["c",{"kind":"interrupt"},"d",1,null,null,"applied","r"])"));
  EXPECT_FALSE(ok(R"(["c",{"kind":"interrupt"},"d",1,null,null])"));
  EXPECT_FALSE(ok(R"(["c",{"kind":"interrupt"},"d",1,null,null,"applied","r",9])"));
}

TEST(CommandEvaluation, Verdicts) {
  auto run = command("r", run_payload());
  std::vector<SessionCommandEntry> list;
  std::set<std::string> handled;
  std::set<std::string> turns = {"t1", "t2"};
  CommandContext ctx;
  ctx.is_handled = [&](std::string_view id) { return handled.contains(std::string(id)); };
  ctx.is_known_turn = [&](std::string_view id) { return turns.contains(std::string(id)); };
  ctx.latest_turn_id = "t2";
  auto eval = [&](const SessionCommandEntry& e, std::int64_t now) {
    ctx.current_time_ms = now;
    ctx.command_list = list;
    return evaluate_command(e, ctx);
  };

  EXPECT_EQ(eval(run, T + kCommandDefaultTtlMs - 1), CommandVerdict::Runnable);
  EXPECT_EQ(eval(run, T + kCommandDefaultTtlMs), CommandVerdict::Expired);
  auto later = run;
  later.expires_at = T + 2 * kCommandDefaultTtlMs;
  EXPECT_EQ(eval(later, T + kCommandDefaultTtlMs + 5), CommandVerdict::Runnable);
  later.expires_at = T - 1;
  EXPECT_EQ(eval(later, T), CommandVerdict::Expired);
  handled.insert("r");
  EXPECT_EQ(eval(run, T + 3 * kCommandDefaultTtlMs), CommandVerdict::Handled);
  auto wrap = command("w", CommandSteer{"s", std::nullopt}, std::numeric_limits<std::int64_t>::max() - 10);
  EXPECT_EQ(eval(wrap, 0), CommandVerdict::Expired);  // the deadline wrapped below zero

  auto i1 = command("i1", CommandInterrupt{}, T);
  auto i2 = command("i2", CommandInterrupt{}, T + 1);
  auto i3 = command("i3", CommandInterrupt{}, T);
  list = {i1, i2, i3};
  EXPECT_EQ(eval(i1, T), CommandVerdict::Superseded);
  EXPECT_EQ(eval(i2, T), CommandVerdict::Runnable);
  list = {i1, i3};
  EXPECT_EQ(eval(i1, T), CommandVerdict::Runnable);  // equal times do not supersede
  i2.status = SessionCommandStatus::Applied;
  list = {i1, i2, command("s", CommandSteer{"x", std::nullopt}, T + 9), command("i1", CommandInterrupt{}, T + 9)};
  EXPECT_EQ(eval(i1, T), CommandVerdict::Runnable);

  list = {};
  auto based = [&](std::optional<std::string> turn) {
    auto e = command("b", CommandInterrupt{});
    e.based_on = CommandBasedOn{std::move(turn), std::nullopt};
    return e;
  };
  EXPECT_EQ(eval(based("t2"), T), CommandVerdict::Runnable);
  EXPECT_EQ(eval(based("t1"), T), CommandVerdict::Superseded);
  EXPECT_EQ(eval(based("t9"), T), CommandVerdict::Runnable);
  EXPECT_EQ(eval(based(std::nullopt), T), CommandVerdict::Runnable);
  auto steer = command("s", CommandSteer{"x", std::nullopt});
  steer.based_on = CommandBasedOn{"t1", std::nullopt};
  EXPECT_EQ(eval(steer, T), CommandVerdict::Runnable);
  ctx.latest_turn_id.reset();
  turns.clear();
  EXPECT_EQ(eval(based("t1"), T), CommandVerdict::Runnable);
}

}  // namespace
}  // namespace quarn::doc
