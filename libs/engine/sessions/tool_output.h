// The tool output reader: pages through the whole output of a command that an
// agent ran, from this device's run journal (the transcript keeps only its end).
//
//   auto page = tool_output::read(journal, "chat-1", "call-7", 0);
//   while (page && !page->done) page = tool_output::read(journal, "chat-1", "call-7", page->next_offset);
//
// The text paged is the command's output redacted and capped to its last
// 1 MiB, as the transcript keeps it; pages are at most 48 KiB and never split
// a character. Blocking file work; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/codec.h"
#include "engine/sessions/journal_error.h"

namespace quarn::engine::sessions {

class RunJournal;

// One page of a command's output.
struct ToolOutputChunk {
  std::string text;              // at most 49,152 bytes of UTF-8
  std::uint64_t next_offset = 0; // the offset just after the page
  bool done = false;             // the page reaches the end of the text
  std::uint64_t bytes = 0;       // bytes of the whole text paged
  std::uint64_t lines = 0;       // lines of the whole redacted output (0: no output)
  bool trimmed = false;          // the text is only the end of the output
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const ToolOutputChunk&, const ToolOutputChunk&) = default;
};

// Why no page could be read; message() is the sentence for the person.
struct ToolOutputError {
  enum class Kind { kJournal, kNotCommand, kNoOutputYet, kNotKept, kBadOffset };
  Kind kind = Kind::kNotKept;
  std::optional<JournalError> journal;  // for kJournal

  [[nodiscard]] static ToolOutputError of(Kind kind) { return ToolOutputError{kind, std::nullopt}; }
  [[nodiscard]] static ToolOutputError from(JournalError e) { return ToolOutputError{Kind::kJournal, std::move(e)}; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const ToolOutputError&, const ToolOutputError&) = default;
};

namespace tool_output {

inline constexpr std::uint64_t kPageBytes = 49152;
inline constexpr std::uint64_t kKeptBytes = 1048576;

// The chat whose journal holds a document's events: the part of the id
// before the first "--sub--" (a sub-agent's transcript), else the whole id.
[[nodiscard]] std::string_view journal_chat(std::string_view document_id);

// The page of the output of tool call `tool_call_id` of `document_id` that
// starts at byte `offset`.
[[nodiscard]] std::expected<ToolOutputChunk, ToolOutputError> read(RunJournal& journal, std::string_view document_id,
                                                                   std::string_view tool_call_id, std::uint64_t offset);

}  // namespace tool_output
}  // namespace quarn::engine::sessions

namespace quarn::json {

template <>
struct Codec<engine::sessions::ToolOutputChunk> : Record<engine::sessions::ToolOutputChunk> {
  using T = engine::sessions::ToolOutputChunk;
  static constexpr std::string_view kName = "ToolOutputChunk";
  static constexpr auto kFields =
      std::tuple{field("text", &T::text),       field("nextOffset", &T::next_offset),
                 field("done", &T::done),       field("bytes", &T::bytes),
                 field("lines", &T::lines),     field("trimmed", &T::trimmed),
                 field("exitCode", &T::exit_code).skip_if_none()};
};

}  // namespace quarn::json
