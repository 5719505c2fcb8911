// One Claude session: the start of a run (resume check, launch or warm
// process, initialize request, first prompt) and the run loop that owns the
// child until the session ends.
//
//   auto stream = co_await claude::start_session(config, std::nullopt, request, context, /*title=*/false);
//   for (;;) { auto item = co_await stream->recv(); if (!item) break; ... }   // exactly one `done` per turn
//
// The loop reads the child's output, answers its control requests through the
// run's ask hook, takes steers (applying a new model, settings or permission
// mode in place), stops the turn or a background task on request, and on
// cancellation interrupts the child and escalates to SIGTERM and SIGKILL.
// A resume Claude Code does not know is relaunched once as a fresh session
// with everything sent replayed.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/claude/launch.h"
#include "adapters/claude/wire.h"
#include "harness/harness.h"

namespace quarn::claude {

// Told to the person when a resume is dropped and the chat goes on fresh.
inline constexpr std::string_view kResumeNotice =
    "The previous Claude session could not be restored, so this chat continues in a new one without its earlier "
    "context.";
inline constexpr std::size_t kEventCapacity = 256;
inline constexpr std::uint64_t kInlineImageLimit = 5 * 1024 * 1024;

struct SessionConfig {
  std::string executable;
  std::chrono::milliseconds interrupt_grace{2000};
  std::chrono::milliseconds shutdown_grace{3000};
  LaunchOptions launch;
};

// "image/jpeg", "image/png", "image/gif" or "image/webp" by extension, else by
// the leading bytes; none otherwise.
[[nodiscard]] std::optional<std::string> image_media_type(const std::filesystem::path& path, std::string_view bytes);

// The attachments that can travel inline, in order; the others stay path references.
[[nodiscard]] std::vector<ImageBlock> load_image_blocks(const std::vector<std::string>& paths);

// The request of a title run: no resume, attachments, worktree, MCP servers,
// model options, plan or auto-approve; full access.
[[nodiscard]] proto::RunRequest title_request(proto::RunRequest request);

// Starts (or, with `warm`, takes over) the child and the session's run loop.
boost::asio::awaitable<std::expected<harness::EventStream, harness::HarnessError>> start_session(
    SessionConfig config, std::optional<ClaudeProcess> warm, proto::RunRequest request, harness::RunContext controls,
    bool title);

}  // namespace quarn::claude
