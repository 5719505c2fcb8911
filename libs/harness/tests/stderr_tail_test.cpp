#include "harness/stderr_tail.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "harness/jsonl_tail.h"
#include "harness_test_util.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::harness {
namespace {

using testing::TempDir;

rt::ExitStatus exited(int code) { return rt::ExitStatus{code, std::nullopt}; }
rt::ExitStatus killed(int sig) { return rt::ExitStatus{std::nullopt, sig}; }

TEST(StderrTail, KeepsSixTrimmedLinesOfAtMost700Characters) {
  StderrTail tail;
  EXPECT_EQ(tail.snapshot(), std::nullopt);
  tail.push(" \t ");
  EXPECT_EQ(tail.snapshot(), std::nullopt);
  for (int i = 1; i <= 7; ++i) tail.push("  line " + std::to_string(i) + "\n");
  EXPECT_EQ(tail.snapshot(), "line 2\nline 3\nline 4\nline 5\nline 6\nline 7");

  StderrTail wide;
  std::string long_line;
  for (int i = 0; i < 800; ++i) long_line += "\xc3\xa9";
  wide.push(long_line);
  EXPECT_EQ(*wide.snapshot(), long_line.substr(0, 1400));

  // Six 700-character lines are cut to their last 1400 bytes at a character boundary.
  StderrTail many;
  for (int i = 0; i < 6; ++i) many.push(long_line);
  const std::string snap = *many.snapshot();
  EXPECT_LE(snap.size(), 1400u);
  EXPECT_GE(snap.size(), 1399u);
  EXPECT_TRUE(base::is_valid_utf8(snap));
}

TEST(StderrTail, CrashMessages) {
  StderrTail empty;
  EXPECT_EQ(crash_message("codex", exited(1), empty), "codex exited unexpectedly (exit code 1)");
  EXPECT_EQ(crash_message("codex", std::nullopt, empty), "codex exited unexpectedly (still running)");
  EXPECT_EQ(crash_message("codex", rt::ExitStatus{}, empty), "codex exited unexpectedly (unknown exit)");

  StderrTail tail;
  tail.push("Bearer tok");
  EXPECT_EQ(crash_message("claude", killed(9), tail), "claude exited unexpectedly (killed by signal 9): Bearer [REDACTED]");
  // A status read from a real wait.
  EXPECT_EQ(exit_description(rt::ExitStatus::from_wait_status(W_EXITCODE(3, 0))), "exit code 3");
}

TEST(StderrTail, RedactsSecretValues) {
  EXPECT_EQ(redact_secrets("api_key=\"abc123\" next"), "api_key=\"[REDACTED]\" next");
  EXPECT_EQ(redact_secrets("API_KEY=\"abc123\""), "API_KEY=\"[REDACTED]\"");
  EXPECT_EQ(redact_secrets("nothing here, bearer"), "nothing here, bearer");
  EXPECT_EQ(redact_secrets("token sk-abc, ok"), "token [REDACTED], ok");
}

TEST(StderrTail, SettleWaitsForTheReaderButNotLongerThan200ms) {
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};

  StderrTail finished;
  finished.finish();
  rt::block_on(runtime.handle(), finished.settle());  // at once: no timer advanced

  StderrTail silent;
  auto settled = rt::spawn(runtime.handle(), silent.settle());
  clock->wait_armed(1);
  clock->advance(std::chrono::milliseconds(199));
  EXPECT_FALSE(settled.is_finished());
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(settled.wait());

  StderrTail late;
  auto waiting = rt::spawn(runtime.handle(), late.settle());
  clock->wait_armed(1);
  late.push("last words");
  late.finish();
  ASSERT_TRUE(waiting.wait());
  EXPECT_EQ(late.snapshot(), "last words");
}

TEST(TailReader, HandsOutCompleteLinesOnly) {
  TempDir dir;
  const auto path = dir.path() / "t.jsonl";
  jsonl_tail::TailReader reader(path);
  EXPECT_TRUE(reader.read_new().empty());  // missing file
  EXPECT_EQ(reader.consumed(), 0u);

  dir.write("t.jsonl", "{\"a\":1}\n\nnot json\n{\"b\":");
  auto first = reader.read_new();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("a").as_int64(), 1);
  EXPECT_TRUE(reader.read_new().empty());

  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << "2}";
  }
  EXPECT_TRUE(reader.read_new().empty());
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << "\n";
  }
  auto second = reader.read_new();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].at("b").as_int64(), 2);
}

}  // namespace
}  // namespace quarn::harness
