// Start-up recovery: closing turns cut off by a crash or a shutdown, and the
// auto-resume task of each chat resumed.
#include "engine/sessions/stale_recovery.h"

#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/text.h"
#include "doc/session_doc.h"
#include "engine/sessions/internal/sessions_log.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::engine::sessions {

using internal::sessions_log;

std::string_view pickup_name(Pickup pickup) {
  switch (pickup) {
    case Pickup::kResume: return "Resume";
    case Pickup::kAwaitingAnswer: return "AwaitingAnswer";
    case Pickup::kExhausted: return "Exhausted";
    case Pickup::kSkip: return "Skip";
  }
  return "Skip";
}

std::string pickup_note(Pickup pickup, std::uint32_t attempts) {
  switch (pickup) {
    case Pickup::kResume: return "Run interrupted by engine restart — resuming";
    case Pickup::kAwaitingAnswer:
      return "Run interrupted by engine restart while it waited for your answer — send a message to continue";
    case Pickup::kExhausted:
      return "Run interrupted by engine restart — not resumed automatically after " + std::to_string(attempts) +
             " tries in a row; send a message to continue";
    case Pickup::kSkip: break;
  }
  return "Run interrupted by engine restart";
}

std::string resume_wrapper(std::string_view prompt) {
  std::string out =
      "Your previous turn was cut off before it finished (Mirravel restarted). Continue where you left off. "
      "Anything you already completed, such as edits, commands or commits, is done: check before repeating it. "
      "The request is below for reference; if it is not in your history yet, handle it now.\n\n<request>\n";
  out += prompt;
  out += "\n</request>";
  return out;
}

namespace {

struct Prompt {
  std::string entry_id;
  std::string text;
};

struct TurnFacts {
  bool reached_provider = false;
  bool pending_question = false;
  bool empty = true;
};

std::optional<Prompt> interrupted_prompt(const std::vector<doc::SessionMessageEntry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->role != doc::MessageRole::User) continue;
    for (const auto& part : it->parts)
      if (const auto* text = std::get_if<doc::TextPart>(&part.body)) return Prompt{it->id, text->text};
    return std::nullopt;
  }
  return std::nullopt;
}

bool recent_turn(const std::vector<doc::SessionMessageEntry>& entries, std::optional<std::int64_t> stamp,
                 std::int64_t now) {
  if (stamp) return now - *stamp < kRecencyWindowMs;
  const doc::SessionMessageEntry* anchor = nullptr;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->status == doc::MessageStatus::Streaming) {
      anchor = &*it;
      break;
    }
  }
  if (anchor == nullptr && !entries.empty() && entries.back().role == doc::MessageRole::User) anchor = &entries.back();
  return anchor != nullptr && now - anchor->created_at < kRecencyWindowMs;
}

TurnFacts turn_facts(RunJournal& journal, std::string_view chat, bool stamped) {
  TurnFacts facts;
  auto events = journal.events_rev(chat);
  if (!events) return {false, false, false};
  std::set<std::string, std::less<>> answered;
  bool first = true;
  while (auto item = events->next()) {
    if (!*item) return {false, false, false};
    const auto& event = (*item)->event.event;
    const bool was_first = std::exchange(first, false);
    if (std::holds_alternative<proto::AgentEvent::Done>(event)) {
      if (stamped && was_first) continue;
      break;
    }
    if (std::holds_alternative<proto::AgentEvent::Subagent>(event)) continue;
    facts.empty = false;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, proto::AgentEvent::InputResolved>) {
            answered.insert(e.request_id);
          } else if constexpr (std::is_same_v<E, proto::AgentEvent::InputRequested>) {
            facts.reached_provider = true;
            if (!answered.contains(e.request_id)) facts.pending_question = true;
          } else if constexpr (std::is_same_v<E, proto::AgentEvent::TextDelta> ||
                               std::is_same_v<E, proto::AgentEvent::ReasoningDelta>) {
            if (!base::is_blank(e.text)) facts.reached_provider = true;
          } else if constexpr (std::is_same_v<E, proto::AgentEvent::Steered> ||
                               std::is_same_v<E, proto::AgentEvent::GeneratedImage> ||
                               std::is_same_v<E, proto::AgentEvent::Visual> ||
                               std::is_same_v<E, proto::AgentEvent::AssistantMessageCompleted> ||
                               std::is_same_v<E, proto::AgentEvent::ToolCall> ||
                               std::is_same_v<E, proto::AgentEvent::ToolResult>) {
            facts.reached_provider = true;
          }
        },
        event);
  }
  return facts;
}

// The cut turn left assistant output after the prompt's entry.
bool produced_output(const std::vector<doc::SessionMessageEntry>& entries, std::string_view prompt_id) {
  auto it = std::ranges::find_if(entries, [&](const auto& e) { return e.id == prompt_id; });
  if (it == entries.end()) return false;
  for (++it; it != entries.end(); ++it) {
    if (it->role != doc::MessageRole::Assistant) continue;
    for (const auto& part : it->parts) {
      if (const auto* text = std::get_if<doc::TextPart>(&part.body); text && !base::is_blank(text->text)) return true;
      if (const auto* r = std::get_if<doc::ReasoningPart>(&part.body); r && !base::is_blank(r->text)) return true;
      if (std::holds_alternative<doc::ToolPart>(part.body) || std::holds_alternative<doc::InputPart>(part.body))
        return true;
    }
  }
  return false;
}

// The newest `done` of the journal, when it can be read.
std::optional<proto::AgentEvent::Done> newest_done(RunJournal& journal, std::string_view chat) {
  auto events = journal.events_rev(chat);
  if (!events) return std::nullopt;
  while (auto item = events->next()) {
    if (!*item) return std::nullopt;
    if (const auto* done = std::get_if<proto::AgentEvent::Done>(&(*item)->event.event)) return *done;
  }
  return std::nullopt;
}

void remove_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

struct ResumeJob {
  std::shared_ptr<Inner> inner;
  std::shared_ptr<ResumeDocHost> docs;
  std::shared_ptr<RunDriver> driver;
  std::string chat;
  std::string entry_id;
  proto::RunRequest request;
  std::uint32_t attempt = 0;
  std::shared_ptr<ChatDocHandle> handle;
};

constexpr auto kStartWait = std::chrono::seconds(10);

bool started(const Inner& inner) {
  return inner.start_flags[0].load(std::memory_order_acquire) != 0 ||
         inner.start_flags[1].load(std::memory_order_acquire) != 0 || inner.booted.load(std::memory_order_acquire);
}

boost::asio::awaitable<void> auto_resume(ResumeJob job) {
  Inner& inner = *job.inner;
  auto leave = [&] {
    inner.auto_resuming.with([&](ChatSet& s) { s.erase(job.chat); });
  };
  if (!inner.doc_host()) {
    leave();
    co_return;
  }
  auto& clock = rt::Handle::current().clock();
  const auto deadline = clock.now() + kStartWait;
  for (;;) {
    auto woken = inner.start_notify.source();
    if (started(inner)) break;
    rt::Sleep limit(clock, deadline);
    const std::size_t which = co_await rt::select_biased(woken, limit);
    if (which != 0) break;
  }
  const bool moved_on = inner.runs.with([&](const ChatMap<RunHandle>& m) { return m.contains(job.chat); });
  if (moved_on) {
    inner.drop_revival(job.chat, job.entry_id);
    sessions_log()->info(log::event("auto-resume skipped: the chat moved on", {{"chat", job.chat}}));
    leave();
    job.docs->kick_drains();
    co_return;
  }
  auto dispatched = co_await job.driver->dispatch_with(job.chat, std::move(job.request), job.entry_id);
  if (dispatched) {
    sessions_log()->info(log::event("auto-resumed interrupted run", {{"chat", job.chat}, {"attempt", job.attempt}}));
  } else {
    inner.drop_revival(job.chat, job.entry_id);
    sessions_log()->warn(log::event("auto-resume dispatch failed", {{"chat", job.chat}, {"error", dispatched.error()}}));
    const std::string note = "Run interrupted by engine restart, and couldn't be resumed (" + dispatched.error() +
                             "). Send a message to continue.";
    if (auto noted = job.docs->note_turn_failure(*job.handle, job.entry_id, note); !noted) {
      sessions_log()->warn(log::event("noting a failed resume failed", {{"chat", job.chat}, {"error", noted.error()}}));
    }
  }
  leave();
  job.docs->kick_drains();
}

class Recovery {
 public:
  Recovery(const SessionsEngine& engine, const RecoveryWiring& wiring)
      : engine_(engine), inner_(engine.inner()), journal_(*engine.inner().journal), wiring_(wiring) {}

  // Closes one chat's cut turn; the error of its document otherwise.
  std::expected<void, std::string> recover(const std::string& chat, std::optional<std::int64_t> stamp) {
    const bool stopped = journal_.user_stopped(chat);
    auto handle = engine_.doc_handle(chat);
    if (!handle) return std::unexpected(handle.error().message());

    if (auto found = journal_harness_session(journal_, chat); found && found->harness) {
      inner_.remember_harness_session(chat, found->session_id, found->cwd, *found->harness);
      scanned_ = std::move(found);
    } else {
      scanned_ = std::move(found);
    }
    auto read = (*handle)->doc().read_entries();
    const std::vector<doc::SessionMessageEntry> entries = read ? std::move(*read) : std::vector<doc::SessionMessageEntry>{};
    const auto prompt = interrupted_prompt(entries);
    const std::int64_t now = inner_.clock().now_ms();
    const bool recent = recent_turn(entries, stamp, now);
    const TurnFacts facts = turn_facts(journal_, chat, stamp.has_value());
    const std::uint32_t attempts = journal_.resume_attempts(chat, now - kRecencyWindowMs);

    std::optional<proto::RunRequest> request;
    if (prompt) request = build_request(chat, prompt->text);

    Pickup pickup;
    if (!prompt || !recent || stopped || !request) {
      pickup = Pickup::kSkip;
      if (prompt && recent && !request) {
        sessions_log()->warn(log::event("auto-resume skipped: no run config", {{"chat", chat}}));
      }
    } else if (!stamp && facts.empty) {
      pickup = Pickup::kSkip;
    } else if (wiring_.driver && request->harness &&
               wiring_.driver->starts_with_invocation(*request->harness, prompt->text)) {
      pickup = Pickup::kSkip;
    } else if (facts.pending_question) {
      pickup = Pickup::kAwaitingAnswer;
    } else if (attempts <= kMaxResumeAttempts) {
      pickup = Pickup::kResume;
    } else {
      pickup = Pickup::kExhausted;
    }
    const std::string note = pickup_note(pickup, attempts);

    // The transcript is closed before the journal: a chat whose document
    // cannot be written stays stale and is met again at the next start.
    auto marked = close_transcript(**handle, chat, note, pickup, stopped, stamp.has_value(), facts, entries);
    if (!marked) return std::unexpected(marked.error());
    if (!stamp) {
      proto::AgentEvent::Done done;
      done.status = proto::DoneStatus::kInterrupted;
      done.error = note;
      inner_.publish(chat, proto::AgentEvent{std::move(done)});
    }
    remove_file(journal_.shutdown_path(chat));
    journal_.clear_user_stop(chat);

    inner_.set_status_with_completion(chat, proto::SessionStatus::kIdle, false, std::nullopt,
                                      proto::DoneStatus::kInterrupted);
    sessions_log()->info(log::event("recovered interrupted session",
                                    {{"chat", chat},
                                     {"stamped", stamp.has_value()},
                                     {"crashed", !stamp.has_value()},
                                     {"pickup", pickup_name(pickup)},
                                     {"attempts", attempts},
                                     {"reached_provider", facts.reached_provider}}));
    if (pickup == Pickup::kResume) {
      resume(chat, *prompt, std::move(*request), facts, entries, now, *handle);
    }
    return {};
  }

 private:
  std::optional<proto::RunRequest> build_request(const std::string& chat, const std::string& prompt) {
    if (!inner_.doc_host() || !wiring_.docs) return std::nullopt;
    std::optional<proto::RunRequest> request = engine_.last_request(chat);
    if (!request) request = wiring_.docs->request_from_chat_row(chat, prompt);
    if (!request && scanned_ && scanned_->harness) {
      request.emplace();
      request->harness = scanned_->harness;
      request->cwd = scanned_->cwd;
    }
    if (!request) return std::nullopt;
    request->prompt = prompt;
    if (!request->harness) {
      if (auto ws = inner_.workspace()) {
        if (auto row = ws->chat(chat); row && *row) request->harness = (*row)->config.harness;
      }
      if (!request->harness) request->harness = wiring_.docs->default_harness();
    }
    return request;
  }

  std::expected<void, std::string> close_transcript(ChatDocHandle& handle, const std::string& chat,
                                                    const std::string& note, Pickup pickup, bool stopped,
                                                    bool stamped, const TurnFacts& facts,
                                                    const std::vector<doc::SessionMessageEntry>& entries) {
    if (!wiring_.docs) return {};
    auto marked = wiring_.docs->mark_abandoned_streams(handle, note);
    if (!marked) return std::unexpected(marked.error());
    if (*marked == 0 && pickup != Pickup::kResume && !stopped && (stamped || !facts.empty) && !entries.empty() &&
        entries.back().role == doc::MessageRole::User) {
      auto noted = wiring_.docs->note_turn_failure(handle, entries.back().id, note);
      if (!noted) return std::unexpected(noted.error());
    }
    (void)chat;
    return {};
  }

  void resume(const std::string& chat, const Prompt& prompt, proto::RunRequest request, const TurnFacts& facts,
              const std::vector<doc::SessionMessageEntry>& entries, std::int64_t now,
              std::shared_ptr<ChatDocHandle> handle) {
    const std::uint32_t attempt = journal_.note_resume_attempt(chat, now, now - kRecencyWindowMs);
    std::optional<std::string> resume_prompt;
    if (facts.reached_provider && produced_output(entries, prompt.entry_id)) resume_prompt = resume_wrapper(prompt.text);
    inner_.revivals.with(
        [&](ChatMap<Revival>& m) { m.insert_or_assign(chat, Revival{prompt.entry_id, std::move(resume_prompt)}); });
    inner_.auto_resuming.with([&](ChatSet& s) { s.insert(chat); });
    request.resume.reset();
    request.attachments.clear();
    ResumeJob job{engine_.shared(), wiring_.docs, wiring_.driver, chat, prompt.entry_id, std::move(request),
                  attempt,          std::move(handle)};
    if (wiring_.runtime && wiring_.driver) {
      rt::spawn(wiring_.runtime, auto_resume(std::move(job)));  // detached
    } else {
      inner_.drop_revival(chat, prompt.entry_id);
      inner_.auto_resuming.with([&](ChatSet& s) { s.erase(chat); });
    }
  }

  const SessionsEngine& engine_;
  Inner& inner_;
  RunJournal& journal_;
  const RecoveryWiring& wiring_;
  std::optional<HarnessSessionRef> scanned_;
};

}  // namespace

std::expected<std::uint64_t, std::string> recover_stale(const SessionsEngine& engine, const RecoveryWiring& wiring) {
  Inner& inner = engine.inner();
  if (!inner.journal) return 0;
  RunJournal& journal = *inner.journal;

  std::map<std::string, std::optional<std::int64_t>> stale;
  auto crashed = journal.stale_sessions();
  if (!crashed) return std::unexpected(crashed.error().message());
  for (auto& chat : *crashed) stale.emplace(std::move(chat), std::nullopt);
  auto marks = journal.shutdown_interrupts();
  if (!marks) return std::unexpected(marks.error().message());
  for (auto& [chat, stamp] : *marks) {
    if (auto it = stale.find(chat); it != stale.end()) {
      it->second = stamp;
      continue;
    }
    auto done = newest_done(journal, chat);
    if (done && done->status == proto::DoneStatus::kInterrupted && done->error == kShutdownInterruption) {
      stale.emplace(chat, stamp);
      continue;
    }
    sessions_log()->info(log::event("shutdown mark over a turn that ended otherwise: ignored", {{"chat", chat}}));
    remove_file(journal.shutdown_path(chat));
  }

  Recovery recovery(engine, wiring);
  std::uint64_t recovered = 0;
  for (const auto& [chat, stamp] : stale) {
    if (engine.has_run(chat)) {
      remove_file(journal.shutdown_path(chat));
      continue;
    }
    if (auto done = recovery.recover(chat, stamp); !done) {
      sessions_log()->warn(log::event("stale chat recovery failed", {{"chat", chat}, {"error", done.error()}}));
      continue;
    }
    ++recovered;
  }
  return recovered;
}

}  // namespace quarn::engine::sessions
