// The journal's readers (backwards events, unfinished runs, tool exchanges)
// and its marker files.
#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json/codec.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "base/utf8.h"
#include "engine/internal/file_io.h"
#include "engine/sessions/internal/journal_shared.h"
#include "engine/sessions/internal/rev_lines.h"
#include "engine/sessions/run_journal.h"

namespace quarn::json {

template <>
struct Codec<engine::sessions::JournalLine> : Record<engine::sessions::JournalLine> {
  using T = engine::sessions::JournalLine;
  static constexpr std::string_view kName = "JournalLine";
  static constexpr auto kFields = std::tuple{field("seq", &T::seq), field("event", &T::event)};
};

}  // namespace quarn::json

namespace quarn::engine::sessions {
namespace fs = std::filesystem;

namespace internal {

std::expected<JournalLine, std::string> decode_line(std::string_view line) {
  auto parsed = json::from_str<JournalLine>(line);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

}  // namespace internal

namespace {

bool is_blank(std::string_view s) { return base::trim(s).empty(); }

// Reads the stem's file `<folder>/<name>` and tells whether its name has
// exactly the extension `ext` and a UTF-8 stem.
std::optional<std::string> stem_with_extension(const fs::path& path, std::string_view ext) {
  const std::string name = path.filename().string();
  if (!path.has_extension() || path.extension().string() != "." + std::string(ext)) return std::nullopt;
  std::string stem = path.stem().string();
  if (!base::is_valid_utf8(stem) || name.empty()) return std::nullopt;
  return stem;
}

std::expected<std::vector<fs::path>, core::IoError> list_folder(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(core::IoError::from_errno(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(core::IoError::from_errno(ec.value()));
    out.push_back(it->path());
  }
  if (ec) return std::unexpected(core::IoError::from_errno(ec.value()));
  return out;
}

// Parses an unsigned 32-bit count: decimal, an optional leading "+".
std::optional<std::uint32_t> parse_count(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.front() == '+' || word.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
  return v;
}

// Parses a signed 64-bit decimal with an optional leading "+" or "-".
std::optional<std::int64_t> parse_i64(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && white(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !white(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

const proto::AgentEvent& unwrap_subagents(const proto::AgentEvent& event) {
  const proto::AgentEvent* e = &event;
  while (const auto* sub = std::get_if<proto::AgentEvent::Subagent>(&e->event)) {
    if (!sub->event) break;
    e = sub->event.get();
  }
  return *e;
}

}  // namespace

// ----- RevEvents --------------------------------------------------------------

RevEvents::RevEvents() = default;
RevEvents::RevEvents(fs::path path, std::unique_ptr<internal::RevLines> lines)
    : path_(std::move(path)), lines_(std::move(lines)) {}
RevEvents::RevEvents(RevEvents&&) noexcept = default;
RevEvents& RevEvents::operator=(RevEvents&&) noexcept = default;
RevEvents::~RevEvents() = default;

std::optional<std::expected<JournalLine, core::IoError>> RevEvents::next() {
  while (lines_) {
    auto line = lines_->next();
    if (!line) {
      lines_.reset();
      return std::nullopt;
    }
    if (!*line) {
      lines_.reset();
      return std::unexpected(std::move(line->error()));
    }
    const std::string& text = **line;
    if (!base::is_valid_utf8(text)) {
      internal::journal_log()->warn(log::event("journal: skipping non-UTF-8 line", {{"path", path_.string()}}));
      continue;
    }
    if (is_blank(text)) continue;
    auto decoded = internal::decode_line(text);
    if (!decoded) {
      internal::journal_log()->warn(
          log::event("journal: skipping malformed line", {{"path", path_.string()}, {"error", decoded.error()}}));
      continue;
    }
    return std::move(*decoded);
  }
  return std::nullopt;
}

// ----- readers ------------------------------------------------------------------

std::expected<RevEvents, core::IoError> RunJournal::events_rev(std::string_view chat_id) {
  flush(chat_id);
  const fs::path path = journal_path(chat_id);
  auto lines = internal::RevLines::open(path);
  if (!lines) return std::unexpected(std::move(lines.error()));
  if (!*lines) return RevEvents();
  return RevEvents(path, std::make_unique<internal::RevLines>(std::move(**lines)));
}

std::expected<std::vector<std::string>, core::IoError> RunJournal::stale_sessions() {
  flush_all();
  auto entries = list_folder(folder_);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> stale;
  for (const auto& path : *entries) {
    auto stem = stem_with_extension(path, "jsonl");
    if (!stem) continue;
    auto lines = internal::RevLines::open(path);
    if (!lines) return std::unexpected(std::move(lines.error()));
    if (!*lines) continue;
    RevEvents events(path, std::make_unique<internal::RevLines>(std::move(**lines)));
    auto last = events.next();
    if (!last) continue;
    if (!*last) return std::unexpected(std::move(last->error()));
    if (!std::holds_alternative<proto::AgentEvent::Done>((*last)->event.event)) stale.push_back(std::move(*stem));
  }
  std::sort(stale.begin(), stale.end());
  return stale;
}

std::expected<std::optional<ToolExchange>, JournalError> RunJournal::tool_exchange(std::string_view chat_id,
                                                                                   std::string_view tool_call_id) {
  flush(chat_id);
  const fs::path path = journal_path(chat_id);
  auto opened = internal::RevLines::open(path);
  if (!opened) return std::unexpected(JournalError::io(std::move(opened.error())));
  if (!*opened) return std::optional<ToolExchange>();
  internal::RevLines& lines = **opened;
  const std::string needle = json::quote(tool_call_id);
  std::optional<ToolExchange::Result> kept;
  for (;;) {
    auto line = lines.next();
    if (!line) return std::optional<ToolExchange>();
    if (!*line) return std::unexpected(JournalError::io(std::move(line->error())));
    const std::string& text = **line;
    if (text.size() < needle.size() ||
        ::memmem(text.data(), text.size(), needle.data(), needle.size()) == nullptr) {
      continue;
    }
    if (!base::is_valid_utf8(text)) continue;
    auto decoded = internal::decode_line(text);
    if (!decoded) {
      internal::journal_log()->warn(
          log::event("journal: skipping malformed line", {{"path", path.string()}, {"error", decoded.error()}}));
      continue;
    }
    const proto::AgentEvent& event = unwrap_subagents(decoded->event);
    if (const auto* result = std::get_if<proto::AgentEvent::ToolResult>(&event.event)) {
      if (result->id == tool_call_id && !kept) kept = ToolExchange::Result{result->output, result->exit_code, result->is_error};
      continue;
    }
    if (const auto* call = std::get_if<proto::AgentEvent::ToolCall>(&event.event)) {
      if (call->id == tool_call_id) return std::optional<ToolExchange>(ToolExchange{call->call, std::move(kept)});
    }
  }
}

// ----- markers --------------------------------------------------------------------

bool RunJournal::user_stopped(std::string_view chat_id) const {
  std::error_code ec;
  return fs::exists(stop_path(chat_id), ec) && !ec;
}

void RunJournal::note_user_stop(std::string_view chat_id) const {
  if (auto ok = engine::internal::write_whole_file(stop_path(chat_id), ""); !ok) {
    internal::journal_log()->warn(
        log::event("stop marker write failed", {{"chat", chat_id}, {"error", ok.error().text}}));
  }
}

void RunJournal::clear_user_stop(std::string_view chat_id) const {
  std::error_code ec;
  fs::remove(stop_path(chat_id), ec);
}

std::uint32_t RunJournal::resume_attempts(std::string_view chat_id, std::int64_t since) const {
  auto text = engine::internal::read_whole_file(resume_path(chat_id));
  if (!text || !base::is_valid_utf8(*text)) return 0;
  const auto words = split_white(*text);
  if (words.empty()) return 0;
  const std::uint32_t count = parse_count(words[0]).value_or(0);
  if (words.size() >= 2) {
    if (auto at = parse_i64(words[1]); at && *at < since) return 0;
  }
  return count;
}

std::uint32_t RunJournal::note_resume_attempt(std::string_view chat_id, std::int64_t now, std::int64_t since) const {
  const std::uint32_t count = resume_attempts(chat_id, since) + 1;
  if (auto ok = engine::internal::write_whole_file(resume_path(chat_id), fmt::format("{} {}", count, now)); !ok) {
    internal::journal_log()->warn(
        log::event("resume-attempt ledger write failed", {{"chat", chat_id}, {"error", ok.error().text}}));
  }
  return count;
}

void RunJournal::clear_resume_attempts(std::string_view chat_id) const {
  std::error_code ec;
  fs::remove(resume_path(chat_id), ec);
}

void RunJournal::note_shutdown_interrupt(std::string_view chat_id, std::int64_t at) const {
  if (auto ok = engine::internal::write_whole_file(shutdown_path(chat_id), std::to_string(at)); !ok) {
    internal::journal_log()->warn(
        log::event("shutdown marker write failed", {{"chat", chat_id}, {"error", ok.error().text}}));
  }
}

std::expected<std::vector<std::pair<std::string, std::int64_t>>, core::IoError> RunJournal::shutdown_interrupts()
    const {
  auto entries = list_folder(folder_);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& path : *entries) {
    auto stem = stem_with_extension(path, "shutdown");
    if (!stem) continue;
    std::int64_t value = 0;
    if (auto text = engine::internal::read_whole_file(path); text && base::is_valid_utf8(*text)) {
      value = parse_i64(base::trim(*text)).value_or(0);
    }
    out.emplace_back(std::move(*stem), value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quarn::engine::sessions
