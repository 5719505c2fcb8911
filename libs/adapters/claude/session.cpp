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
