// Start-up recovery of turns that a crash or an orderly shutdown cut off.
//
//   auto recovered = recover_stale(engine, {.docs = docs, .driver = driver, .runtime = rt.handle()});
//
// Every chat whose journal stops inside a turn, or whose shutdown marker sits
// over the shutdown's closing `done`, gets its turn closed in the transcript,
// the journal (crash only) and its session row. Recent turns with a prompt
// are resumed later by one detached auto-resume task per chat, which waits at
// most 10 s for the engine core's start flags and then dispatches through the
// run driver.
//
// A chat whose document cannot be opened or written is logged ("stale chat
// recovery failed", fields chat and error) and keeps its markers, so the next
// start meets it again; the other chats are recovered all the same.
//
// recover_stale is synchronous and does blocking file and document work: call
// it from a blocking thread when on the task runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sessions/driver_neighbours.h"
#include "engine/sessions/engine.h"
#include "rt/runtime.h"

namespace quarn::engine::sessions {

// Turns older than this are never resumed; attempts older than this do not count.
inline constexpr std::int64_t kRecencyWindowMs = 12LL * 60 * 60 * 1000;
// A chat is resumed while its recent attempt count is at most this.
inline constexpr std::uint32_t kMaxResumeAttempts = 2;

// What happens to one recovered chat.
enum class Pickup : std::uint8_t { kResume, kAwaitingAnswer, kExhausted, kSkip };

[[nodiscard]] std::string_view pickup_name(Pickup pickup);
// The note closing the interrupted turn.
[[nodiscard]] std::string pickup_note(Pickup pickup, std::uint32_t attempts);
// The prompt resent when the cut turn had already produced output.
[[nodiscard]] std::string resume_wrapper(std::string_view prompt);

struct RecoveryWiring {
  std::shared_ptr<ResumeDocHost> docs;  // no automatic resumes without it
  std::shared_ptr<RunDriver> driver;    // no automatic resumes without it
  rt::Handle runtime;                   // where the auto-resume tasks run
};

// The number of chats recovered, or the journal's error when it cannot be listed.
[[nodiscard]] std::expected<std::uint64_t, std::string> recover_stale(const SessionsEngine& engine,
                                                                      const RecoveryWiring& wiring);

}  // namespace quarn::engine::sessions
