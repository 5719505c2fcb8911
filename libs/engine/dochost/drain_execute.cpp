// Command execution: a run becomes a turn (or waits for the turn's end), a
// steer enters the live turn, an answer reaches the agent, a Stop ends the turn.
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/text.h"
#include "engine/dochost/drain.h"
#include "engine/dochost/internal/drain_state.h"

namespace quarn::engine::dochost {

using namespace drain_internal;
using doc::SessionCommandStatus;
using Outcome = std::expected<CommandOutcome, core::EngineError>;

namespace {


CommandOutcome applied(std::optional<std::string> resolution = std::nullopt) {
  return CommandOutcome{SessionCommandStatus::Applied, std::move(resolution)};
}
CommandOutcome rejected(std::string_view resolution) {
  return CommandOutcome{SessionCommandStatus::Rejected, std::string(resolution)};
}

std::string command_text(const doc::SessionCommandEntry& entry) {
  if (const auto* run = std::get_if<doc::CommandRun>(&entry.payload)) return run->request.prompt;
  if (const auto* steer = std::get_if<doc::CommandSteer>(&entry.payload)) return steer->prompt;
  return {};
}

std::string plain_answers(const Answers& answers) {
  std::string out;
  for (const auto& a : answers) {
    for (const auto& label : a.labels) out += (out.empty() ? "" : "\n") + label;
  }
  return out;
}

EngineResult hold(const HostDrain& d, ChatDocHandle& chat, std::string_view message_id, std::string_view text,
                  std::int64_t issued_at, bool steer, const std::optional<proto::RunRequest>& request) {
  if (!d.ports().hold_until_turn_end) return std::unexpected(core::EngineError::other("holds not wired"));
  return d.ports().hold_until_turn_end(chat, message_id, text, issued_at, steer, request);
}

std::optional<proto::RunRequest> run_config(const HostDrain& d, std::string_view chat, std::string_view prompt) {
  if (auto last = d.sessions()->last_request(chat)) return last;
  if (d.ports().request_from_chat_row) return d.ports().request_from_chat_row(chat, prompt);
  return std::nullopt;
}

bool hold_run(const HostDrain& d, ChatDocHandle& chat, const doc::SessionCommandEntry& entry,
              const doc::CommandRun& run, const proto::HarnessId& harness, const proto::RunRequest& request) {
  const auto& s = *d.sessions();
  const auto live = s.live_harness(chat.chat_id());
  if (live && !(*live == harness)) return true;
  const auto started = s.turn_started_ms(chat.chat_id());
  if (started && entry.issued_at < *started && d.ports().live_turn_sent_earlier &&
      d.ports().live_turn_sent_earlier(chat, entry, run.message_id)) {
    return true;
  }
  return s.defers_to_turn_end(chat.chat_id(), std::make_pair(harness, request));
}

}  // namespace

// ------------------------------------------------------------------ run

namespace {

boost::asio::awaitable<Outcome> execute_run(HostDrain d, std::shared_ptr<ChatDocHandle> chat,
                                            doc::SessionCommandEntry entry) {
  const auto& run = std::get<doc::CommandRun>(entry.payload);
  proto::RunRequest request = run.request;
  if (d.ports().resolve_attachment_refs) {
    d.ports().resolve_attachment_refs(chat->chat_id(), request.prompt, request.attachments);
  }
  if (d.ports().prepare_run) {
    auto preparing = d.ports().prepare_run(chat->chat_id(), entry.id, std::move(request));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    request = std::move(*prepared);
  }
  request.worktree.reset();
  const proto::HarnessId harness = d.host().harness_for_request(chat->chat_id(), request.harness);

  if (hold_run(d, *chat, entry, run, harness, request)) {
    auto held = hold(d, *chat, run.message_id, request.prompt, entry.issued_at, false, request);
    if (!held) co_return std::unexpected(held.error());
    co_return applied(std::string(kHeldUntilTurnEnds));
  }

  if (d.ports().note_provider_switch) d.ports().note_provider_switch(*chat, harness);
  const std::int64_t at = std::min(d.now_ms(), entry.issued_at);
  if (auto w = write_user_message(d, *chat, run.message_id, request.prompt, at); !w) {
    drain_log()->warn(log::event("canonical user-message write failed",
                          {{"chat", chat->chat_id()}, {"error", w.error().message()}}));
  }
  auto dispatch = d.ports().dispatch(chat->chat_id(), harness, std::move(request), run.message_id);
  auto started = co_await std::move(dispatch);
  if (!started) co_return std::unexpected(started.error());
  chat->queue_paused.store(false, std::memory_order_release);
  co_return applied();
}

// ------------------------------------------------------------------ steer

boost::asio::awaitable<Outcome> deliver_prompt(HostDrain d, std::shared_ptr<ChatDocHandle> chat,
                                               doc::SessionCommandEntry entry) {
  const auto& steer = std::get<doc::CommandSteer>(entry.payload);
  const auto& s = *d.sessions();
  const std::string& chat_id = chat->chat_id();
  std::string text = steer.prompt;
  if (d.ports().resolve_attachment_refs) {
    std::vector<std::string> none;
    d.ports().resolve_attachment_refs(chat_id, text, none);
  }
  const bool steerable = !s.turn_in_flight(chat_id) || s.live_run_steerable(chat_id);
  const bool blank = base::is_blank(text);
  const std::string held_id = steer.message_id ? *steer.message_id : d.fresh_id();
  if (!blank && (!steerable || s.defers_to_turn_end(chat_id, std::nullopt))) {
    auto held = hold(d, *chat, held_id, text, entry.issued_at, true, std::nullopt);
    if (!held) co_return std::unexpected(held.error());
    co_return applied(std::string(kHeldUntilTurnEnds));
  }

  const std::int64_t at = std::min(d.now_ms(), entry.issued_at);
  if (!s.live_run_update_pending(chat_id) && steer.message_id) {
    if (auto w = write_user_message(d, *chat, *steer.message_id, text, at); !w) {
      drain_log()->warn(log::event("canonical user-message write failed", {{"chat", chat_id}, {"error", w.error().message()}}));
    }
  }
  SteerResult result = SteerResult::kNoLiveRun;
  if (d.ports().steer_now) {
    auto op = d.ports().steer_now(chat_id, text, std::vector<std::string>(), steer.message_id, entry.issued_at);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    result = *r;
  }
  if (result == SteerResult::kDelivered) {
    chat->queue_paused.store(false, std::memory_order_release);
    co_return applied();
  }
  if (result == SteerResult::kNotTakenNow) {
    auto held = hold(d, *chat, held_id, text, entry.issued_at, true, std::nullopt);
    if (!held) co_return std::unexpected(held.error());
    auto drain = d.drain_queue(chat);
    co_await std::move(drain);
    co_return applied(std::string("held until the agent update finishes"));
  }
  // No live run: the steer becomes a new turn.
  if (steer.message_id) {
    auto w = write_user_message(d, *chat, *steer.message_id, text, at);
    if (!w) co_return std::unexpected(core::EngineError(w.error()));
  }
  auto request = run_config(d, chat_id, text);
  if (!request) co_return rejected(kNoLiveRunNoConfig);
  request->prompt = text;
  request->resume.reset();
  request->attachments.clear();
  request->worktree.reset();
  const proto::HarnessId harness = d.host().harness_for_request(chat_id, request->harness);
  auto dispatch = d.ports().dispatch(chat_id, harness, std::move(*request), steer.message_id);
  auto started = co_await std::move(dispatch);
  if (!started) co_return std::unexpected(started.error());
  chat->queue_paused.store(false, std::memory_order_release);
  co_return applied(std::string("queued as new turn"));
}

// ------------------------------------------------------------------ respondInput

boost::asio::awaitable<Outcome> execute_answer(HostDrain d, std::shared_ptr<ChatDocHandle> chat,
                                               doc::SessionCommandEntry entry) {
  const auto& answer = std::get<doc::CommandRespondInput>(entry.payload);
  const std::string& chat_id = chat->chat_id();
  if (d.sessions()->respond_input(chat_id, answer.request_id, answer.answers)) co_return applied();
  const auto questions = pending_input_request(chat->doc()->read_entries_shared(), answer.request_id);
  if (!questions) co_return rejected("no pending input request");
  if (answer.answers.empty()) {
    auto closed = chat->doc()->resolve_input(answer.request_id, {});
    if (!closed) co_return std::unexpected(core::EngineError(closed.error()));
    co_return applied(std::string("closed unanswered"));
  }
  auto request = run_config(d, chat_id, "");
  if (!request) co_return rejected("no pending input request and no prior run config");
  request->prompt = d.ports().respond_input_prompt ? d.ports().respond_input_prompt(*questions, answer.answers)
                                                   : plain_answers(answer.answers);
  request->resume.reset();
  request->attachments.clear();
  request->worktree.reset();
  if (auto r = chat->doc()->resolve_input(answer.request_id, answer.answers); !r) {
    drain_log()->warn(log::event("orphaned input resolve failed",
                          {{"chat", chat_id}, {"request", answer.request_id}, {"error", r.error().message()}}));
  }
  const proto::HarnessId harness = d.host().harness_for_request(chat_id, request->harness);
  auto dispatch = d.ports().dispatch(chat_id, harness, std::move(*request), std::nullopt);
  auto started = co_await std::move(dispatch);
  if (!started) co_return std::unexpected(started.error());
  co_return applied(std::string("answered as new turn"));
}

// ------------------------------------------------------------------ interrupt

// A pending run or steer stands before the Stop.
bool earlier_send_pending(const ChatDocHandle& chat, std::string_view stop_id) {
  for (const auto& c : chat.doc()->read_commands()) {
    if (c.id == stop_id) return false;
    if (c.status == SessionCommandStatus::Pending && is_turn_command(c)) return true;
  }
  return false;
}

boost::asio::awaitable<Outcome> execute_stop(HostDrain d, std::shared_ptr<ChatDocHandle> chat,
                                             doc::SessionCommandEntry entry) {
  const auto& s = *d.sessions();
  const std::string& chat_id = chat->chat_id();
  const auto limit = s.turn_in_flight(chat_id) ? std::chrono::seconds(2) : std::chrono::seconds(15);
  const auto start = mono_now();
  while (mono_now() - start < limit && earlier_send_pending(*chat, entry.id)) {
    auto wait = pause(std::chrono::milliseconds(20));
    co_await std::move(wait);
  }
  auto chat_locks = d.locks(chat_id);
  record_stop(*chat, entry.id);
  const auto list = chat->doc()->read_commands();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == entry.id) {
      s.cancel_sent_messages(chat_id, pending_message_ids_before(list, i));
      break;
    }
  }
  auto lock = chat_locks->stop_lock.lock();
  auto guard = co_await std::move(lock);
  if (!s.turn_in_flight(chat_id) && !s.holds_background_work(chat_id)) co_return applied();
  set_queue_flags(*chat, true, false);
  d.cancel_held_sends(*chat);
  s.note_user_stop(chat_id);
  std::expected<bool, core::EngineError> stopped = false;
  if (d.ports().stop_and_settle) {
    auto stop = d.ports().stop_and_settle(chat_id);
    stopped = co_await std::move(stop);
  }
  if (!stopped || !*stopped) chat->queue_paused.store(false, std::memory_order_release);
  if (!stopped) co_return std::unexpected(stopped.error());
  co_return applied();
}

}  // namespace

boost::asio::awaitable<Outcome> HostDrain::execute(std::shared_ptr<ChatDocHandle> chat,
                                                   doc::SessionCommandEntry entry) {
  if (!s_->sessions) co_return std::unexpected(core::EngineError::other(std::string(kSessionsNotWired)));
  if (auto cancelled = cancelled_by_stop(*chat, entry)) {
    const std::int64_t at = std::min(now_ms(), entry.issued_at);
    if (auto w = write_user_message(*this, *chat, *cancelled, command_text(entry), at); !w) {
      drain_log()->warn(log::event("cancelled message write failed",
                            {{"chat", chat->chat_id()}, {"error", w.error().message()}}));
    }
    drain_log()->info(log::event("prompt sent before a Stop that has acted: cancelled", {{"chat", chat->chat_id()}}));
    co_return applied(std::string(kCancelledByStop));
  }
  if (std::holds_alternative<doc::CommandRun>(entry.payload)) {
    auto op = execute_run(*this, std::move(chat), std::move(entry));
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<doc::CommandSteer>(entry.payload)) {
    auto op = deliver_prompt(*this, std::move(chat), std::move(entry));
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<doc::CommandRespondInput>(entry.payload)) {
    auto op = execute_answer(*this, std::move(chat), std::move(entry));
    co_return co_await std::move(op);
  }
  auto op = execute_stop(*this, std::move(chat), std::move(entry));
  co_return co_await std::move(op);
}

}  // namespace quarn::engine::dochost
