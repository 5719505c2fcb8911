#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "base/json/codec.h"
#include "base/log/logger.h"
#include "engine/core/monotonic_clock.h"
#include "engine/sessions/run_journal.h"
#include "engine/core/tests/temp_dir.h"

namespace quarn::engine::sessions {
namespace {

namespace fs = std::filesystem;
using proto::AgentEvent;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

AgentEvent text(std::string t) { return AgentEvent{AgentEvent::TextDelta{std::move(t)}}; }
AgentEvent done() { return AgentEvent{AgentEvent::Done{}}; }

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Captures what the journal logs while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)), logger_(log::logger("quarn::engine::sessions")) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    level_ = logger_->level();
    logger_->set_level(spdlog::level::info);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
};

class JournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<RunJournal> open() {
    auto j = RunJournal::open(dir.path() / "journals", clock);
    EXPECT_TRUE(j);
    return *j;
  }
  fs::path file(std::string_view stem) { return dir.path() / "journals" / (std::string(stem) + ".jsonl"); }

  quarn::testing::TempDir dir;
  core::ManualMonotonicClock clock;
};

TEST_F(JournalTest, NumbersSurviveReopenAndDoneIsWrittenAtOnce) {
  {
    auto j = open();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(j->append("c1", text("t" + std::to_string(i))).value(), i + 1u);
    EXPECT_EQ(slurp(file("c1")), "") << "text deltas wait in memory";
  }  // dropping the journal writes what is pending
  auto j = open();
  EXPECT_EQ(j->append("c1", done()).value(), 4u);
  const auto lines = lines_of(slurp(file("c1")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"seq":1,"event":{"type":"textDelta","text":"t0"}})");
  EXPECT_EQ(lines[3],
            R"({"seq":4,"event":{"type":"done","status":"completed","result":null,"error":null,"sessionId":null}})");
  EXPECT_EQ(slurp(file("c1")).back(), '\n');
}

TEST_F(JournalTest, CutLastLineGetsALineFeedFirst) {
  fs::create_directories(dir.path() / "journals");
  put(file("c1"), "{\"seq\":7,\"event\":{\"type\":\"textDelta\",\"text\":\"a\"}}\n{\"seq\":8,\"event\":{\"ty");
  auto j = open();
  EXPECT_EQ(j->append("c1", done()).value(), 8u);
  const auto lines = lines_of(slurp(file("c1")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"seq":8,"event":{"ty)") << "the torn text keeps a line of its own";
  EXPECT_TRUE(lines[2].starts_with(R"({"seq":8,"event":{"type":"done")")) << lines[2];

  // A file of undecodable lines only starts again at 1; a complete last line
  // without its line feed still counts.
  put(file("c2"), "garbage\nmore garbage\n");
  put(file("c3"), "{\"seq\":41,\"event\":{\"type\":\"textDelta\",\"text\":\"a\"}}");
  EXPECT_EQ(j->append("c2", done()).value(), 1u);
  EXPECT_EQ(j->append("c3", done()).value(), 42u);
  EXPECT_EQ(lines_of(slurp(file("c3"))).size(), 2u);
}

TEST_F(JournalTest, StemsReplaceUnsafeCharacters) {
  auto j = open();
  ASSERT_TRUE(j->append("a/b.c", done()));
  ASSERT_TRUE(j->append("é", done()));
  EXPECT_TRUE(fs::exists(file("a_b_c")));
  EXPECT_TRUE(fs::exists(file("_")));
  EXPECT_EQ(RunJournal::journal_paths("/j", "a/b.c"), std::make_pair(fs::path("/j/a_b_c.jsonl"), fs::path("/j/a_b_c.resume")));
}

TEST_F(JournalTest, SeventeenthChatClosesTheSixteen) {
  auto j = open();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(j->append("c" + std::to_string(i), text("x")));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(slurp(file("c" + std::to_string(i))), "");
  ASSERT_TRUE(j->append("c16", text("x")));
  // Closing wrote every pending line of the sixteen.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(lines_of(slurp(file("c" + std::to_string(i)))).size(), 1u) << i;
  // A closed chat reopens and continues its numbering.
  EXPECT_EQ(j->append("c3", done()).value(), 2u);
}

TEST_F(JournalTest, BatchingFollowsTheClock) {
  auto j = open();
  ASSERT_TRUE(j->append("c1", text("a")));
  ASSERT_TRUE(clock.advance_and_settle(999ms));
  EXPECT_EQ(slurp(file("c1")), "");
  ASSERT_TRUE(clock.advance_and_settle(1ms));
  EXPECT_EQ(lines_of(slurp(file("c1"))).size(), 1u) << "an idle line is written 1 s after it was appended";

  // A busy stream: an append 100 ms after the oldest pending line writes them all.
  ASSERT_TRUE(j->append("c1", text("b")));
  ASSERT_TRUE(clock.advance_and_settle(60ms));
  ASSERT_TRUE(j->append("c1", text("c")));
  EXPECT_EQ(lines_of(slurp(file("c1"))).size(), 1u);
  ASSERT_TRUE(clock.advance_and_settle(40ms));
  ASSERT_TRUE(j->append("c1", text("d")));
  EXPECT_EQ(lines_of(slurp(file("c1"))).size(), 4u);

  // 64 KiB gathered are written at once.
  ASSERT_TRUE(j->append("c1", text(std::string(70000, 'x'))));
  EXPECT_EQ(lines_of(slurp(file("c1"))).size(), 5u);
}

TEST_F(JournalTest, FailingWritesRetryThenDrop) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  fs::create_directories(dir.path() / "journals");
  fs::create_symlink("/dev/full", file("c1"));
  LogCapture logs;
  auto j = open();
  // Every append of 64 KiB or more tries to write; the bytes wait while at
  // most 8 MiB pend.
  const std::string big(1'000'000, 'x');
  for (int i = 0; i < 8; ++i) {
    auto r = j->append("c1", text(big));
    ASSERT_TRUE(r) << "while writes fail, append keeps answering";
    EXPECT_EQ(*r, i + 1u);
  }
  EXPECT_EQ(logs.count("warning journal write failed; retrying chat=c1 error=\"No space left on device (os error 28)\""), 1u)
      << ::testing::PrintToString(logs.lines());
  auto dropped = j->append("c1", text(big));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(logs.count("error journal write failed; events dropped chat=c1"), 1u);
  EXPECT_EQ(logs.count("lost=9"), 1u);
  EXPECT_EQ(dropped.error().message(), "io: No space left on device (os error 28)");
  // Numbering goes on after the loss.
  EXPECT_EQ(j->append("c1", text("after")).value(), 10u);
}

TEST_F(JournalTest, FlushingThreadRetriesAFailedWriteEachSecond) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  fs::create_directories(dir.path() / "journals");
  fs::create_symlink("/dev/full", file("c1"));
  LogCapture logs;
  auto j = open();
  ASSERT_TRUE(j->append("c1", text("a")));
  EXPECT_EQ(logs.count("journal write failed; retrying"), 0u);
  ASSERT_TRUE(clock.advance_and_settle(1s));
  EXPECT_EQ(logs.count("journal write failed; retrying"), 1u) << "the idle line was tried after 1 s";
  ASSERT_TRUE(clock.advance_and_settle(1s));
  ASSERT_TRUE(clock.advance_and_settle(1s));
  EXPECT_EQ(j->append("c1", done()).value(), 2u) << "a done that can't be written is kept, not an error";
  EXPECT_EQ(logs.count("journal write failed; retrying"), 1u) << "a failure is logged once, not per attempt";
  EXPECT_EQ(logs.count("events dropped"), 0u);
}

TEST_F(JournalTest, RevEventsReadsNewestFirstAndSkipsDamage) {
  fs::create_directories(dir.path() / "journals");
  const std::string long_text(100 * 1024, 'L');
  std::string content = R"({"seq":1,"event":{"type":"textDelta","text":")" + long_text + "\"}}\n";
  content += "\xff\xfe\n";
  content += "   \n";
  content += R"({"event":{"type":"done","status":"completed"},"seq":2,"extra":1})" "\n";
  content += R"({"seq":3,"event":{"type":"textD)";
  put(file("c1"), content);
  auto j = open();
  auto events = j->events_rev("c1");
  ASSERT_TRUE(events);
  auto first = events->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->seq, 2u) << "members in either order, unknown members ignored; the cut line is skipped";
  auto second = events->next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->seq, 1u);
  EXPECT_EQ(std::get<AgentEvent::TextDelta>((*second)->event.event).text, long_text) << "a 100 KiB line reads whole";
  EXPECT_FALSE(events->next());

  auto none = j->events_rev("no-such-chat");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->next());
}

TEST_F(JournalTest, EventsRevSeesPendingLines) {
  auto j = open();
  ASSERT_TRUE(j->append("c1", text("a")));
  ASSERT_TRUE(j->append("c1", text("b")));
  auto events = j->events_rev("c1");
  ASSERT_TRUE(events);
  EXPECT_EQ((*events->next())->seq, 2u);
  EXPECT_EQ((*events->next())->seq, 1u);
}

TEST_F(JournalTest, StaleSessionsListsUnfinishedRunsSorted) {
  fs::create_directories(dir.path() / "journals");
  const std::string done_line = R"({"seq":1,"event":{"type":"done","status":"completed"}})" "\n";
  const std::string text_line = R"({"seq":1,"event":{"type":"textDelta","text":"x"}})" "\n";
  put(file("zeta"), text_line);
  put(file("alpha"), text_line + "junk\n");
  put(file("finished"), text_line + done_line);
  put(file("empty"), "");
  put(file("junk"), "junk\n");
  put(dir.path() / "journals" / "other.txt", text_line);
  auto j = open();
  ASSERT_TRUE(j->append("pending", text("y")));
  auto stale = j->stale_sessions();
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, (std::vector<std::string>{"alpha", "pending", "zeta"}));
}

TEST_F(JournalTest, ToolExchangePairsNewestCallWithLaterResult) {
  auto j = open();
  auto call = [](std::string id, std::string cmd) {
    return AgentEvent{AgentEvent::ToolCall{std::move(id), proto::ToolCall{proto::ToolCall::Exec{std::move(cmd)}}}};
  };
  auto result = [](std::string id, std::string out) {
    AgentEvent::ToolResult r;
    r.id = std::move(id);
    r.output = std::move(out);
    r.exit_code = 3;
    return AgentEvent{std::move(r)};
  };
  ASSERT_TRUE(j->append("c1", result("t1", "orphan")));
  ASSERT_TRUE(j->append("c1", call("t1", "ls")));
  ASSERT_TRUE(j->append("c1", result("t1", "first")));
  ASSERT_TRUE(j->append("c1", result("t1", "second")));
  ASSERT_TRUE(j->append("c1", AgentEvent{AgentEvent::Subagent("tu", call("t2", "pwd"))}));
  ASSERT_TRUE(j->append("c1", result("t3", "no call")));

  auto t1 = j->tool_exchange("c1", "t1");
  ASSERT_TRUE(t1 && *t1);
  EXPECT_EQ(std::get<proto::ToolCall::Exec>((*t1)->call.kind).command, "ls");
  ASSERT_TRUE((*t1)->result);
  EXPECT_EQ((*t1)->result->output, "second") << "the newest result after the call is the one kept";
  EXPECT_EQ((*t1)->result->exit_code, 3);

  auto t2 = j->tool_exchange("c1", "t2");
  ASSERT_TRUE(t2 && *t2) << "a call inside a sub-agent counts";
  EXPECT_FALSE((*t2)->result);
  auto t3 = j->tool_exchange("c1", "t3");
  ASSERT_TRUE(t3);
  EXPECT_FALSE(*t3) << "a result without its call is not returned";
  EXPECT_FALSE(j->tool_exchange("nobody", "t1").value());
}

TEST_F(JournalTest, ResumeLedger) {
  auto j = open();
  const fs::path ledger = j->resume_path("c1");
  struct Case {
    std::optional<std::string> content;
    std::int64_t since;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"3 100", 100, 3}, {"3 100", 101, 0}, {"3", 500, 3},     {"3 soon", 500, 3}, {"x 100", 0, 0},
      {"+4 7\n", 7, 4},  {"-1 100", 0, 0},  {"4294967296", 0, 0}, {std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    fs::remove(ledger);
    if (c.content) put(ledger, *c.content);
    EXPECT_EQ(j->resume_attempts("c1", c.since), c.want) << c.content.value_or("(none)") << " since " << c.since;
  }
  put(ledger, "3 100");
  EXPECT_EQ(j->note_resume_attempt("c1", 900, 101), 1u) << "an expired ledger starts again";
  EXPECT_EQ(slurp(ledger), "1 900");
  EXPECT_EQ(j->note_resume_attempt("c1", 950, 0), 2u);
  j->clear_resume_attempts("c1");
  EXPECT_FALSE(fs::exists(ledger));
  j->clear_resume_attempts("c1");  // a missing file is fine
}

TEST_F(JournalTest, StopAndShutdownMarkers) {
  auto j = open();
  EXPECT_FALSE(j->user_stopped("c1"));
  j->note_user_stop("c1");
  EXPECT_TRUE(j->user_stopped("c1"));
  EXPECT_EQ(slurp(j->stop_path("c1")), "");
  j->clear_user_stop("c1");
  j->clear_user_stop("c1");
  EXPECT_FALSE(j->user_stopped("c1"));

  j->note_shutdown_interrupt("b", -5);
  j->note_shutdown_interrupt("a", 1700000000000);
  put(j->shutdown_path("c"), "not a number");
  put(j->shutdown_path("d"), "  42\n");
  EXPECT_EQ(slurp(j->shutdown_path("b")), "-5");
  auto markers = j->shutdown_interrupts();
  ASSERT_TRUE(markers);
  EXPECT_EQ(*markers, (std::vector<std::pair<std::string, std::int64_t>>{
                          {"a", 1700000000000}, {"b", -5}, {"c", 0}, {"d", 42}}));
}

}  // namespace
}  // namespace quarn::engine::sessions
