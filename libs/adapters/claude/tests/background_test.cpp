#include "adapters/claude/background.h"

#include <gtest/gtest.h>

namespace quarn::claude {
namespace {

Frame frame(std::string_view line) {
  auto f = parse_frame(line);
  EXPECT_TRUE(f) << line;
  return f ? std::move(*f) : Frame{OtherFrame{}};
}

TEST(ClaudeBackgroundShells, OutputMarker) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Output is being written to: /tmp/t/abc.output. Check it later.", "/tmp/t/abc.output"},
      {"Command running.\nOutput is being written to: /tmp/t/log.txt. More\nnext", "/tmp/t/log.txt"},
      {"Output is being written to: \nx", std::nullopt},
      {"Output is being written to: ...", std::nullopt},
      {"no marker", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(announced_output_path(text), want) << text;
}

TEST(ClaudeBackgroundShells, ReportsCommandsAndOutputs) {
  base::FakeClock clock(1'000'000);
  BackgroundShells shells(clock);
  EXPECT_FALSE(shells.observe(frame(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"  npm run dev "}}]}})")));
  EXPECT_FALSE(shells.observe(frame(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":[{"type":"text","text":"Output is being written to: /tmp/x/t1.output. Use it."}]}]}})")));
  EXPECT_EQ(shells.output_dir(), std::filesystem::path("/tmp/x"));
  EXPECT_FALSE(shells.observe(frame(R"({"type":"system","subtype":"task_started","task_id":"t1","tool_use_id":"b1"})")));
  const char* report =
      R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_type":"local_bash","task_id":"t1","description":" dev server "},{"task_type":"local_agent","task_id":"a"},{"task_type":"local_bash","task_id":"t2"}]})";
  EXPECT_TRUE(shells.observe(frame(report)));
  clock.advance_ms(5000);
  EXPECT_FALSE(shells.observe(frame(report)));  // unchanged
  auto tasks = shells.published_tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].command, "npm run dev");
  EXPECT_EQ(tasks[0].description, "dev server");
  EXPECT_EQ(tasks[0].started_at.unix_millis(), 1'000'000);
  EXPECT_EQ(tasks[1].command, "Background command");
  EXPECT_FALSE(tasks[1].description);
  auto files = shells.output_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].second, "/tmp/x/t1.output");
  EXPECT_EQ(files[1].second, "/tmp/x/t2.output");

  // Reordered: changed, times kept. Dropped and back: a new time.
  EXPECT_TRUE(shells.observe(frame(
      R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_type":"local_bash","task_id":"t2"},{"task_type":"local_bash","task_id":"t1","description":"dev server"}]})")));
  EXPECT_EQ(shells.tasks()[1].since.unix_millis(), 1'000'000);
  EXPECT_TRUE(shells.observe(frame(R"({"type":"system","subtype":"background_tasks_changed","tasks":[]})")));
  EXPECT_TRUE(shells.observe(frame(
      R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_type":"local_bash","task_id":"t1","description":"dev server"}]})")));
  EXPECT_EQ(shells.tasks()[0].since.unix_millis(), 1'005'000);

  EXPECT_FALSE(shells.observe(frame(R"({"type":"system","subtype":"task_notification","task_id":"t1"})")));
  EXPECT_EQ(shells.published_tasks()[0].command, "dev server");
}

TEST(ClaudeBackgroundShells, PendingIsCapped) {
  base::FakeClock clock;
  BackgroundShells shells(clock);
  for (int i = 0; i <= 256; ++i) {
    shells.observe(frame(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b)" + std::to_string(i) +
                         R"(","name":"Bash","input":{"command":"c)" + std::to_string(i) + R"("}}]}})"));
  }
  shells.observe(frame(R"({"type":"system","subtype":"task_started","task_id":"t0","tool_use_id":"b0"})"));
  shells.observe(frame(R"({"type":"system","subtype":"task_started","task_id":"t1","tool_use_id":"b1"})"));
  shells.observe(frame(
      R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_type":"local_bash","task_id":"t0"},{"task_type":"local_bash","task_id":"t1"}]})"));
  auto tasks = shells.published_tasks();
  EXPECT_EQ(tasks[0].command, "Background command");
  EXPECT_EQ(tasks[1].command, "c1");
}

}  // namespace
}  // namespace quarn::claude
