// The scripted fake `claude` driven end to end: its output goes through the
// line reader, parse_frame and the Normalizer; its input is what we wrote.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "adapters/claude/normalize.h"
#include "adapters/claude/wire.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "harness/lossy_lines.h"
#include "rt/process.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::claude {
namespace {

using boost::asio::awaitable;

class FakeClaudeTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kLimit{20};

  void SetUp() override {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-fake-claude-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_ / "config");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  struct Outcome {
    std::vector<std::string> events;  // JSON of each event
    std::vector<std::string> parse_errors;
    std::vector<std::string> stderr_lines;
    std::string stdin_log;
    int exit_code = -1;
  };

  Outcome run_scenario(const std::string& scenario, std::vector<std::string> input) {
    std::ofstream(dir_ / "scenario", std::ios::binary) << scenario;
    rt::Command cmd{.program = QUARN_FAKE_CLAUDE};
    cmd.env = {{"FAKE_CLAUDE_SCENARIO", (dir_ / "scenario").string()},
               {"FAKE_CLAUDE_STDIN_LOG", (dir_ / "stdin.log").string()},
               {"CLAUDE_CONFIG_DIR", (dir_ / "config").string()}};
    cmd.kill_on_drop = true;
    auto body = [](rt::Handle h, rt::Command cmd, std::vector<std::string> input) -> awaitable<Outcome> {
      Outcome out;
      auto child = rt::Child::spawn(h, cmd);
      if (!child) throw std::runtime_error(child.error().message());
      auto in = child->take_stdin();
      std::string bytes;
      for (const auto& line : input) bytes += line + "\n";
      co_await boost::asio::async_write(*in, boost::asio::buffer(bytes), boost::asio::use_awaitable);
      in->close();
      harness::LossyLines err(h, child->take_stderr()->release());
      harness::LossyLines lines(h, child->take_stdout()->release());
      Normalizer n;
      for (;;) {
        auto next = co_await lines.next_line();
        if (!next || !*next) break;
        std::string_view line = base::trim(**next);
        if (line.empty()) continue;
        auto frame = parse_frame(line);
        if (!frame) {
          out.parse_errors.push_back(frame.error().message);
          continue;
        }
        for (const auto& e : n.normalize(std::move(*frame), false)) out.events.push_back(json::to_string(e));
      }
      for (;;) {
        auto next = co_await err.next_line();
        if (!next || !*next) break;
        out.stderr_lines.push_back(std::move(**next));
      }
      auto status = co_await child->wait_exit();
      out.exit_code = status.code.value_or(-1);
      co_return out;
    };
    auto r = rt::block_on(runtime_.handle(),
                          rt::timeout(runtime_.clock(), kLimit, body(runtime_.handle(), cmd, std::move(input))));
    if (!r) throw std::runtime_error("fake claude run timed out");
    Outcome out = std::move(*r);
    std::ifstream log(dir_ / "stdin.log", std::ios::binary);
    out.stdin_log.assign(std::istreambuf_iterator<char>(log), {});
    return out;
  }

  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::filesystem::path dir_;
};

TEST_F(FakeClaudeTest, VersionAnswers) {
  rt::Command cmd{.program = QUARN_FAKE_CLAUDE, .args = {"--version"}};
  auto text = rt::block_on(runtime_.handle(), [](rt::Handle h, rt::Command cmd) -> awaitable<std::string> {
    auto child = rt::Child::spawn(h, cmd);
    auto pipe = child->take_stdout();
    std::string out = co_await rt::read_to_end(*pipe);
    co_await child->wait_exit();
    co_return out;
  }(runtime_.handle(), cmd));
  EXPECT_EQ(text, "2.1.200 (Claude Code)\n");
}

TEST_F(FakeClaudeTest, TurnThroughReaderParserAndNormalizer) {
  const std::string scenario =
      "read\n"
      "read\n"
      "err starting up\n"
      "err_repeat 2000 x\n"
      R"(out {"type":"system","subtype":"init","model":null,"tools":["Bash"],"cwd":"/w","session_id":"s1"})" "\n"
      "out \n"
      R"(out {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"hi \ud83d there"}}})" "\n"
      "out this is not json\n"
      R"(out {"type":"assistant","message":{"model":"opus","content":[{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"false"}}]}})" "\n"
      R"(out {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","is_error":true,"content":"Exit code 2\nboom"}]}})" "\n"
      R"(out {"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour"}})" "\n"
      R"(out {"type":"future_frame","x":1})" "\n"
      R"(out {"type":"result","subtype":"success","is_error":true,"session_id":"s1","result":"cut of)" "\n"
      "transcript projects/p/s1.jsonl {\"type\":\"user\",\"message\":{\"content\":\"hi\"}}\n"
      "drain\n"
      "exit 3\n";
  std::vector<std::string> input = {initialize_request_line(kInitializeRequestId),
                                    prompt_line("hello", "00000000-0000-4000-8000-000000000000", {})};
  auto out = run_scenario(scenario, input);
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stdin_log, input[0] + "\n" + input[1] + "\n");
  ASSERT_EQ(out.parse_errors.size(), 1u);
  ASSERT_EQ(out.stderr_lines.size(), 2u);
  EXPECT_EQ(out.stderr_lines[1].size(), 2000u);

  ASSERT_EQ(out.events.size(), 7u);
  EXPECT_NE(out.events[0].find(R"("type":"sessionStarted","harness":"claude-code","model":"","tools":["Bash"])"),
            std::string::npos)
      << out.events[0];
  EXPECT_EQ(out.events[1], "{\"type\":\"textDelta\",\"text\":\"hi \xEF\xBF\xBD there\"}");
  EXPECT_EQ(out.events[2], R"({"type":"toolCall","id":"b1","call":{"kind":"exec","command":"false"}})");
  EXPECT_NE(out.events[3].find("assistantMessageCompleted"), std::string::npos);
  EXPECT_EQ(out.events[4], R"({"type":"toolResult","id":"b1","isError":true,"output":"boom","exitCode":2})");
  EXPECT_EQ(out.events[5],
            "{\"type\":\"error\",\"message\":\"Claude 5-hour limit reached \xE2\x80\x94 the turn was blocked. "
            "Try again after it resets.\"}");
  // The cut-off result is salvaged; the limit was already reported.
  EXPECT_EQ(out.events[6], R"({"type":"done","status":"errored","result":null,"error":null,"sessionId":"s1"})");

  auto [restored, kind] = Normalizer::restore_spawns(dir_ / "config", "s1");
  EXPECT_EQ(kind, TranscriptKind::kConversation);
}

}  // namespace
}  // namespace quarn::claude
