// Whole-engine turns: a real `mirravel headless` driven by the test client,
// through a crash (kill -9) and an orderly stop (SIGTERM) in the middle of a
// turn.
#include "base/json/writer.h"
#include "drive.h"
#include "headless_fixture.h"
#include "rpc/connect.h"
#include "rt/runtime.h"
#include "rt/task.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::app {
namespace {

constexpr std::string_view kMockTail = "Synced to every device through the session room. *Mock harness reporting in.*";
constexpr std::string_view kRestartNote = "Run interrupted by engine restart — resuming";
constexpr std::string_view kShutdownNote = "Run interrupted by engine shutdown";

boost::asio::awaitable<drive::Turn> one_turn(fs::path data_dir, std::uint16_t port, std::string prompt) {
  auto client = co_await rpc::connect_ipc(data_dir, port);
  if (!client) {
    drive::Turn failed;
    failed.error = client.error().message();
    co_return failed;
  }
  drive::TurnRequest request;
  request.prompt = std::move(prompt);
  auto turn = drive::run_turn(*client, std::move(request));
  co_return co_await std::move(turn);
}

// Creates a chat, queues `first`, waits for the first reply text, queues
// `second` when given, then runs `cut` (which ends the engine).
struct Cut {
  drive::Turn turn;
  std::string second_id;
};
boost::asio::awaitable<Cut> cut_mid_turn(fs::path data_dir, std::uint16_t port, std::string first,
                                         std::optional<std::string> second, std::function<void()> cut) {
  Cut out;
  auto client = co_await rpc::connect_ipc(data_dir, port);
  if (!client) {
    out.turn.error = client.error().message();
    co_return out;
  }
  out.turn.chat_id = "chat-cut";
  auto creating = drive::create_chat(*client, out.turn.chat_id, drive::TurnRequest{}.config);
  if (auto failed = co_await std::move(creating)) {
    out.turn.error = std::move(failed);
    co_return out;
  }
  auto opening = drive::ChatWatch::open(*client, out.turn.chat_id);
  auto watch = co_await std::move(opening);
  if (!watch) {
    out.turn.error = watch.error();
    co_return out;
  }
  auto queueing = drive::queue_message(*client, out.turn.chat_id, std::move(first));
  auto queued = co_await std::move(queueing);
  if (!queued) {
    out.turn.error = queued.error();
    co_return out;
  }
  out.turn.message_id = *queued;
  auto replying = watch->until(out.turn, [](const drive::Turn& t) { return !t.reply.empty(); }, std::chrono::seconds(30));
  if (auto failed = co_await std::move(replying)) {
    out.turn.error = *failed;
    co_return out;
  }
  if (second) {
    auto queueing2 = drive::queue_message(*client, out.turn.chat_id, std::move(*second));
    auto queued2 = co_await std::move(queueing2);
    if (!queued2) {
      out.turn.error = queued2.error();
      co_return out;
    }
    out.second_id = *queued2;
  }
  cut();
  co_return out;
}

// Follows the chat after a restart until `done` holds; `queue` is the chat's
// queue at the end (its JSON).
struct After {
  drive::Turn turn;
  std::string queue;
};
boost::asio::awaitable<After> follow_after_restart(fs::path data_dir, std::uint16_t port, std::string chat_id,
                                                   std::function<bool(const drive::Turn&)> done) {
  After out;
  out.turn.chat_id = chat_id;
  auto client = co_await rpc::connect_ipc(data_dir, port);
  if (!client) {
    out.turn.error = client.error().message();
    co_return out;
  }
  auto opening = drive::ChatWatch::open(*client, chat_id);
  auto watch = co_await std::move(opening);
  if (!watch) {
    out.turn.error = watch.error();
    co_return out;
  }
  auto following = watch->until(out.turn, std::move(done), std::chrono::seconds(60));
  out.turn.error = co_await std::move(following);
  json::Object which{{"chatId", chat_id}};
  auto queue = co_await client->subscribe("WatchQueue", std::move(which));
  if (queue) {
    auto first = co_await queue->next();
    if (first) out.queue = json::write(*first);
  }
  co_return out;
}

std::size_t count_id(const drive::Turn& turn, std::string_view id) {
  return static_cast<std::size_t>(
      std::ranges::count_if(turn.entries, [&](const doc::SessionMessageEntry& e) { return e.id == id; }));
}

// The assistant entries that were cut off and carry `note` as an error part.
std::size_t cut_entries(const drive::Turn& turn, std::string_view note) {
  std::size_t n = 0;
  for (const auto& e : turn.entries) {
    if (e.role != doc::MessageRole::Assistant || e.status != doc::MessageStatus::Aborted) continue;
    for (const auto& part : e.parts) {
      if (const auto* error = part.as<doc::ErrorPart>(); error && error->message == note) ++n;
    }
  }
  return n;
}

// The transcript and statuses in one line each, for failure messages.
std::string summary(const drive::Turn& t) {
  std::string out = "statuses:";
  for (const auto& s : t.statuses) out += " " + s;
  out += "\nentries:";
  for (const auto& e : t.entries) {
    out += " [" + std::string(doc::message_role_text(e.role)) + " " + e.id.substr(0, 8) + " " +
           (e.status ? std::string(doc::message_status_text(*e.status)) : "-") + "]";
  }
  return out + "\n";
}

bool last_is_complete_reply(const drive::Turn& t) {
  return !t.entries.empty() && t.entries.back().role == doc::MessageRole::Assistant &&
         t.entries.back().status == doc::MessageStatus::Complete && !t.statuses.empty() && t.statuses.back() == "idle";
}

TEST_F(Headless, AQueuedMessageBecomesAMockTurnStreamedBack) {
  start();
  rt::Runtime runtime;
  const drive::Turn turn = rt::block_on(runtime.handle(), one_turn(data_dir(), port_, "Say hello"));
  ASSERT_FALSE(turn.error) << *turn.error << "\n" << read_file(out_file());
  ASSERT_FALSE(turn.statuses.empty());
  EXPECT_NE(std::ranges::find(turn.statuses, std::string("working")), turn.statuses.end());
  EXPECT_EQ(turn.statuses.back(), "idle");
  EXPECT_TRUE(turn.reply.ends_with(kMockTail)) << turn.reply;
  EXPECT_EQ(turn.reply_status, "complete");
  EXPECT_EQ(count_id(turn, turn.message_id), 1u);
}

TEST_F(Headless, TheTestClientProgramDrivesATurn) {
  start();
  // As the README runs it: the engine found through the environment.
  const testing::ProgramResult drive = testing::run_program(QUARN_DRIVE_PATH, {"turn", "Say hello"}, env());
  EXPECT_EQ(drive.status, 0) << drive.err << "\n" << read_file(out_file());
  EXPECT_TRUE(drive.out.ends_with(std::string(kMockTail) + "\n")) << drive.out;
  EXPECT_NE(drive.err.find("; reply complete\n"), std::string::npos) << drive.err;
  EXPECT_EQ(drive.err.find("error: "), std::string::npos) << drive.err;
}

TEST_F(Headless, AMessageQueuedDuringATurnRunsWhenItEnds) {
  extra_env_["MIRRAVEL_LIGHT_MOCK_DELAY_MS"] = "50";
  start();
  rt::Runtime runtime;
  const Cut cut =
      rt::block_on(runtime.handle(), cut_mid_turn(data_dir(), port_, "first message", "second message", [] {}));
  ASSERT_FALSE(cut.turn.error) << *cut.turn.error << "\n" << read_file(out_file());
  const std::string first = cut.turn.message_id, second = cut.second_id;
  const After after =
      rt::block_on(runtime.handle(), follow_after_restart(data_dir(), port_, cut.turn.chat_id,
                                                          [first, second](const drive::Turn& t) {
                                                            return count_id(t, first) == 1 && count_id(t, second) == 1 &&
                                                                   last_is_complete_reply(t);
                                                          }));
  ASSERT_FALSE(after.turn.error) << *after.turn.error << "\n" << summary(after.turn) << read_file(out_file());
  ASSERT_EQ(after.turn.entries.size(), 4u) << summary(after.turn);
  EXPECT_EQ(after.turn.entries[2].id, second);
}

TEST_F(Headless, AKilledEngineClosesTheCutTurnAndCarriesOnAfterRestart) {
  extra_env_["MIRRAVEL_LIGHT_MOCK_DELAY_MS"] = "100";
  start();
  rt::Runtime runtime;
  const pid_t engine = pid_;
  const Cut cut = rt::block_on(runtime.handle(), cut_mid_turn(data_dir(), port_, "first message", "second message",
                                                              [engine] { ::kill(engine, SIGKILL); }));
  ASSERT_FALSE(cut.turn.error) << *cut.turn.error << "\n" << read_file(out_file());
  EXPECT_EQ(wait_exit(10s), 128 + SIGKILL);

  extra_env_.clear();
  start();
  const std::string first = cut.turn.message_id, second = cut.second_id;
  // The cut turn is resumed; the message queued behind it waits in the
  // queue, paused since the restart, for the person to send it.
  const After after = rt::block_on(runtime.handle(), follow_after_restart(data_dir(), port_, cut.turn.chat_id,
                                                                          [first](const drive::Turn& t) {
                                                                            return count_id(t, first) == 1 &&
                                                                                   cut_entries(t, kRestartNote) == 1 &&
                                                                                   last_is_complete_reply(t);
                                                                          }));
  ASSERT_FALSE(after.turn.error) << *after.turn.error << "\n" << summary(after.turn) << read_file(out_file());
  EXPECT_EQ(count_id(after.turn, first), 1u);
  const std::size_t queued = after.queue.find("\"id\":\"" + second + "\"") != std::string::npos ? 1 : 0;
  EXPECT_EQ(count_id(after.turn, second) + queued, 1u) << summary(after.turn) << after.queue;
  EXPECT_TRUE(after.turn.reply.ends_with(kMockTail)) << after.turn.reply;
}

TEST_F(Headless, SigtermMidTurnStopsWithinSixSecondsAndTheNextStartResumes) {
  // A paced turn long enough to be cut (the resumed one plays unpaced).
  extra_env_["MIRRAVEL_LIGHT_MOCK_DELAY_MS"] = "100";
  extra_env_["MIRRAVEL_LIGHT_MOCK_REPEAT"] = "30";
  start();
  rt::Runtime runtime;
  const pid_t engine = pid_;
  const Cut cut = rt::block_on(runtime.handle(), cut_mid_turn(data_dir(), port_, "a long answer please", std::nullopt,
                                                              [engine] { ::kill(engine, SIGTERM); }));
  ASSERT_FALSE(cut.turn.error) << *cut.turn.error << "\n" << read_file(out_file());
  EXPECT_EQ(wait_exit(6s), 0) << read_file(out_file());

  extra_env_.clear();
  start();
  const std::string first = cut.turn.message_id;
  const After after = rt::block_on(runtime.handle(),
                                   follow_after_restart(data_dir(), port_, cut.turn.chat_id,
                                                        [first](const drive::Turn& t) {
                                                          return count_id(t, first) == 1 && last_is_complete_reply(t) &&
                                                                 cut_entries(t, kShutdownNote) == 1;
                                                        }));
  ASSERT_FALSE(after.turn.error) << *after.turn.error << "\n" << summary(after.turn) << read_file(out_file());
  EXPECT_EQ(cut_entries(after.turn, kShutdownNote), 1u);
  EXPECT_TRUE(after.turn.reply.ends_with(kMockTail)) << after.turn.reply;
}

}  // namespace
}  // namespace quarn::app
