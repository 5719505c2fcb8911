// Doubles of the run driver and of the document host's recovery operations,
// the latter working on the real session documents of FakeHandle.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "doc/session_doc.h"
#include "engine/sessions/driver_neighbours.h"
#include "rt/notify.h"
#include "sessions_fakes.h"

namespace quarn::engine::sessions::testing {

// Waits (in real time, at most 5 s) for something another thread does.
template <typename F>
bool eventually(F&& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class FakeDriver final : public RunDriver {
 public:
  struct Dispatch {
    std::string chat;
    proto::RunRequest request;
    std::string message_id;
  };

  bool starts_with_invocation(const HarnessId&, std::string_view text) const override {
    return text.starts_with("/");
  }
  boost::asio::awaitable<std::expected<void, std::string>> dispatch_with(std::string chat, proto::RunRequest request,
                                                                         std::string message_id) override {
    {
      std::lock_guard lock(mu);
      dispatched.push_back({std::move(chat), std::move(request), std::move(message_id)});
    }
    calls.notify_one();
    if (!dispatch_error.empty()) co_return std::unexpected(dispatch_error);
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> end_run(std::string chat) override {
    {
      std::lock_guard lock(mu);
      ended.push_back(chat);
    }
    calls.notify_one();
    if (chat == failing_end) co_return std::unexpected(std::string("agent would not stop"));
    co_return std::expected<void, std::string>{};
  }

  std::vector<Dispatch> dispatches() {
    std::lock_guard lock(mu);
    return dispatched;
  }

  std::mutex mu;
  std::vector<Dispatch> dispatched;
  std::vector<std::string> ended;
  std::string dispatch_error;
  std::string failing_end;
  rt::Notify calls;
};

// A document host whose documents may fail to open, plus the recovery
// operations over the real documents.
class RecoveryDocs final : public DocHost, public ResumeDocHost {
 public:
  explicit RecoveryDocs(std::shared_ptr<FakeDocHost> inner, std::string device = "dev-a")
      : inner_(std::move(inner)), device_(std::move(device)) {}

  std::expected<std::shared_ptr<ChatDocHandle>, DocHostError> open(std::string_view chat) override {
    if (failing.contains(std::string(chat))) return std::unexpected(DocHostError::message("document unreadable"));
    return inner_->open(chat);
  }
  std::shared_ptr<WorkspaceHost> workspace() const override { return inner_->workspace(); }

  std::optional<proto::RunRequest> request_from_chat_row(std::string_view, std::string_view) override {
    return row_request;
  }
  std::optional<HarnessId> default_harness() override { return HarnessId::Kind::ClaudeCode; }
  void kick_drains() override {
    kicks.fetch_add(1);
    kicked.notify_one();
  }
  std::expected<std::size_t, std::string> mark_abandoned_streams(ChatDocHandle& handle,
                                                                 std::string_view note) override {
    if (on_mark) on_mark();
    if (failing_writes.contains(*handle.doc().chat_id())) return std::unexpected(std::string("document is read-only"));
    const auto& d = handle.doc();
    auto entries = d.read_entries();
    if (!entries) return std::unexpected(entries.error().message());
    std::size_t marked = 0;
    for (const auto& e : *entries) {
      if (e.role != doc::MessageRole::Assistant || e.status != doc::MessageStatus::Streaming || e.device_id != device_)
        continue;
      if (auto s = d.set_message_status(e.id, doc::MessageStatus::Aborted); !s) return std::unexpected(s.error().message());
      if (auto p = d.append_error_part(e.id, e.id + "-abandoned", note); !p) return std::unexpected(p.error().message());
      ++marked;
    }
    return marked;
  }
  std::expected<void, std::string> note_turn_failure(ChatDocHandle& handle, std::string_view entry_id,
                                                     std::string_view text) override {
    const auto& d = handle.doc();
    auto entries = d.read_entries();
    if (!entries) return std::unexpected(entries.error().message());
    auto it = std::ranges::find_if(*entries, [&](const auto& e) { return e.id == entry_id; });
    if (it == entries->end()) return {};
    const std::size_t after = static_cast<std::size_t>(entries->end() - it) - 1;
    if (after > 0 && std::next(it)->role == doc::MessageRole::System && std::next(it)->id.ends_with("-failure")) return {};
    doc::SessionMessageEntry note;
    note.id = std::string(entry_id) + "-failure";
    note.role = doc::MessageRole::System;
    note.parts.push_back(doc::MessagePart{note.id + "-p", doc::ErrorPart{std::string(text)}});
    note.status = doc::MessageStatus::Complete;
    auto written = after == 0 ? d.push_message(note) : d.insert_message_before_last(after, note);
    if (!written) return std::unexpected(written.error().message());
    return {};
  }

  std::set<std::string> failing;         // documents that do not open
  std::set<std::string> failing_writes;  // documents that cannot be written
  std::optional<proto::RunRequest> row_request;
  std::function<void()> on_mark;  // runs as each transcript is closed
  std::atomic<int> kicks{0};
  rt::Notify kicked;

 private:
  std::shared_ptr<FakeDocHost> inner_;
  std::string device_;
};

}  // namespace quarn::engine::sessions::testing
