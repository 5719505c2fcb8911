#include "adapters/claude/fork_tail.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json/parse.h"

namespace quarn::claude {
namespace {

namespace fs = std::filesystem;

TEST(ClaudeForkTail, FollowsTheTranscriptAndGivesUp) {
  fs::path root = fs::temp_directory_path() / ("quarn-claude-fork-" + std::to_string(::getpid()));
  fs::create_directories(root / "projects" / "p" / "s1" / "subagents");
  rt::ManualClock clock;

  Normalizer n;
  auto started = parse_frame(
      R"({"type":"system","subtype":"task_started","subagent_type":"g","task_id":"k1","session_id":"s1","description":"/review"})");
  (void)n.normalize(std::move(*started), false);
  auto fork = n.fork_to_follow();
  ASSERT_TRUE(fork);
  ForkTail tail(root, *fork, clock);
  EXPECT_TRUE(tail.read().empty());
  EXPECT_FALSE(tail.found());

  fs::path file = root / "projects" / "p" / "s1" / "subagents" / "agent-k1.jsonl";
  {
    std::ofstream out(file);
    out << R"({"type":"assistant","uuid":"u1","message":{"content":[{"type":"text","text":"looking"}]}})" "\n"
        << "not json\n"
        << R"({"type":"assistant","uuid":"u2")";
  }
  auto records = tail.read();
  ASSERT_EQ(records.size(), 1u);
  auto events = n.fork_record(records[0]);
  ASSERT_EQ(events.size(), 1u);
  std::ofstream(file, std::ios::app) << R"(,"message":{"content":[]}})" "\n";
  records = tail.read();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].as_object().at("uuid").as_string(), "u2");

  // Unsafe ids are never followed.
  Normalizer unsafe;
  auto bad = parse_frame(
      R"({"type":"system","subtype":"task_started","subagent_type":"g","task_id":"../x","session_id":"s1","description":"/fix"})");
  (void)unsafe.normalize(std::move(*bad), false);
  EXPECT_FALSE(unsafe.fork_to_follow());

  // A missing transcript is searched for 10 s.
  ForkTail missing(root, Normalizer::ForkToFollow{"forked-command-x-k9", "s1", "k9"}, clock);
  (void)missing.read();
  EXPECT_FALSE(missing.gave_up());
  clock.advance(std::chrono::milliseconds(9800));
  (void)missing.read();
  EXPECT_TRUE(missing.gave_up());
  fs::remove_all(root);
}

}  // namespace
}  // namespace quarn::claude
