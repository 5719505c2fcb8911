// The run journal's shared state: every open chat journal behind one mutex,
// also held by the "journal-flush" thread.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <filesystem>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/core/io_error.h"
#include "engine/core/monotonic_clock.h"
#include "engine/sessions/run_journal.h"

namespace spdlog {
class logger;
}

namespace quarn::engine::sessions::internal {

inline constexpr std::size_t kMaxOpenJournals = 16;
inline constexpr std::size_t kWriteNowBytes = 65536;
inline constexpr std::size_t kMaxPendingBytes = 8 * 1024 * 1024;
inline constexpr auto kWriteAfterAppend = std::chrono::milliseconds(100);
inline constexpr auto kWriteWhenIdle = std::chrono::seconds(1);

struct ChatJournal {
  std::string pending;
  std::optional<core::MonotonicClock::TimePoint> pending_since;
  std::uint64_t next_seq = 1;
  int fd = -1;
  bool needs_newline = false;
  bool failing = false;

  ChatJournal() = default;
  ChatJournal(const ChatJournal&) = delete;
  ChatJournal& operator=(const ChatJournal&) = delete;
  ~ChatJournal();
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct JournalShared {
  explicit JournalShared(core::MonotonicClock& c) : clock(c) {}

  core::MonotonicClock& clock;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> closed{false};
  // Keyed by chat id (not the stem).
  std::unordered_map<std::string, ChatJournal, StringHash, std::equal_to<>> chats;

  // Writes the chat's pending bytes (the caller holds `mu`); an error only when
  // bytes were dropped.
  std::expected<void, core::IoError> write_and_retry(std::string_view chat, ChatJournal& journal);
  void flush_locked(std::string_view chat);
  void flush_all_locked();
  // The "journal-flush" thread's body.
  void flush_idle();
};

// Decodes one journal line (white space around the JSON text allowed); the
// error's text when it doesn't decode.
std::expected<JournalLine, std::string> decode_line(std::string_view line);

// The logger of the journal.
const std::shared_ptr<spdlog::logger>& journal_log();

}  // namespace quarn::engine::sessions::internal
