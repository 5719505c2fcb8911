#include "adapters/claude/session.h"

#include "adapters/claude/session_impl.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <deque>
#include <fstream>
#include <map>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/logger.h>

#include "adapters/claude/background.h"
#include "adapters/claude/catalog.h"
#include "adapters/claude/claude_harness.h"
#include "adapters/claude/control.h"
#include "adapters/claude/fork_tail.h"
#include "adapters/claude/normalize.h"
#include "adapters/claude/refresh_lock.h"
#include "adapters/claude/stdio.h"
#include "agentproc/refresh_lock.h"
#include "agentproc/tree.h"
#include "base/base64.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "base/uuid.h"
#include "harness/background.h"
#include "harness/stderr_tail.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

// g++ 12 reports the coroutine frames' own delete as mismatched (a false alarm).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::claude {

namespace fs = std::filesystem;
using proto::AgentEvent;
using EventItem = harness::EventItem;

namespace internal {

std::optional<std::string> read_whole(const fs::path& path, std::error_code& ec) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno != 0 ? errno : ENOENT, std::generic_category());
    return std::nullopt;
  }
  std::string data((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    ec = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  return data;
}

boost::asio::awaitable<void> read_lines(std::unique_ptr<harness::LossyLines> lines, rt::Sender<LineItem> tx) {
  for (;;) {
    auto next = co_await lines->next_line();
    LineItem item;
    if (!next) {
      item.error = next.error().value() == 0 ? EIO : next.error().value();
      item.error_text = next.error().message();
    } else if (*next) {
      item.line = std::move(**next);
    }
    const bool end = !item.line;
    auto sent = co_await tx.send(std::move(item));
    if (!sent || end) break;
  }
}

void Session::start_reader() {
  auto [tx, rx] = rt::bounded<LineItem>(1);
  lines_ = std::move(rx);
  reader_ = rt::spawn(read_lines(std::move(process_.stdout_lines), std::move(tx))).abort_handle();
}

boost::asio::awaitable<bool> Session::send(EventItem item) {
  auto r = co_await events_.send(std::move(item));
  co_return r.has_value();
}

boost::asio::awaitable<void> Session::run() {
  if (controls_.background) controls_.background->set_wakes(true);
  config_root_ = config_root(launch_request_.env);
  last_output_ = now();
  start_reader();
  rt::Sleep never(*clock_, rt::Clock::TimePoint::max());
  for (;;) {
    if (relaunch_requested_) {
      const bool ok = co_await relaunch();
      if (!ok) break;
      continue;
    }
    if (events_.is_closed()) break;  // the engine dropped the event stream

    std::optional<rt::Clock::TimePoint> control_deadline;
    for (const auto& entry : pending_controls_)
      if (!control_deadline || entry.second.deadline < *control_deadline) control_deadline = entry.second.deadline;

    auto fork = normalizer_.fork_to_follow();
    if (!fork) {
      fork_tail_.reset();
    } else if (!fork_tail_ || fork_tail_->chip() != fork->id) {
      fork_tail_.emplace(config_root_, *fork, *clock_);
    }

    const bool lifecycle_wait = commands_.seen && std::ranges::any_of(commands_.map, [](const auto& kv) {
                                  return kv.second == CommandState::kQueued;
                                });
    const auto held_deadline = last_output_ + (commands_.seen ? std::chrono::seconds(kHeldDoneLifecycle)
                                                              : std::chrono::seconds(kHeldDoneQuiet));

    auto line_src = lines_.recv_source(rt::OnClosed::counts);
    rt::Sleep fork_sleep(*clock_, fork_tail_ ? fork_tail_->next_read() : rt::Clock::TimePoint::max());
    std::optional<rt::RecvSource<harness::SteerMessage>> steer_src;
    if (controls_.steer && *controls_.steer) steer_src.emplace(controls_.steer->recv_source(rt::OnClosed::counts));
    std::optional<rt::NotifiedSource> stop_src;
    if (controls_.stop_turn) stop_src.emplace(controls_.stop_turn->source());
    std::optional<rt::NotifiedSource> task_src;
    if (controls_.background) task_src.emplace(controls_.background->stop_signal().source());
    rt::Sleep stop_sleep(*clock_, stop_deadline_.value_or(rt::Clock::TimePoint::max()));
    auto cancel_src = controls_.cancel.source();
    rt::Sleep held_sleep(*clock_, held_deadline);
    rt::Sleep control_sleep(*clock_, control_deadline.value_or(rt::Clock::TimePoint::max()));
    auto gone = events_.receiver_gone();

    std::array<rt::Source*, 10> sources = {&line_src,
                                          &fork_sleep,
                                          steer_src ? static_cast<rt::Source*>(&*steer_src) : &never,
                                          stop_src ? static_cast<rt::Source*>(&*stop_src) : &never,
                                          task_src ? static_cast<rt::Source*>(&*task_src) : &never,
                                          &stop_sleep,
                                          &cancel_src,
                                          &held_sleep,
                                          &control_sleep,
                                          &gone};
    std::uint64_t disabled = 0;
    auto off = [&](std::size_t i, bool enabled) {
      if (!enabled) disabled |= (1ull << i);
    };
    off(1, fork_tail_ && !(!fork_tail_->found() && fork_tail_->gave_up()));
    off(2, steer_src && steer_open_ && !cancelled_);
    off(3, stop_src && !cancelled_);
    off(4, task_src && !cancelled_);
    off(5, stop_deadline_.has_value());
    off(6, !cancelled_);
    off(7, held_done_.has_value() && !lifecycle_wait);
    off(8, !pending_controls_.empty());

    const std::size_t which = co_await rt::select_random(std::span<rt::Source* const>(sources), disabled);
    Flow flow = Flow::kGo;
    switch (which) {
      case 0:
        flow = co_await on_line(line_src.take());
        break;
      case 1:
        flow = co_await on_fork_tail();
        break;
      case 2:
        flow = co_await on_steer(steer_src->take());
        break;
      case 3:
        flow = co_await on_stop_turn();
        break;
      case 4: {
        auto id = controls_.background->take_stop_request();
        if (id) flow = co_await on_stop_task(std::move(*id));
        break;
      }
      case 5:
        flow = co_await on_stop_deadline();
        break;
      case 6:
        flow = co_await on_cancel();
        break;
      case 7:
        flow = co_await on_held_deadline();
        break;
      case 8:
        on_control_deadline();
        break;
      case 9:
        flow = Flow::kEnd;  // the engine dropped the event stream
        break;
      default:
        break;
    }
    if (flow == Flow::kEnd) break;
  }
  co_await end_session();
}

boost::asio::awaitable<Flow> Session::on_line(std::optional<LineItem> item) {
  if (item && !item->line && item->error != 0) {
    EventItem failure = std::unexpected(
        harness::HarnessError::io(std::error_code(item->error, std::generic_category()), item->error_text));
    (void)co_await send(std::move(failure));
    co_return Flow::kEnd;
  }
  if (!item || !item->line) {
    const bool again = co_await resume_check();
    co_return again ? Flow::kGo : Flow::kEnd;
  }
  std::string_view line = base::trim(*item->line);
  if (line.empty()) co_return Flow::kGo;
  last_output_ = now();
  if (logged_lines_ < kLoggedLines) {
    ++logged_lines_;
    // The first lines help diagnose a start; secrets are masked all the same.
    std::string frame(base::first_chars(harness::redact_secrets(line), 60));
    first_word_lg()->debug(log::event("claude stdout", {{"title_only", title_}, {"frame", frame}}));
  }
  auto frame = parse_frame(line);
  if (!frame) {
    lg()->debug("unparseable frame (skipped): {}", frame.error().message);
    co_return Flow::kGo;
  }
  co_return co_await on_frame(std::move(*frame));
}

boost::asio::awaitable<Flow> Session::on_frame(Frame frame) {
  // A resume Claude Code does not know: relaunch fresh.
  if (auto* r = std::get_if<ResultFrame>(&frame.kind); r && resuming_ && !cancelled_ && !normalizer_.init_seen()) {
    const bool unknown = std::ranges::any_of(r->errors, [](const json::Value& e) {
      return e.is_string() && std::string_view(e.get_string()).find("No conversation found") != std::string_view::npos;
    });
    if (unknown) {
      lg()->info(log::event("session could not be restored; relaunching fresh",
                            {{"session", launch_request_.resume.value_or("")}}));
      resuming_ = false;
      relaunch_requested_ = true;
      co_return Flow::kGo;
    }
  }
  const bool is_control_response = std::holds_alternative<ControlResponseFrame>(frame.kind);
  if (!is_control_response) {
    const bool changed = shells_.observe(frame);
    if (controls_.background) {
      if (changed) controls_.background->set(shells_.published_tasks());
      if (changed || std::holds_alternative<UserFrame>(frame.kind)) {
        for (auto& file : shells_.output_files())
          controls_.background->set_output(file.first, harness::background::OutputFile{file.second});
      }
    }
  }
  if (auto* s = std::get_if<SystemFrame>(&frame.kind)) {
    if (s->permission_mode) reported_mode_ = *s->permission_mode;
    if (s->subtype == "init") {
      if (!turn_open_ && controls_.background) controls_.background->ready_signal().notify_one();
      turn_open_ = true;
    } else if (s->subtype == "background_tasks_changed") {
      const std::uint32_t n = s->tasks ? static_cast<std::uint32_t>(s->tasks->size()) : 0;
      if (controls_.background_running) controls_.background_running->store(n);
      std::vector<proto::WaitingOn> agents;
      if (s->tasks) {
        for (const auto& t : *s->tasks) {
          if (!t.is_object()) continue;
          const auto& o = t.get_object();
          const auto* type = o.if_contains("task_type");
          const auto* id = o.if_contains("task_id");
          if (type == nullptr || !type->is_string() || type->get_string() != "local_agent") continue;
          if (id == nullptr || !id->is_string()) continue;
          std::string name;
          if (const auto* d = o.if_contains("description"); d != nullptr && d->is_string())
            name = std::string(base::trim(std::string_view(d->get_string())));
          if (name.empty()) name = "Background agent";
          proto::WaitingOn w;
          w.id = std::string(id->get_string());
          w.kind = proto::WaitingKind::kAgent;
          w.label = std::move(name);
          agents.push_back(std::move(w));
        }
      }
      if (controls_.background) controls_.background->set_agents(std::move(agents));
    }
  }
  if (auto* req = std::get_if<ControlRequestFrame>(&frame.kind)) {
    handle_control_request(std::move(*req), title_, current_, controls_.ask, process_.stdin_.sender());
    co_return Flow::kGo;
  }
  if (auto* resp = std::get_if<ControlResponseFrame>(&frame.kind)) {
    const auto& body = resp->response;
    if (pending_stop_ && *pending_stop_ == body.request_id) stop_deadline_ = now() + kStopWindow;
    auto error = error_message(body);
    auto it = pending_controls_.find(body.request_id);
    if (it != pending_controls_.end()) {
      PendingControl pc = std::move(it->second);
      pending_controls_.erase(it);
      if (!error) {
        failed_changes_.erase(pc.label);
      } else {
        auto f = failed_changes_.find(pc.label);
        if (f == failed_changes_.end() || f->second != pc.value) {
          failed_changes_[pc.label] = pc.value;
          AgentEvent refused{AgentEvent::Error{"Claude could not change its " + pc.label + ": " + *error}};
          const bool ok = co_await send_event(std::move(refused));
          if (!ok) co_return Flow::kEnd;
        }
      }
    } else if (error) {
      lg()->warn(log::event("control request failed: " + *error, {{"request", body.request_id}}));
    }
    co_return Flow::kGo;
  }

  // Echoes of sent messages and their lifecycle.
  std::optional<std::string> candidate;
  bool echo = false;
  if (auto* u = std::get_if<UserFrame>(&frame.kind); u && !u->message.parent_tool_use_id && u->message.uuid) {
    if (std::ranges::find(pending_steers_, *u->message.uuid) != pending_steers_.end()) {
      candidate = *u->message.uuid;
      echo = true;
    }
  }
  bool started = false;
  if (auto* c = std::get_if<CommandLifecycleFrame>(&frame.kind)) {
    started = commands_.lifecycle(c->command_uuid, c->state);
    if (started || c->state == "completed" || c->state == "cancelled" || c->state == "canceled" ||
        c->state == "failed")
      candidate = c->command_uuid;
  }
  if (echo || started) {
    held_done_.reset();
    activity_since_stop_ = true;
  }
  if (candidate) {
    auto pos = std::ranges::find(pending_steers_, *candidate);
    if (pos != pending_steers_.end()) {
      const Flow f = co_await rotate_steers(static_cast<std::size_t>(pos - pending_steers_.begin()) + 1);
      if (f == Flow::kEnd) co_return f;
    }
  }
  if (std::holds_alternative<CommandLifecycleFrame>(frame.kind) && held_done_ &&
      std::ranges::all_of(commands_.map, [](const auto& kv) { return kv.second == CommandState::kStarted; })) {
    AgentEvent done = std::move(*held_done_);
    held_done_.reset();
    const bool ok = co_await send_event(std::move(done));
    if (!ok) co_return Flow::kEnd;
    turn_open_ = false;
  }
  if (std::holds_alternative<ResultFrame>(frame.kind) && !cancelled_ && !pending_stop_ && !activity_since_stop_ &&
      stopped_at_) {
    const auto t = now();
    if (t < *stopped_at_ || t - *stopped_at_ < kStopWindow) {
      lg()->debug("late result of a stopped turn dropped");
      co_return Flow::kGo;
    }
  }
  auto events = normalizer_.normalize(std::move(frame), cancelled_ || pending_stop_.has_value());
  if (normalizer_.init_seen()) {
    resuming_ = false;
    process_.stdin_.record().reset();
  }
  co_return co_await emit(std::move(events));
}

boost::asio::awaitable<Flow> Session::rotate_steers(std::size_t count) {
  for (std::size_t i = 0; i < count && !pending_steers_.empty(); ++i) {
    pending_steers_.pop_front();
    // (no structured bindings in coroutines: g++ 12 destroys them twice)
    std::pair<std::string, std::string> ids = normalizer_.rotate_for_steer();
    // (events are built before the co_await: g++ 12 mishandles temporaries in it)
    AgentEvent steered{AgentEvent::Steered{std::move(ids.first), std::move(ids.second)}};
    const bool ok = co_await send_event(std::move(steered));
    if (!ok) co_return Flow::kEnd;
  }
  co_return Flow::kGo;
}

boost::asio::awaitable<Flow> Session::emit(std::vector<AgentEvent> events) {
  for (auto& e : events) {
    if (auto* tc = std::get_if<AgentEvent::ToolCall>(&e.event)) open_tool_calls_.insert(tc->id);
    if (auto* tr = std::get_if<AgentEvent::ToolResult>(&e.event)) open_tool_calls_.erase(tr->id);
    if (stopped_at_) {
      if (std::holds_alternative<AgentEvent::ToolCall>(e.event) ||
          std::holds_alternative<AgentEvent::ToolResult>(e.event) ||
          std::holds_alternative<AgentEvent::InputRequested>(e.event) ||
          std::holds_alternative<AgentEvent::Subagent>(e.event))
        activity_since_stop_ = true;
      if (auto* t = std::get_if<AgentEvent::TextDelta>(&e.event); t && !t->text.empty()) activity_since_stop_ = true;
      if (auto* r = std::get_if<AgentEvent::ReasoningDelta>(&e.event); r && !r->text.empty())
        activity_since_stop_ = true;
    }
    if (std::holds_alternative<AgentEvent::Done>(e.event)) {
      open_tool_calls_.clear();
      const bool waiting =
          commands_.seen ? std::ranges::any_of(commands_.map,
                                               [](const auto& kv) { return kv.second != CommandState::kStarted; })
                         : !pending_steers_.empty();
      if (cancelled_ || !waiting || pending_stop_) {
        held_done_.reset();
        if (pending_stop_) {
          pending_stop_.reset();
          stopped_done_.reset();
          stopped_at_ = now();
          activity_since_stop_ = false;
        }
        stop_deadline_.reset();
        const bool ok = co_await send_event(std::move(e));
        if (!ok) co_return Flow::kEnd;
        turn_open_ = false;
        if (cancelled_) {
          done_after_cancel_ = true;
          co_return Flow::kEnd;
        }
      } else {
        held_done_ = std::move(e);
      }
      continue;
    }
    const bool ok = co_await send_event(std::move(e));
    if (!ok) co_return Flow::kEnd;
  }
  co_return Flow::kGo;
}

}  // namespace internal

using internal::Session;
using internal::lg;
using internal::read_whole;

std::optional<std::string> image_media_type(const fs::path& path, std::string_view bytes) {
  const fs::path name = path.filename();
  std::string n = name.string();
  if (!n.empty() && n != ".." && n != ".") {
    auto dot = n.rfind('.');
    if (dot != std::string::npos && dot != 0) {
      std::string ext = base::to_ascii_lower(std::string_view(n).substr(dot + 1));
      if (ext == "jpeg" || ext == "jpg") return "image/jpeg";
      if (ext == "png") return "image/png";
      if (ext == "gif") return "image/gif";
      if (ext == "webp") return "image/webp";
    }
  }
  if (bytes.size() >= 4 && bytes.starts_with("GIF8")) return "image/gif";
  if (bytes.size() >= 4 && bytes[0] == '\x89' && bytes.substr(1, 3) == "PNG") return "image/png";
  if (bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::vector<ImageBlock> load_image_blocks(const std::vector<std::string>& paths) {
  std::vector<ImageBlock> out;
  for (const auto& p : paths) {
    std::error_code ec;
    auto data = read_whole(p, ec);
    if (!data) {
      lg()->warn(log::event("attachment unreadable; path ref only", {{"path", p}, {"error", ec.message()}}));
      continue;
    }
    if (data->size() > kInlineImageLimit) {
      lg()->debug(log::event("attachment over inline cap; path ref only", {{"path", p}}));
      continue;
    }
    auto type = image_media_type(p, *data);
    if (!type) {
      lg()->debug(log::event("attachment not an inline-supported image; path ref only", {{"path", p}}));
      continue;
    }
    out.push_back(ImageBlock{*type, base::base64_encode(*data)});
  }
  return out;
}

proto::RunRequest title_request(proto::RunRequest r) {
  r.resume.reset();
  r.attachments.clear();
  r.worktree.reset();
  r.mcp.reset();
  r.extra_mcp.clear();
  r.model_options.clear();
  r.plan = false;
  r.auto_approve = false;
  r.access = proto::AccessMode::kFullAccess;
  return r;
}

boost::asio::awaitable<std::expected<harness::EventStream, harness::HarnessError>> start_session(
    SessionConfig config, std::optional<ClaudeProcess> warm, proto::RunRequest request, harness::RunContext controls,
    bool title) {
  // The run's lease keeps the agent program in place (an update takes the
  // write side) from before the launch until the session ends.
  rt::RwLockGuard lease;
  if (controls.lock) {
    auto reading = controls.lock->read();
    lease = co_await std::move(reading);
  }
  Normalizer normalizer;
  bool notice = false;
  if (request.resume) {
    const fs::path root = config_root(request.env);
    const std::string id = *request.resume;
    // (callables are named before the co_await: g++ 12 mishandles temporaries in it)
    auto restore = [root, id] { return Normalizer::restore_spawns(root, id); };
    std::optional<std::pair<Normalizer, TranscriptKind>> restored;
    try {
      restored.emplace(co_await rt::spawn_blocking(std::move(restore)));
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      lg()->debug(log::event("resume check failed", {{"error", e.what()}}));
    } catch (const std::exception& e) {
      // The check could not run: Claude Code is asked to resume as it stands.
      lg()->debug(log::event("resume check failed", {{"error", e.what()}}));
    }
    if (restored) {
      if (restored->second == TranscriptKind::kEmpty) {
        lg()->info(log::event("no conversation to resume; starting a new session", {{"session_id", id}}));
        request.resume.reset();
        notice = true;
      }
      normalizer = std::move(restored->first);
    }
  }
  const bool fresh = !warm;
  if (fresh) {
    auto launched = launch(config.executable, request, title, config.launch);
    if (!launched) co_return std::unexpected(std::move(launched.error()));
    warm.emplace(std::move(*launched));
  }
  ClaudeProcess process = std::move(*warm);
  if (controls.agent_pid) controls.agent_pid->store(process.pid() > 0 ? static_cast<std::uint32_t>(process.pid()) : 0);
  std::string lock_dir = refresh_lock::config_dir_for(request.env);
  if (fresh && !title) process.stdin_.send(StdinLine{initialize_request_line(kInitializeRequestId)});
  auto load = [paths = request.attachments] { return load_image_blocks(paths); };
  auto images = co_await rt::spawn_blocking(std::move(load));
  std::string id = base::new_uuid_v4_text();
  std::string text = request.reasoning ? catalog::apply_ultrathink(*request.reasoning, request.prompt) : request.prompt;
  process.stdin_.send(StdinLine{prompt_line(text, id, images)});
  auto channel = rt::bounded<EventItem>(kEventCapacity);
  auto& tx = channel.first;
  auto& rx = channel.second;
  if (notice) (void)tx.try_send(EventItem(AgentEvent{AgentEvent::Error{std::string(kResumeNotice)}}));
  auto session = std::make_shared<Session>(std::move(config), std::move(normalizer), std::move(request),
                                           std::move(process), std::move(controls), std::move(lease), std::move(tx),
                                           std::move(lock_dir), std::move(id), title);
  rt::spawn([](std::shared_ptr<Session> s) -> boost::asio::awaitable<void> { co_await s->run(); }(std::move(session)));
  co_return std::move(rx);
}

}  // namespace quarn::claude
