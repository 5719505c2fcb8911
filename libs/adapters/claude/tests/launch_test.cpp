// The request-to-argument translations and the inline image rules.
#include "adapters/claude/launch.h"

#include <gtest/gtest.h>

#include "adapters/claude/session.h"
#include "base/json/writer.h"

namespace quarn::claude {
namespace {

using RL = proto::ReasoningLevel;

std::vector<std::string> tail_after_base(const proto::RunRequest& r) {
  auto a = launch_args(r);
  return std::vector<std::string>(a.begin() + static_cast<std::ptrdiff_t>(base_args().size()), a.end());
}

TEST(ClaudeLaunchArgs, Table) {
  struct Case {
    const char* name;
    std::function<void(proto::RunRequest&)> set;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plan and auto-approve", [](auto& r) { r.plan = r.auto_approve = true; },
       {"--permission-mode", "plan", "--allow-dangerously-skip-permissions"}},
      {"auto-approve", [](auto& r) { r.auto_approve = true; },
       {"--permission-mode", "bypassPermissions", "--dangerously-skip-permissions"}},
      {"full access alone", [](auto& r) { r.access = proto::AccessMode::kFullAccess; }, {"--permission-mode", "default"}},
      {"xhigh on haiku", [](auto& r) { r.reasoning = RL::kXhigh; r.model = "claude-haiku-4-5"; },
       {"--model", "claude-haiku-4-5", "--effort", "max", "--permission-mode", "default"}},
      {"xhigh on sonnet 5", [](auto& r) { r.reasoning = RL::kXhigh; r.model = "claude-sonnet-5"; },
       {"--model", "claude-sonnet-5", "--effort", "xhigh", "--permission-mode", "default"}},
      {"xhigh without model", [](auto& r) { r.reasoning = RL::kXhigh; }, {"--effort", "max", "--permission-mode", "default"}},
      {"ultracode", [](auto& r) { r.reasoning = RL::kUltracode; r.model = "claude-opus-4-8"; },
       {"--model", "claude-opus-4-8", "--effort", "xhigh", "--permission-mode", "default", "--settings",
        R"({"ultracode":true})"}},
      {"fast and thinking", [](auto& r) { r.model_options["fastMode"] = "on"; r.model_options["thinking"] = true; },
       {"--permission-mode", "default", "--settings", R"({"fastMode":true,"alwaysThinkingEnabled":true})"}},
      {"options that are not on", [](auto& r) { r.model_options["fastMode"] = "yes"; r.model_options["thinking"] = 1; },
       {"--permission-mode", "default"}},
      {"window 1M keeps the model", [](auto& r) { r.model = "claude-opus-4-7"; r.model_options["contextWindow"] = "1M"; },
       {"--model", "claude-opus-4-7", "--permission-mode", "default"}},
  };
  for (const auto& c : cases) {
    proto::RunRequest r;
    r.access = proto::AccessMode::kSupervised;
    c.set(r);
    EXPECT_EQ(tail_after_base(r), c.expected) << c.name;
  }
}

TEST(ClaudeLaunchArgs, FlagSettingsKeepEveryKey) {
  proto::RunRequest r;
  r.reasoning = RL::kUltrathink;
  EXPECT_EQ(json::write(flag_settings(r)),
            R"({"effortLevel":null,"fastMode":null,"alwaysThinkingEnabled":null,"ultracode":null})");
  r.reasoning = RL::kHigh;
  r.model_options["thinking"] = "true";
  EXPECT_EQ(json::write(flag_settings(r)),
            R"({"effortLevel":"high","fastMode":null,"alwaysThinkingEnabled":true,"ultracode":null})");
}

TEST(ClaudeImages, MediaTypeByNameThenBytes) {
  const std::string png = "\x89PNG\r\n";
  const std::string jpeg = "\xFF\xD8\xFF\xE0";
  EXPECT_EQ(image_media_type("photo.PNG", jpeg), "image/png");
  EXPECT_EQ(image_media_type("scan", png), "image/png");
  EXPECT_EQ(image_media_type(".png", jpeg), "image/jpeg");
  EXPECT_EQ(image_media_type("a.gif", ""), "image/gif");
  EXPECT_EQ(image_media_type("x", std::string("RIFF\0\0\0\0WEBP", 12)), "image/webp");
  EXPECT_EQ(image_media_type("notes.txt", "hello"), std::nullopt);
}

}  // namespace
}  // namespace quarn::claude
