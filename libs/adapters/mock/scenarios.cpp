#include "adapters/mock/scenarios.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <utility>

#include "adapters/mock/events.h"
#include "adapters/mock/fixtures.h"
#include "base/utf8.h"
#include "harness/approval.h"
#include "harness/background.h"
#include "rt/oneshot.h"
#include "rt/process.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::mock {
namespace {

using boost::asio::awaitable;
using proto::DoneStatus;

constexpr Millis kBurstSpacing{40};
constexpr Millis kStopDelay{250};
constexpr std::chrono::milliseconds kTickPeriod{1600};
constexpr std::uint64_t kBackgroundSleepSeconds = 600;

std::string str(std::string_view s) { return std::string(s); }

// The person's answers; none when the questions were withdrawn or cannot be asked.
awaitable<harness::Answers> ask_person(const harness::AskPerson& ask, std::vector<proto::UserInputQuestion> questions) {
  if (!ask) co_return harness::Answers{};
  rt::OneshotReceiver<harness::Answers> rx = ask(std::move(questions));
  if (!rx) co_return harness::Answers{};
  auto answers = co_await rx.recv();
  if (!answers) co_return harness::Answers{};
  co_return std::move(*answers);
}

// Publishes a task list as the turn's background work and its count.
void publish(const SteeredContext& context, const std::vector<proto::BackgroundTask>& tasks) {
  if (context.background) context.background->set(tasks);
  if (context.background_running) context.background_running->store(static_cast<std::uint32_t>(tasks.size()));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_image_path(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

// Long-running command scenario.

struct LongState {
  Outbox out;
  LongCommandInputs in;
  SteeredContext context;
  std::uint64_t counter = 0;
  std::optional<rt::Child> background;
};

enum class After { idle, ended };

std::expected<rt::Child, rt::ProcessError> start_sleep(const std::string& program, std::uint64_t seconds) {
  rt::Command cmd;
  cmd.program = program;
  cmd.args = {std::to_string(seconds)};
  cmd.stdin_mode = rt::Stdio::inherit;
  cmd.stdout_mode = rt::Stdio::inherit;
  cmd.stderr_mode = rt::Stdio::inherit;
  cmd.new_process_group = false;
  // The scenario kills its children itself; this only covers a task torn
  // down by the runtime's shutdown.
  cmd.kill_on_drop = true;
  return rt::Child::spawn(rt::Handle::current(), cmd);
}

void write_pid_file(const LongCommandInputs& in, std::string_view name, int pid) {
  if (!in.pid_dir) return;
  const std::filesystem::path path = std::filesystem::path(*in.pid_dir) / (in.run_label + "." + str(name));
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << pid;
}

awaitable<rt::ExitStatus> wait_child(std::shared_ptr<rt::Child> child) {
  rt::ExitStatus status = co_await child->wait_exit();
  co_return status;
}

awaitable<void> kill_and_reap(rt::Child& child, rt::JoinHandle<rt::ExitStatus>& watcher) {
  (void)child.signal(SIGKILL);
  (void)co_await watcher.join();
}

void start_background(LongState& st) {
  const std::string id = "mock-long-bg-" + std::to_string(++st.counter);
  st.out.send(ev::call_exec(id, str(fixtures::kLongBgCommand) + " &"));
  auto child = start_sleep(st.in.sleep_program, kBackgroundSleepSeconds);
  int pid = 0;
  if (child) {
    pid = child->pid();
    write_pid_file(st.in, "bg.pid", pid);
    st.background.emplace(std::move(*child));
  }
  st.out.send(ev::result(id, str(fixtures::kLongBgStarted) + std::to_string(pid)));
  proto::BackgroundTask task;
  task.id = str(fixtures::kLongBgTaskId);
  task.command = str(fixtures::kLongBgCommand);
  task.description = str(fixtures::kLongBgDescription);
  task.started_at = (st.in.utc ? st.in.utc : &base::system_clock())->now();
  publish(st.context, {task});
}

awaitable<After> foreground(LongState& st) {
  const std::string id = "mock-long-fg-" + std::to_string(++st.counter);
  st.out.send(ev::call_exec(id, "sleep " + std::to_string(st.in.seconds)));
  auto started = start_sleep(st.in.sleep_program, st.in.seconds);
  if (!started) {
    st.out.send(ev::done(DoneStatus::kErrored));
    co_return After::idle;
  }
  write_pid_file(st.in, "fg.pid", started->pid());
  auto child = std::make_shared<rt::Child>(std::move(*started));
  rt::JoinHandle<rt::ExitStatus> watcher = rt::spawn(rt::Handle::current(), wait_child(child));
  rt::AbortOnDrop stop_watcher(watcher.abort_handle());
  std::vector<harness::SteerMessage> queued;

  for (;;) {
    if (!st.context.steer) {
      co_await kill_and_reap(*child, watcher);
      co_return After::ended;
    }
    auto cancelled = st.context.cancel.source();
    auto exited = watcher.done_source();
    auto steer = st.context.steer->recv_source(rt::OnClosed::counts);
    std::vector<rt::Source*> sources{&cancelled, exited.get(), &steer};
    std::optional<rt::NotifiedSource> stop;
    if (st.context.stop_turn) {
      stop.emplace(st.context.stop_turn->source());
      sources.push_back(&*stop);
    }
    std::uint64_t disabled = 0;
    const std::size_t which = co_await rt::select_biased(sources, disabled);

    if (which == 1) {
      (void)co_await watcher.join();
      st.out.send(ev::result(id, std::string(), false, 0));
      for (const auto& message : queued) {
        st.out.send(ev::steered());
        st.out.send(ev::text(heard_text(message.text, message.attachments)));
      }
      st.out.send(ev::text(str(fixtures::kLongFinished)));
      st.out.send(ev::done(DoneStatus::kCompleted));
      co_return After::idle;
    }
    if (which == 2) {
      std::optional<harness::SteerMessage> message = steer.take();
      if (message) {
        queued.push_back(std::move(*message));
        continue;
      }
    }
    if (which == 3) {
      co_await kill_and_reap(*child, watcher);
      st.out.send(ev::result(id, str(fixtures::kLongInterrupted), true));
      st.out.send(ev::done(DoneStatus::kInterrupted));
      co_return After::idle;
    }
    // Cancelled, or no more steering messages will come.
    co_await kill_and_reap(*child, watcher);
    co_return After::ended;
  }
}

}  // namespace

std::vector<std::string> answer_labels(const harness::Answers& answers) {
  std::vector<std::string> labels;
  for (const auto& answer : answers) labels.insert(labels.end(), answer.labels.begin(), answer.labels.end());
  return labels;
}

bool approves(const harness::Answers& answers, std::string_view question_id) {
  return std::any_of(answers.begin(), answers.end(), [&](const proto::UserInputAnswer& a) {
    return a.question_id == question_id &&
           std::any_of(a.labels.begin(), a.labels.end(), [](const std::string& l) { return ascii_iequals(l, "yes"); });
  });
}

std::string run_label(std::string_view prompt) {
  std::string label;
  std::size_t pos = 0;
  for (int n = 0; n < 40 && pos < prompt.size(); ++n) {
    const char32_t c = base::decode_utf8(prompt, pos);
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    label += keep ? static_cast<char>(c) : '-';
  }
  return label;
}

std::string attachment_names(const std::vector<std::string>& paths) {
  std::string names;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) names += ", ";
    const std::string& p = paths[i];
    const std::size_t cut = p.find_last_of("/\\");
    names += cut == std::string::npos ? p : p.substr(cut + 1);
  }
  return names;
}

std::string heard_text(std::string_view text, const std::vector<std::string>& paths) {
  std::string out = "Heard: " + str(text) + "\n\n";
  if (paths.empty()) return out;
  const auto images = static_cast<std::size_t>(std::count_if(paths.begin(), paths.end(), is_image_path));
  out += "[attachments: " + std::to_string(paths.size()) + " (" + std::to_string(images) + " image" +
         (images == 1 ? "" : "s") + "): " + attachment_names(paths) + "]\n\n";
  return out;
}

awaitable<void> question_scenario(Outbox out, Millis pace, harness::AskPerson ask) {
  co_await rt::sleep_for(pace);
  out.send(ev::text(str(fixtures::kDecisionIntro)));
  co_await rt::sleep_for(pace);
  harness::Answers answers = co_await ask_person(ask, fixtures::decision_questions());
  co_await rt::sleep_for(pace);
  const std::vector<std::string> labels = answer_labels(answers);
  std::string chosen;
  if (labels.empty()) chosen = fixtures::kYourDefaults;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) chosen += fixtures::kLockedInSeparator;
    chosen += labels[i];
  }
  out.send(ev::text(str(fixtures::kLockedInPrefix) + chosen + str(fixtures::kLockedInSuffix)));
  out.send(ev::done(DoneStatus::kCompleted));
}

awaitable<void> plan_approval_scenario(Outbox out, Millis pace, bool plan, harness::AskPerson ask) {
  if (plan) {
    co_await rt::sleep_for(pace);
    out.send(ev::text(str(fixtures::kPlanText)));
    out.send(ev::done(DoneStatus::kCompleted));
    co_return;
  }
  out.send(ev::text(str(fixtures::kApprovalIntro)));
  co_await rt::sleep_for(pace);
  proto::UserInputQuestion question = harness::approval::command(fixtures::kAgentName, fixtures::kWorkspaceTests);
  const std::string question_id = question.id;
  std::vector<proto::UserInputQuestion> questions;
  questions.push_back(std::move(question));
  harness::Answers answers = co_await ask_person(ask, std::move(questions));
  if (approves(answers, question_id)) {
    const std::string id(fixtures::kApprovedToolId);
    out.send(ev::call_exec(id, str(fixtures::kWorkspaceTests)));
    co_await rt::sleep_for(pace);
    out.send(ev::result(id, str(fixtures::kApprovedOutput)));
    out.send(ev::text(str(fixtures::kApprovedText)));
  } else {
    out.send(ev::text(str(fixtures::kRefusedText)));
  }
  out.send(ev::done(DoneStatus::kCompleted));
}

awaitable<void> background_scenario(Outbox out, Millis pace, SteeredContext context, const base::Clock* utc) {
  const auto commands = fixtures::background_commands();
  std::vector<proto::BackgroundTask> listed;
  std::vector<std::size_t> next_line(commands.size(), 0);
  const auto& work = context.background;

  out.send(ev::text(str(fixtures::kBackgroundIntro)));
  const base::UtcTime start = (utc ? utc : &base::system_clock())->now();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const fixtures::BackgroundCommand& cmd = commands[i];
    co_await rt::sleep_for(pace);
    const std::string call_id = str(cmd.id) + "-call";
    out.send(ev::call_exec(call_id, str(cmd.command)));
    out.send(ev::result(call_id, str(fixtures::kBackgroundStarted) + str(cmd.id)));
    proto::BackgroundTask task;
    task.id = str(cmd.id);
    task.command = str(cmd.command);
    task.description = str(cmd.description);
    task.started_at = base::UtcTime{start.seconds - cmd.age_seconds, start.nanos};
    listed.push_back(std::move(task));
    const std::size_t shown = cmd.lines.size() / 2;
    for (std::size_t j = 0; j < shown; ++j) {
      if (work) work->append_output(str(cmd.id), str(cmd.lines[j]) + "\n");
    }
    next_line[i] = shown;
    publish(context, listed);
  }
  co_await rt::sleep_for(pace);
  out.send(ev::text(str(fixtures::kBackgroundAllUp)));
  out.send(ev::done(DoneStatus::kCompleted));

  auto is_listed = [&](std::string_view id) {
    return std::any_of(listed.begin(), listed.end(), [&](const proto::BackgroundTask& t) { return t.id == id; });
  };
  rt::Interval ticker(rt::current_clock(), kTickPeriod);
  for (;;) {
    if (work) {
      std::optional<std::string> stop_id = work->take_stop_request();
      if (stop_id) {
        co_await rt::sleep_for(kStopDelay);
        std::erase_if(listed, [&](const proto::BackgroundTask& t) { return t.id == *stop_id; });
        publish(context, listed);
        continue;
      }
    }
    if (!context.steer) break;
    auto cancelled = context.cancel.source();
    auto steer = context.steer->recv_source(rt::OnClosed::counts);
    std::vector<rt::Source*> sources{&cancelled, &steer, &ticker};
    std::optional<rt::NotifiedSource> stop;
    if (work) {
      stop.emplace(work->stop_signal().source());
      sources.push_back(&*stop);
    }
    std::uint64_t disabled = 0;
    const std::size_t which = co_await rt::select_biased(sources, disabled);
    if (which == 0) break;
    if (which == 1) {
      std::optional<harness::SteerMessage> message = steer.take();
      if (!message) break;
      out.send(ev::steered());
      co_await rt::sleep_for(pace);
      out.send(ev::text(fixtures::background_noted(listed.size())));
      out.send(ev::done(DoneStatus::kCompleted));
      continue;
    }
    if (which == 2) {
      for (std::size_t i = 0; i < commands.size(); ++i) {
        const fixtures::BackgroundCommand& cmd = commands[i];
        if (!is_listed(cmd.id) || next_line[i] >= cmd.lines.size()) continue;
        if (work) work->append_output(str(cmd.id), str(cmd.lines[next_line[i]]) + "\n");
        ++next_line[i];
      }
    }
    // which == 3: a stop request; taken at the top of the loop.
  }
  listed.clear();
  publish(context, listed);
  if (context.cancel.is_cancelled()) out.send(ev::done(DoneStatus::kInterrupted));
}

awaitable<void> long_command_scenario(Outbox out, LongCommandInputs inputs, SteeredContext context) {
  LongState st{std::move(out), std::move(inputs), std::move(context), 0, std::nullopt};
  start_background(st);
  After after = co_await foreground(st);
  while (after == After::idle) {
    if (!st.context.steer) break;
    auto cancelled = st.context.cancel.source();
    auto steer = st.context.steer->recv_source(rt::OnClosed::counts);
    const std::size_t which = co_await rt::select_biased(cancelled, steer);
    if (which == 0) break;
    std::optional<harness::SteerMessage> message = steer.take();
    if (!message) break;
    st.out.send(ev::steered());
    st.out.send(ev::text(heard_text(message->text, message->attachments)));
    if (message->text.find("long") != std::string::npos) {
      after = co_await foreground(st);
    } else {
      st.out.send(ev::done(DoneStatus::kCompleted));
    }
  }
  if (st.background && !st.background->exit_status()) {
    (void)st.background->signal(SIGKILL);
    (void)co_await st.background->wait_exit();
  }
  publish(st.context, {});
  if (st.context.cancel.is_cancelled()) st.out.send(ev::done(DoneStatus::kInterrupted));
}

awaitable<void> fanout_scenario(Outbox out, Millis pace, std::uint64_t scouts) {
  std::vector<proto::AgentEvent> burst{ev::text(fixtures::fanout_heading(scouts))};
  for (std::uint64_t i = 0; i < scouts; ++i) {
    const std::string id = fixtures::scout_id(i);
    burst.push_back(fixtures::agent_tool_call(id, fixtures::scout_description(i), fixtures::scout_prompt(i)));
    burst.push_back(ev::sub(id, ev::user(fixtures::scout_prompt(i))));
    burst.push_back(ev::sub(id, ev::text(str(fixtures::kScoutOpening))));
  }
  for (auto& event : burst) {
    if (!out.send(std::move(event))) co_return;
    co_await rt::sleep_for(kBurstSpacing);
  }
  for (std::uint64_t i = 0; i < scouts; ++i) {
    co_await rt::sleep_for(pace);
    const std::string id = fixtures::scout_id(i);
    const bool fails = fixtures::scout_fails(i);
    if (!out.send(ev::sub(id, ev::text(str(fixtures::scout_summary(i)))))) co_return;
    if (!out.send(ev::result(id, std::nullopt, fails))) co_return;
    if (!out.send(ev::sub(id, ev::done(fails ? DoneStatus::kErrored : DoneStatus::kCompleted)))) co_return;
  }
  if (!out.send(ev::text(fixtures::fanout_closing(scouts)))) co_return;
  out.send(ev::done(DoneStatus::kCompleted));
}

}  // namespace quarn::mock
