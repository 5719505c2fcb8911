#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/core/monotonic_clock.h"
#include "engine/sessions/output_reads.h"
#include "engine/sessions/run_journal.h"
#include "engine/sessions/tool_output.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "engine/core/tests/temp_dir.h"

namespace quarn::engine::sessions {
namespace {

namespace fs = std::filesystem;
using proto::AgentEvent;
using Kind = ToolOutputError::Kind;

AgentEvent call(std::string id, proto::ToolCall c) { return AgentEvent{AgentEvent::ToolCall{std::move(id), std::move(c)}}; }
AgentEvent exec(std::string id, std::string command) {
  return call(std::move(id), proto::ToolCall{proto::ToolCall::Exec{std::move(command)}});
}
AgentEvent result(std::string id, std::optional<std::string> output, std::optional<int> exit_code = std::nullopt) {
  AgentEvent::ToolResult r;
  r.id = std::move(id);
  r.output = std::move(output);
  r.exit_code = exit_code;
  return AgentEvent{std::move(r)};
}

// 100,000 bytes of output: 9,999 lines of "abcdefghi\n" and a last "abcdefghij".
std::string hundred_k() {
  std::string out;
  for (int i = 0; i < 9999; ++i) out += "abcdefghi\n";
  out += "abcdefghij";
  return out;
}

class ToolOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal = *RunJournal::open(dir.path(), clock);
    ASSERT_TRUE(journal->append("c1", exec("big", "cat log")));
    ASSERT_TRUE(journal->append("c1", result("big", hundred_k(), 0)));
    ASSERT_TRUE(journal->append("c1", exec("silent", "true")));
    ASSERT_TRUE(journal->append("c1", result("silent", std::nullopt)));
    ASSERT_TRUE(journal->append("c1", call("read", proto::ToolCall{proto::ToolCall::ReadFile{"a.txt"}})));
    ASSERT_TRUE(journal->append("c1", exec("running", "sleep 100")));
    ASSERT_TRUE(journal->append("c1", exec("utf", "printf")));
    ASSERT_TRUE(journal->append("c1", result("utf", std::string(49151, 'a') + "é" + "z")));
    ASSERT_TRUE(journal->append(
        "c1", AgentEvent{AgentEvent::Subagent("agent-1", exec("inner", "echo hi"))}));
    ASSERT_TRUE(journal->append("c1", AgentEvent{AgentEvent::Subagent("agent-1", result("inner", "hi\n", 0))}));
  }
  std::expected<ToolOutputChunk, ToolOutputError> read(std::string_view doc, std::string_view id, std::uint64_t at) {
    return tool_output::read(*journal, doc, id, at);
  }

  quarn::testing::TempDir dir;
  core::ManualMonotonicClock clock;
  std::shared_ptr<RunJournal> journal;
};

TEST_F(ToolOutputTest, PagesAHundredThousandBytes) {
  std::vector<std::uint64_t> ends;
  std::string whole;
  std::uint64_t at = 0;
  for (;;) {
    auto page = read("c1", "big", at);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->bytes, 100000u);
    EXPECT_EQ(page->lines, 10000u);
    EXPECT_FALSE(page->trimmed);
    EXPECT_EQ(page->exit_code, 0);
    whole += page->text;
    ends.push_back(page->next_offset);
    at = page->next_offset;
    if (page->done) break;
  }
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{49152, 98304, 100000}));
  EXPECT_EQ(whole, hundred_k());

  auto end = read("c1", "big", 100000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, "");
  EXPECT_TRUE(end->done);
  auto past = read("c1", "big", 100001);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "That offset isn't inside the output.");
}

TEST_F(ToolOutputTest, PagesNeverSplitACharacter) {
  auto first = read("c1", "utf", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->next_offset, 49151u) << "the two-byte character moves to the next page";
  auto inside = read("c1", "utf", 49152);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind, Kind::kBadOffset);
  auto second = read("c1", "utf", 49151);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "éz");
  EXPECT_TRUE(second->done);
}

TEST_F(ToolOutputTest, AnswersForEveryOtherCase) {
  struct Case {
    std::string doc, id;
    std::string message;
  };
  const Case cases[] = {
      {"c1", "read", "Only a command's output can be shown in full."},
      {"c1", "running", "This command has no output yet."},
      {"c1", "unknown-id", "This command's whole output isn't kept on the device that ran it."},
      {"other-chat", "big", "This command's whole output isn't kept on the device that ran it."},
  };
  for (const auto& c : cases) {
    auto r = read(c.doc, c.id, 0);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.message) << c.id;
  }
  auto silent = read("c1", "silent", 0);
  ASSERT_TRUE(silent);
  EXPECT_EQ(json::to_string(*silent), R"({"text":"","nextOffset":0,"done":true,"bytes":0,"lines":0,"trimmed":false})");
}

TEST_F(ToolOutputTest, SubagentDocumentsReadTheParentJournal) {
  EXPECT_EQ(tool_output::journal_chat("c1--sub--agent-1"), "c1");
  EXPECT_EQ(tool_output::journal_chat("c1--sub--a--sub--b"), "c1");
  EXPECT_EQ(tool_output::journal_chat("c1"), "c1");
  auto inner = read("c1--sub--agent-1", "inner", 0);
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(inner->text, "hi");
  EXPECT_EQ(json::to_string(*inner),
            R"({"text":"hi","nextOffset":2,"done":true,"bytes":2,"lines":1,"trimmed":false,"exitCode":0})");
}

TEST_F(ToolOutputTest, SecretsAreNeverPaged) {
  ASSERT_TRUE(journal->append("c2", exec("env", "printenv")));
  ASSERT_TRUE(journal->append("c2", result("env", "API_KEY=sk-123\n")));
  auto page = read("c2", "env", 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->text, "(output not kept: may contain secrets)");
}

// The run table of a test: one chat with background work.
class FakeBackground final : public BackgroundOutputs {
 public:
  std::optional<BackgroundTaskOutput> output(std::string_view task_id) override {
    if (task_id == "boom") throw std::runtime_error("reader failed");
    if (task_id != "t1") return std::nullopt;
    return BackgroundTaskOutput{"building...\n", true};
  }
};
class FakeRuns final : public RunTableView {
 public:
  std::shared_ptr<BackgroundOutputs> background_work(std::string_view chat_id) override {
    ++lookups;
    if (chat_id != "c1") return nullptr;
    return std::make_shared<FakeBackground>();
  }
  int lookups = 0;
};

TEST_F(ToolOutputTest, RpcReadsRunOnTheBlockingPool) {
  rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  auto h = runtime.handle();
  auto page = rt::block_on(h, read_tool_output(h, journal, "c1", "big", 98304));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->text.size(), 1696u);

  // A journal that can't be opened.
  fs::create_symlink("c3.jsonl", dir.path() / "c3.jsonl");
  auto failing = rt::block_on(h, read_tool_output(h, journal, "c3", "t", 0));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "io: Too many levels of symbolic links (os error 40)");

  FakeRuns runs;
  EXPECT_EQ(rt::block_on(h, read_background_output(h, runs, "c1", "t1")),
            (BackgroundTaskOutput{"building...\n", true}));
  EXPECT_EQ(rt::block_on(h, read_background_output(h, runs, "c1", "t9")), std::nullopt);
  EXPECT_EQ(rt::block_on(h, read_background_output(h, runs, "c1", "boom")), std::nullopt);
  EXPECT_EQ(rt::block_on(h, read_background_output(h, runs, "no-run", "t1")), std::nullopt);
  EXPECT_EQ(runs.lookups, 4);
}

}  // namespace
}  // namespace quarn::engine::sessions
