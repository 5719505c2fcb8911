// Automatic chat titles: the model run, the fallback and the branch rename.
#include "engine/sessions/titles.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "base/crypto.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "engine/sessions/internal/sessions_log.h"
#include "harness/harness.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "rt/time.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::sessions {

using internal::sessions_log;
using namespace std::chrono_literals;

namespace {

constexpr auto kAttemptLimit = 30s;
constexpr auto kModelListLimit = 10s;
constexpr std::size_t kTitleChars = 60;
constexpr std::size_t kFallbackWords = 7;
constexpr std::size_t kFallbackChars = 48;

// A fresh, empty folder in the system's temporary folder, removed with its
// contents when dropped.
class ScratchFolder {
 public:
  static std::optional<ScratchFolder> make() {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::nullopt;
    std::string pattern = (base / ".tmpXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return ScratchFolder(std::move(pattern));
  }
  ScratchFolder(ScratchFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

std::string status_name(proto::DoneStatus status) {
  switch (status) {
    case proto::DoneStatus::kCompleted: return "Completed";
    case proto::DoneStatus::kInterrupted: return "Interrupted";
    case proto::DoneStatus::kErrored: return "Errored";
  }
  return "Errored";
}

// One model run: the answer's text, or why there is none.
boost::asio::awaitable<std::expected<std::string, std::string>> run_title_model(harnesses::HarnessPtr harness,
                                                                                proto::RunRequest request) {
  auto [steer_tx, steer_rx] = rt::bounded<harness::SteerMessage>(1);
  harness::RunContext context;
  context.cancel = rt::CancellationToken();
  context.stop_turn = std::make_shared<rt::Notify>();
  context.steer = std::make_shared<rt::Receiver<harness::SteerMessage>>(std::move(steer_rx));
  context.ask = [](std::vector<proto::UserInputQuestion>) {
    auto [tx, rx] = rt::oneshot<harness::Answers>();
    (void)std::move(tx).send(harness::Answers{});
    return std::move(rx);
  };
  auto started = co_await harness->run_title(std::move(request), std::move(context));
  if (!started) co_return std::unexpected(started.error().message());
  harness::EventStream& stream = *started;
  std::string answer;
  for (;;) {
    auto item = co_await stream.recv();
    if (!item) break;
    if (!*item) co_return std::unexpected(item->error().message());
    const auto& event = (*item)->event;
    if (const auto* delta = std::get_if<proto::AgentEvent::TextDelta>(&event)) {
      answer += delta->text;
    } else if (std::holds_alternative<proto::AgentEvent::ToolCall>(event)) {
      co_return std::unexpected(std::string("title generation attempted to use a tool"));
    } else if (const auto* error = std::get_if<proto::AgentEvent::Error>(&event)) {
      co_return std::unexpected("titling run error: " + error->message);
    } else if (const auto* done = std::get_if<proto::AgentEvent::Done>(&event)) {
      if (done->status != proto::DoneStatus::kCompleted)
        co_return std::unexpected("titling run ended " + status_name(done->status) + ": " + done->error.value_or(""));
      co_return answer;
    }
  }
  co_return std::unexpected(std::string("title stream ended without completion"));
}

std::string last_component(std::string_view cwd) {
  std::string trimmed(cwd);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string name = std::filesystem::path(trimmed).filename().string();
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

}  // namespace

bool title_capable(const proto::HarnessId& harness) {
  using K = proto::HarnessId::Kind;
  return harness.kind() == K::ClaudeCode || harness.kind() == K::Codex || harness.kind() == K::Mock;
}

std::string clean_title(std::string_view raw) {
  std::string_view t = base::trim(raw);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) {
    t = t.substr(0, nl);
    if (t.ends_with('\r')) t.remove_suffix(1);
  }
  while (!t.empty() && std::string_view("#\"' \t").find(t.front()) != std::string_view::npos) t.remove_prefix(1);
  while (!t.empty() && std::string_view("\"' \t").find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  return std::string(base::first_chars(t, kTitleChars));
}

std::optional<std::string> cheapest_model(const std::vector<proto::Model>& models) {
  if (models.empty()) return std::nullopt;
  static constexpr std::string_view kCheap[] = {"haiku", "mini", "nano", "flash", "small", "lite"};
  for (const auto& model : models) {
    const std::string text = base::to_ascii_lower(model.id + " " + model.label);
    for (std::string_view word : kCheap)
      if (text.find(word) != std::string::npos) return model.id;
  }
  return models.back().id;
}

std::string fallback_title(std::string_view request) {
  std::string title;
  std::size_t n = 0;
  for (std::string_view word : base::split_white_space(request)) {
    if (n++ == kFallbackWords) break;
    if (!title.empty()) title += ' ';
    title += word;
  }
  return std::string(base::first_chars(title, kFallbackChars));
}

TitleGenerator::TitleGenerator(std::shared_ptr<TitleWorkspace> workspace,
                               std::shared_ptr<harnesses::HarnessRegistry> registry, std::shared_ptr<Repos> repos,
                               rt::Handle runtime)
    : workspace_(std::move(workspace)),
      registry_(std::move(registry)),
      repos_(std::move(repos)),
      runtime_(std::move(runtime)) {}

bool TitleGenerator::in_flight(std::string_view chat_id) const {
  std::lock_guard lock(mu_);
  return in_flight_.contains(chat_id);
}

void TitleGenerator::maybe_generate(std::string_view chat_id, const proto::HarnessId& harness,
                                    std::string_view request, std::string_view cwd) {
  {
    std::lock_guard lock(mu_);
    if (!in_flight_.emplace(chat_id).second) return;
  }
  auto task = [](std::shared_ptr<TitleGenerator> self, std::string chat, proto::HarnessId harness,
                 std::string request, std::string cwd) -> boost::asio::awaitable<void> {
    struct Leave {
      TitleGenerator* self;
      const std::string& chat;
      ~Leave() {
        std::lock_guard lock(self->mu_);
        self->in_flight_.erase(chat);
      }
    } leave{self.get(), chat};
    auto made = co_await self->generate(chat, harness, std::move(request), std::move(cwd));
    if (!made) sessions_log()->debug(log::event("chat auto-titling skipped", {{"chat", chat}, {"error", made.error()}}));
  };
  rt::spawn(runtime_, task(shared_from_this(), std::string(chat_id), harness, std::string(request),
                           std::string(cwd)));  // detached
}

boost::asio::awaitable<std::optional<std::string>> TitleGenerator::model_title(std::string chat_id,
                                                                               proto::HarnessId run_harness,
                                                                               std::string request) {
  const auto settings = registry_->title_settings();
  std::optional<proto::HarnessId> harness;
  if (settings.harness) {
    if (title_capable(*settings.harness)) harness = settings.harness;
  } else if (title_capable(run_harness)) {
    harness = run_harness;
  } else {
    for (const auto& id : registry_->enabled_set()) {
      if (title_capable(id)) {
        harness = id;
        break;
      }
    }
  }
  if (!harness) co_return std::nullopt;

  // The shared lease keeps an update of the harness waiting until the title
  // run is over, and is only granted while no update is pending.
  harnesses::SharedGate lease = co_await registry_->acquire_gate(*harness);
  auto folder = ScratchFolder::make();
  if (!folder) co_return std::nullopt;
  auto resolved = registry_->resolve(*harness);
  if (!resolved) {
    sessions_log()->debug(log::event("titling harness unavailable", {{"harness", harness->slug()}}));
    co_return std::nullopt;
  }
  rt::Clock& clock = rt::Handle::current().clock();
  std::optional<std::string> model = settings.model;
  if (!model) {
    auto listed = co_await rt::timeout(clock, kModelListLimit, registry_->list_models(*harness, lease));
    if (!listed) co_return std::nullopt;
    model = cheapest_model(listed->value_or(std::vector<proto::Model>{}));
  }

  std::string prompt(kTitleInstructions);
  prompt += "\n\nSession request (JSON string):\n";
  prompt += json::to_string(request);

  for (int attempt = 0; attempt < 3; ++attempt) {
    proto::RunRequest run;
    run.prompt = prompt;
    run.harness = harness;
    run.model = model;
    run.cwd = folder->path();
    run.reasoning = proto::ReasoningLevel::kMinimal;
    run.sandbox = proto::SandboxLevel::kReadOnly;
    harnesses::LaunchSettings launch;
    auto prepared = co_await registry_->prepare_run(*harness, chat_id, launch);
    if (!prepared) co_return std::nullopt;

    auto answer = co_await rt::timeout(clock, kAttemptLimit, run_title_model(*resolved, std::move(run)));
    std::expected<std::string, std::string> outcome =
        answer ? std::move(*answer) : std::unexpected(std::string("title generation timed out"));
    if (outcome) {
      std::string title = clean_title(*outcome);
      if (!title.empty()) co_return title;
    } else {
      sessions_log()->warn(log::event("automatic chat title generation attempt failed",
                                      {{"chat", chat_id}, {"attempt", attempt + 1}, {"error", outcome.error()}}));
    }
    if (attempt == 0) co_await rt::sleep_for(clock, 250ms);
    if (attempt == 1) co_await rt::sleep_for(clock, 1000ms);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<void, std::string>> TitleGenerator::generate(std::string chat_id,
                                                                                  proto::HarnessId harness,
                                                                                  std::string request,
                                                                                  std::string /*cwd*/) {
  auto row = workspace_->chat(chat_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::unexpected(std::string("chat has no workspace row"));
  if (!base::trim((*row)->title.value_or("")).empty()) co_return std::expected<void, std::string>{};
  sessions_log()->debug(log::event("title: start", {{"chat", chat_id}}));

  std::optional<std::string> title = co_await model_title(chat_id, harness, request);
  if (!title) {
    title = fallback_title(request);
    if (title->empty()) co_return std::expected<void, std::string>{};
  }

  auto again = workspace_->chat(chat_id);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (!*again) co_return std::unexpected(std::string("chat has no workspace row"));
  if (!base::trim((*again)->title.value_or("")).empty()) co_return std::expected<void, std::string>{};

  co_await follow_branch(**again, *title);

  auto renamed = workspace_->rename_chat(chat_id, *title);
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  sessions_log()->info(log::event("chat auto-titled", {{"chat", chat_id}, {"title", *title}}));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> TitleGenerator::follow_branch(const proto::Chat& row, std::string_view title) {
  if (!row.cwd || !row.branch || row.branch->size() < 15 || !row.branch->starts_with(kAutoBranchPrefix)) co_return;
  const std::string& cwd = *row.cwd;
  auto fail = [&](const std::string& error) {
    sessions_log()->warn(log::event("automatic worktree branch rename failed", {{"chat", row.id}, {"error", error}}));
  };
  auto current = co_await repos_->current_branch(cwd);
  if (!current) {
    fail(current.error());
    co_return;
  }
  std::string known = *current;
  if (*current == *row.branch && *row.branch == std::string(kAutoBranchPrefix) + last_component(cwd)) {
    std::string candidate = worktree_branch_from_title(title);
    if (candidate != *current) {
      const std::string suffix = base::sha256_hex(cwd).substr(0, 6);
      const bool taken = co_await repos_->ref_exists(cwd, candidate);
      if (taken) {
        candidate += "-" + suffix;
        const bool taken_too = co_await repos_->ref_exists(cwd, candidate);
        if (taken_too) {
          fail("Branch already exists: " + candidate);
          co_return;
        }
      }
      std::vector<std::string> rename{std::string("branch"), std::string("-m"), std::string("--"), *current,
                                      candidate};
      auto moved = co_await repos_->run_git(cwd, std::move(rename));
      if (!moved) {
        fail(moved.error());
        co_return;
      }
      auto after = co_await repos_->current_branch(cwd);
      if (!after) {
        fail(after.error());
        co_return;
      }
      known = *after;
    }
  }
  if (known != *row.branch) {
    if (auto written = workspace_->set_chat_branch(row.id, known); !written) {
      sessions_log()->warn(log::event("chat branch update failed", {{"chat", row.id}, {"error", written.error()}}));
    }
  }
}

TitleAfterFirstOutput::TitleAfterFirstOutput(std::shared_ptr<TitleGenerator> titles, std::string_view chat_id,
                                             proto::HarnessId harness, std::string_view request, std::string_view cwd)
    : harness_(harness), chat_id_(chat_id), request_(request), cwd_(cwd), titles_(std::move(titles)) {}

TitleAfterFirstOutput::~TitleAfterFirstOutput() { fire(); }

void TitleAfterFirstOutput::fire() {
  if (std::exchange(fired_, true)) return;
  if (!rt::Handle::try_current() || !titles_) return;
  sessions_log()->debug(log::event("title: released", {{"chat", chat_id_}}));
  titles_->maybe_generate(chat_id_, harness_, request_, cwd_);
}

}  // namespace quarn::engine::sessions
