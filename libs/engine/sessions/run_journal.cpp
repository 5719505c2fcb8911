// The journal's writer: appends, the write-and-retry rules, the flushing
// thread and shutdown.
#include "engine/sessions/run_journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "base/json/codec.h"
#include "base/log/logger.h"
#include "engine/core/files.h"
#include "engine/internal/file_io.h"
#include "engine/sessions/internal/journal_shared.h"
#include "engine/sessions/internal/rev_lines.h"

namespace quarn::engine::sessions {
namespace fs = std::filesystem;
using internal::ChatJournal;
using internal::JournalShared;

namespace internal {

const std::shared_ptr<spdlog::logger>& journal_log() {
  static const auto lg = log::logger("quarn::engine::sessions");
  return lg;
}

ChatJournal::~ChatJournal() {
  if (fd >= 0) ::close(fd);
}

std::expected<void, core::IoError> JournalShared::write_and_retry(std::string_view chat, ChatJournal& j) {
  if (j.pending.empty()) return {};
  std::size_t written = 0;
  auto ok = engine::internal::write_all(j.fd, j.pending, written);
  if (ok) {
    j.pending.clear();
    j.pending_since.reset();
    if (j.failing) {
      j.failing = false;
      journal_log()->info(log::event("journal writes recovered", {{"chat", chat}}));
    }
    return {};
  }
  j.pending.erase(0, written);
  if (j.pending.size() > kMaxPendingBytes) {
    const auto lost = static_cast<std::uint64_t>(std::count(j.pending.begin(), j.pending.end(), '\n'));
    j.pending.clear();
    j.pending.shrink_to_fit();
    j.pending_since.reset();
    j.needs_newline = true;
    journal_log()->error(log::event("journal write failed; events dropped",
                                    {{"chat", chat}, {"error", ok.error().text}, {"lost", lost}}));
    return std::unexpected(std::move(ok.error()));
  }
  if (!j.failing) {
    j.failing = true;
    journal_log()->warn(log::event("journal write failed; retrying",
                                   {{"chat", chat}, {"error", ok.error().text}, {"waiting", j.pending.size()}}));
  }
  j.pending_since = clock.now();
  return {};
}

void JournalShared::flush_locked(std::string_view chat) {
  auto it = chats.find(chat);
  if (it != chats.end()) (void)write_and_retry(it->first, it->second);
}

void JournalShared::flush_all_locked() {
  for (auto& [chat, j] : chats) (void)write_and_retry(chat, j);
}

void JournalShared::flush_idle() {
  std::unique_lock lock(mu);
  while (!closed.load()) {
    const auto now = clock.now();
    for (auto& [chat, j] : chats) {
      if (j.pending_since && *j.pending_since + kWriteWhenIdle <= now) (void)write_and_retry(chat, j);
    }
    std::optional<core::MonotonicClock::TimePoint> deadline;
    for (auto& [chat, j] : chats) {
      if (j.pending_since) {
        const auto due = *j.pending_since + kWriteWhenIdle;
        if (!deadline || due < *deadline) deadline = due;
      }
    }
    if (closed.load()) break;
    clock.wait_until(cv, lock, deadline);
  }
}

}  // namespace internal

namespace {

// Opens the chat's journal for appending, continuing its numbering from the
// last decodable line.
std::expected<void, core::IoError> open_chat(const fs::path& path, ChatJournal& j) {
  auto lines = internal::RevLines::open(path);
  if (!lines) return std::unexpected(std::move(lines.error()));
  j.next_seq = 1;
  j.needs_newline = false;
  if (*lines) {
    internal::RevLines& rev = **lines;
    if (rev.size_at_open() > 0) {
      // The last byte tells whether the file ends in a whole line.
      auto tail = rev.next();
      if (tail && !*tail) return std::unexpected(std::move(tail->error()));
      j.needs_newline = tail && !(*tail)->empty();
      RevEvents events(path, std::make_unique<internal::RevLines>(std::move(rev)));
      // The line just taken may itself be the last decodable one.
      std::optional<std::uint64_t> last;
      if (j.needs_newline) {
        if (auto line = internal::decode_line(**tail)) last = line->seq;
      }
      while (!last) {
        auto next = events.next();
        if (!next) break;
        if (!*next) return std::unexpected(std::move(next->error()));
        last = (*next)->seq;
      }
      if (last) j.next_seq = *last + 1;
    }
  }
  j.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (j.fd < 0) return std::unexpected(core::IoError::from_errno(errno));
  return {};
}

void encode_line(std::string& out, std::uint64_t seq, const proto::AgentEvent& event) {
  out += R"({"seq":)";
  out += std::to_string(seq);
  out += R"(,"event":)";
  json::write_to(out, json::to_value(event));
  out += "}\n";
}

}  // namespace

std::expected<std::shared_ptr<RunJournal>, core::IoError> RunJournal::open(const fs::path& folder,
                                                                           core::MonotonicClock& clock) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(core::IoError::from_errno(ec.value()));
  auto shared = std::make_shared<JournalShared>(clock);
  return std::shared_ptr<RunJournal>(new RunJournal(folder, std::move(shared)));
}

RunJournal::RunJournal(fs::path folder, std::shared_ptr<JournalShared> shared)
    : folder_(std::move(folder)), shared_(std::move(shared)) {
  flusher_ = std::thread([shared = shared_] {
    pthread_setname_np(pthread_self(), "journal-flush");
    shared->flush_idle();
  });
}

RunJournal::~RunJournal() {
  shared_->closed.store(true);
  {
    std::lock_guard lock(shared_->mu);
    shared_->cv.notify_all();
  }
  if (flusher_.joinable()) flusher_.join();
  flush_all();
}

std::expected<std::uint64_t, JournalError> RunJournal::append(std::string_view chat_id,
                                                              const proto::AgentEvent& event) {
  JournalShared& s = *shared_;
  std::lock_guard lock(s.mu);
  auto it = s.chats.find(chat_id);
  if (it == s.chats.end()) {
    if (s.chats.size() >= internal::kMaxOpenJournals) {
      for (auto& [chat, j] : s.chats) {
        (void)s.write_and_retry(chat, j);
        if (!j.pending.empty()) {
          internal::journal_log()->error(
              log::event("journal closed with unwritten events", {{"chat", chat}, {"bytes", j.pending.size()}}));
        }
      }
      s.chats.clear();
    }
    ChatJournal fresh;
    if (auto opened = open_chat(journal_path(chat_id), fresh); !opened) {
      return std::unexpected(JournalError::io(std::move(opened.error())));
    }
    auto [inserted, ok] = s.chats.try_emplace(std::string(chat_id));
    if (!ok) return std::unexpected(JournalError::io(core::IoError::other("journal entry vanished under lock")));
    ChatJournal& j = inserted->second;
    j.fd = std::exchange(fresh.fd, -1);
    j.next_seq = fresh.next_seq;
    j.needs_newline = fresh.needs_newline;
    it = inserted;
  }
  ChatJournal& j = it->second;
  const auto now = s.clock.now();
  if (j.pending.empty()) {
    if (j.needs_newline) {
      j.needs_newline = false;
      j.pending.push_back('\n');
    }
    j.pending_since = now;
    s.cv.notify_one();
  }
  const std::uint64_t seq = j.next_seq;
  encode_line(j.pending, seq, event);
  j.next_seq += 1;
  const bool done = std::holds_alternative<proto::AgentEvent::Done>(event.event);
  if (done || j.pending.size() >= internal::kWriteNowBytes ||
      (j.pending_since && *j.pending_since + internal::kWriteAfterAppend <= now)) {
    if (auto wrote = s.write_and_retry(it->first, j); !wrote) {
      return std::unexpected(JournalError::io(std::move(wrote.error())));
    }
  }
  return seq;
}

void RunJournal::flush(std::string_view chat_id) {
  std::lock_guard lock(shared_->mu);
  shared_->flush_locked(chat_id);
}

void RunJournal::flush_all() {
  std::lock_guard lock(shared_->mu);
  shared_->flush_all_locked();
}

std::pair<fs::path, fs::path> RunJournal::journal_paths(const fs::path& folder, std::string_view chat_id) {
  const std::string stem = core::safe_file_name(chat_id);
  return {folder / (stem + ".jsonl"), folder / (stem + ".resume")};
}

fs::path RunJournal::journal_path(std::string_view chat_id) const {
  return folder_ / (core::safe_file_name(chat_id) + ".jsonl");
}
fs::path RunJournal::stop_path(std::string_view chat_id) const {
  return folder_ / (core::safe_file_name(chat_id) + ".stopped");
}
fs::path RunJournal::resume_path(std::string_view chat_id) const {
  return folder_ / (core::safe_file_name(chat_id) + ".resume");
}
fs::path RunJournal::shutdown_path(std::string_view chat_id) const {
  return folder_ / (core::safe_file_name(chat_id) + ".shutdown");
}

}  // namespace quarn::engine::sessions
