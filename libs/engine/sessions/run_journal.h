// RunJournal: each chat's append-only journal of every agent event its runs
// produced on this device, with the backwards readers and the small marker
// files that live beside it.
//
// Files in the journal folder (the data directory's `journals`), per chat,
// named by the chat id's stem (core::safe_file_name):
//   <stem>.jsonl     one {"seq":N,"event":{"type":…}} per line, seq counting from 1
//   <stem>.resume    resume-attempt ledger: "<count> <time>"
//   <stem>.stopped   user-stop marker (empty)
//   <stem>.shutdown  shutdown-interrupt marker: one signed decimal integer
//
//   auto journal = *RunJournal::open(data.journals());
//   auto seq = journal->append("c1", event);    // buffered; `done` is written at once
//   auto events = journal->events_rev("c1");    // newest first
//
// Writing: lines gather in memory per chat and reach the file when the oldest
// one is 100 ms old (checked at the next append), when 64 KiB have gathered,
// at a `done` event, or from the "journal-flush" thread 1 s after the oldest
// was appended. Files are never synced to disk: durability is left to the
// operating system. At most 16 chat files are open at a time. A failed write
// keeps up to 8 MiB per chat for the next attempt, then drops them (logged
// with their count).
//
// Thread-safety: every member is safe from any thread. append, flush and the
// readers do blocking file work (call them from blocking threads when on the
// task runtime); one mutex guards every open chat journal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/io_error.h"
#include "engine/core/monotonic_clock.h"
#include "engine/sessions/journal_error.h"
#include "proto/agent_event.h"

namespace quarn::engine::sessions {

namespace internal {
class RevLines;
struct JournalShared;
}  // namespace internal

// One line of a chat's journal.
struct JournalLine {
  std::uint64_t seq = 0;
  proto::AgentEvent event;
  friend bool operator==(const JournalLine&, const JournalLine&) = default;
};

// The newest call with one tool call id and the newest result journaled after it.
struct ToolExchange {
  struct Result {
    std::optional<std::string> output;
    std::optional<std::int32_t> exit_code;
    bool is_error = false;
    friend bool operator==(const Result&, const Result&) = default;
  };
  proto::ToolCall call;
  std::optional<Result> result;
};

// A chat's journal lines, newest first. Skips (and logs) lines that are not
// UTF-8 or don't decode, and blank lines silently. Owns its open file until it
// ends or is dropped; one owner at a time.
class RevEvents {
 public:
  RevEvents();
  RevEvents(std::filesystem::path path, std::unique_ptr<internal::RevLines> lines);
  RevEvents(RevEvents&&) noexcept;
  RevEvents& operator=(RevEvents&&) noexcept;
  ~RevEvents();

  // The next older line; an I/O error (after which nothing more comes); or
  // nothing at the end.
  [[nodiscard]] std::optional<std::expected<JournalLine, core::IoError>> next();

 private:
  std::filesystem::path path_;
  std::unique_ptr<internal::RevLines> lines_;
};

class RunJournal {
 public:
  // Creates `folder` with its parents and starts the "journal-flush" thread,
  // whose timing follows `clock` (which must outlive the journal).
  [[nodiscard]] static std::expected<std::shared_ptr<RunJournal>, core::IoError> open(
      const std::filesystem::path& folder, core::MonotonicClock& clock = core::steady_monotonic_clock());

  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;
  // Stops and joins the flushing thread, then writes what is pending.
  ~RunJournal();

  // Appends `event` to the chat's journal and returns the line's seq. An
  // error means the line may be missing from the file; the caller logs it and
  // carries on.
  [[nodiscard]] std::expected<std::uint64_t, JournalError> append(std::string_view chat_id,
                                                                  const proto::AgentEvent& event);
  // Writes the chat's pending lines now (failures follow the retry rules).
  void flush(std::string_view chat_id);
  void flush_all();

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // (path of <stem>.jsonl, path of <stem>.resume) in `folder`.
  [[nodiscard]] static std::pair<std::filesystem::path, std::filesystem::path> journal_paths(
      const std::filesystem::path& folder, std::string_view chat_id);
  [[nodiscard]] std::filesystem::path journal_path(std::string_view chat_id) const;
  [[nodiscard]] std::filesystem::path stop_path(std::string_view chat_id) const;
  [[nodiscard]] std::filesystem::path resume_path(std::string_view chat_id) const;
  [[nodiscard]] std::filesystem::path shutdown_path(std::string_view chat_id) const;

  // ----- readers ----------------------------------------------------------

  // The chat's lines newest first, after flushing the chat; a chat without a
  // journal gives an empty iterator.
  [[nodiscard]] std::expected<RevEvents, core::IoError> events_rev(std::string_view chat_id);
  // Sorted stems of the journals whose last decodable event is not `done`.
  [[nodiscard]] std::expected<std::vector<std::string>, core::IoError> stale_sessions();
  // The newest call with `tool_call_id` (also inside sub-agent events) and
  // the newest result with that id journaled after it; nothing when this
  // journal holds no such call.
  [[nodiscard]] std::expected<std::optional<ToolExchange>, JournalError> tool_exchange(
      std::string_view chat_id, std::string_view tool_call_id);

  // ----- markers (whole-file writes, outside the journal's lock) -----------

  [[nodiscard]] bool user_stopped(std::string_view chat_id) const;
  void note_user_stop(std::string_view chat_id) const;
  void clear_user_stop(std::string_view chat_id) const;
  // Resume attempts still counting: 0 when the ledger is missing, unreadable,
  // or its time is earlier than `since`.
  [[nodiscard]] std::uint32_t resume_attempts(std::string_view chat_id, std::int64_t since) const;
  // Records one more attempt at `now` and returns the new count.
  std::uint32_t note_resume_attempt(std::string_view chat_id, std::int64_t now, std::int64_t since) const;
  void clear_resume_attempts(std::string_view chat_id) const;
  void note_shutdown_interrupt(std::string_view chat_id, std::int64_t at) const;
  // (stem, value) of every shutdown marker, sorted.
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::int64_t>>, core::IoError>
  shutdown_interrupts() const;

 private:
  RunJournal(std::filesystem::path folder, std::shared_ptr<internal::JournalShared> shared);

  std::filesystem::path folder_;
  std::shared_ptr<internal::JournalShared> shared_;
  std::thread flusher_;
};

}  // namespace quarn::engine::sessions
