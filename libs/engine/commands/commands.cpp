#include "engine/commands/commands.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "engine/rpc/records/command_records.h"
#include "engine/rpc/streams.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/semaphore.h"
#include "rt/time.h"

namespace quarn::engine::commands {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Owned = agentproc::owned::Child;

namespace {

const std::shared_ptr<spdlog::logger>& commands_log() {
  static const auto lg = log::logger("quarn_engine::commands");
  return lg;
}

std::uint64_t elapsed_ms(rt::Clock::TimePoint from, rt::Clock::TimePoint to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string no_command(std::string_view id) {
  return "No command " + std::string(id) +
         " on this device (it may have ended over an hour ago, or Mirravel restarted there)";
}

// "cmd-" and the first 12 hex digits of a random version-4 UUID.
std::string new_command_id() {
  std::string text = base::Uuid::new_v4().to_string();  // the first 12 digits sit before the second hyphen
  return "cmd-" + text.substr(0, 8) + text.substr(9, 4);
}

// An empty temporary file named ".tmp" and 6 letters or digits.
std::optional<std::string> make_folder_file() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kChars[base::secure_random_source().next_u64() % kChars.size()];
    const fs::path p = dir / name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p.string();
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The folder the wrapper wrote, without trailing line breaks; the file goes.
std::optional<std::string> take_folder_file(const std::string& path, bool read) {
  std::optional<std::string> out;
  if (read) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.good() || in.eof()) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) out = base::from_utf8_lossy(text);
    }
  }
  std::error_code ec;
  fs::remove(path, ec);
  return out;
}

// Deletes the folder file unless disarmed.
struct FolderFileGuard {
  std::optional<std::string> path;
  ~FolderFileGuard() {
    if (path) take_folder_file(*path, false);
  }
};

std::optional<std::int32_t> exit_code(const std::optional<rt::ExitStatus>& status) {
  if (!status || status->signal) return std::nullopt;
  return status->code;
}

// Waits for the child's exit in a task of its own, so the wait can be one
// source among others; the task keeps the child alive while it waits.
rt::JoinHandle<rt::ExitStatus> exit_waiter(const rt::Handle& handle, std::shared_ptr<Owned> child) {
  return rt::spawn(handle, [](std::shared_ptr<Owned> c) -> boost::asio::awaitable<rt::ExitStatus> {
    co_return co_await c->inner().wait_exit();
  }(std::move(child)));
}

enum class Ending { exited, stopped, deadline };

// Feeds chunks to `sink` until the child exits, the stop signal fires or the
// deadline passes, none of them first by rule.
template <class Sink>
boost::asio::awaitable<Ending> watch_child(rt::Clock& clock, rt::Receiver<std::string>& rx, bool& open,
                                           rt::JoinHandle<rt::ExitStatus>& waiter, rt::Notify* stop,
                                           std::optional<rt::Clock::TimePoint> deadline, Sink&& sink) {
  for (;;) {
    auto chunk = rx.recv_source(rt::OnClosed::counts);
    auto exited = waiter.done_source();
    std::optional<rt::NotifiedSource> stopped;
    if (stop) stopped.emplace(stop->source());
    std::optional<rt::Sleep> timer;
    if (deadline) timer.emplace(clock, *deadline);
    // Only the sources in play; `what` says which is which.
    enum What { kExited, kChunk, kStopped, kDeadline };
    std::vector<rt::Source*> sources{exited.get()};
    std::vector<What> what{kExited};
    if (open) sources.push_back(&chunk), what.push_back(kChunk);
    if (stopped) sources.push_back(&*stopped), what.push_back(kStopped);
    if (timer) sources.push_back(&*timer), what.push_back(kDeadline);
    std::uint64_t disabled = 0;
    const std::size_t which = co_await rt::select_random(sources, disabled);
    switch (what.at(which)) {
      case kExited: co_return Ending::exited;
      case kChunk: {
        auto item = chunk.take();
        if (item) {
          sink(*item);
        } else {
          open = false;
        }
        break;
      }
      case kStopped: co_return Ending::stopped;
      case kDeadline: co_return Ending::deadline;
    }
  }
}

// Keeps taking chunks for at most 250 ms, or until the channel ends.
template <class Sink>
boost::asio::awaitable<void> drain(rt::Clock& clock, rt::Receiver<std::string>& rx, bool open, Sink&& sink) {
  rt::Sleep limit(clock, clock.now() + kDrain);
  while (open) {
    auto chunk = rx.recv_source(rt::OnClosed::counts);
    const std::size_t which = co_await rt::select_biased(chunk, limit);
    if (which != 0) co_return;
    auto item = chunk.take();
    if (!item) co_return;
    sink(*item);
  }
}

}  // namespace

// --- the table -------------------------------------------------------------

struct Inner : std::enable_shared_from_this<Inner> {
  Inner(rt::Handle h, std::string sh)
      : handle(std::move(h)), shell(std::move(sh)), kind(shell_kind(shell)), permits(kForegroundLimit) {
    auto [tx, rx] = rt::watch<std::uint64_t>(0);
    changes_tx = std::move(tx);
    changes_rx = std::move(rx);
  }

  void changed() { changes_tx.send_modify([](std::uint64_t& n) { ++n; }); }

  // With `mu` held. Answers whether the table shrank.
  bool prune() {
    const auto now = handle.clock().now();
    const std::size_t before = table.size();
    std::erase_if(table, [&](const auto& entry) {
      auto end = entry.second->end();
      return end && end->at <= now && now - end->at >= kEndedKeptFor;
    });
    std::vector<std::pair<rt::Clock::TimePoint, std::string>> ended;
    for (const auto& [id, bg] : table)
      if (auto end = bg->end()) ended.emplace_back(end->at, id);
    if (ended.size() > kEndedKept) {
      std::sort(ended.begin(), ended.end());
      for (std::size_t i = 0; i + kEndedKept < ended.size(); ++i) table.erase(ended[i].second);
    }
    return table.size() != before;
  }

  rt::Handle handle;
  std::string shell;
  ShellKind kind;
  rt::Semaphore permits;
  rt::WatchSender<std::uint64_t> changes_tx;
  rt::WatchReceiver<std::uint64_t> changes_rx;
  mutable std::mutex mu;  // the table
  std::unordered_map<std::string, std::shared_ptr<Background>> table;
  std::mutex follows_mu;
  std::map<std::pair<std::string, std::optional<std::string>>, rt::AbortHandle> follows;
};

// One background command from its start to its recorded end. It holds the
// table only weakly: a table that goes leaves its commands to end alone.
boost::asio::awaitable<void> supervise(rt::Handle handle, std::shared_ptr<Owned> child,
                                       std::vector<rt::AbortOnDrop> pump_tasks, rt::Receiver<std::string> rx,
                                       std::shared_ptr<Background> bg, std::weak_ptr<Inner> table) {
  rt::Clock& clock = handle.clock();
  auto waiter = exit_waiter(handle, child);
  bool open = true;
  auto append = [&](const std::string& chunk) { bg->append(chunk); };
  const Ending ending = co_await watch_child(clock, rx, open, waiter, &bg->stop_signal_, std::nullopt, append);
  std::optional<rt::ExitStatus> status;
  if (ending == Ending::stopped) {
    waiter.abort();
    (void)co_await waiter.join();
    co_await child->shutdown(kStopGrace);
    status = child->inner().exit_status();
    if (!status) status = co_await child->inner().wait_exit();
  } else {
    auto joined = co_await waiter.join();
    if (joined) status = *joined;
  }
  co_await drain(clock, rx, open, append);
  pump_tasks.clear();
  child.reset();  // whatever is left of its group is killed
  bg->finish(End{exit_code(status), clock.now(), ending == Ending::stopped});
  if (auto inner = table.lock()) inner->changed();
}

// --- Background --------------------------------------------------------------

Background::Background(std::string id_, std::string command_, std::string cwd_, std::optional<std::string> chat_,
                       rt::Clock& clock)
    : id(std::move(id_)),
      command(std::move(command_)),
      cwd(std::move(cwd_)),
      chat(std::move(chat_)),
      started(clock.now()),
      clock_(clock) {
  auto [tx, rx] = rt::watch<std::optional<End>>(std::nullopt);
  end_tx_ = std::move(tx);
  end_rx_ = std::move(rx);
}

void Background::append(std::string_view chunk) {
  std::lock_guard lock(out_mu_);
  total_ += chunk.size();
  if (chunk.size() > kRingBytes) chunk = chunk.substr(chunk.size() - kRingBytes);
  if (bytes_.size() + chunk.size() > kRingBytes) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(bytes_.size() + chunk.size() - kRingBytes));
  }
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
}

CommandStatus Background::status(bool with_output) {
  const std::optional<End> e = end();
  CommandStatus s{.id = id, .command = command, .cwd = cwd, .status = "running"};
  if (e) {
    s.status = e->stopped ? "stopped" : "exited";
    s.exit_code = e->code;
  }
  s.duration_ms = elapsed_ms(started, e ? e->at : clock_.now());
  if (with_output) {
    std::lock_guard lock(out_mu_);
    const std::uint64_t held = bytes_.size();
    const std::uint64_t from =
        std::max({read_to_, total_ - held, total_ > kReadWindow ? total_ - kReadWindow : std::uint64_t{0}});
    const std::size_t skip = static_cast<std::size_t>(from - (total_ - held));
    s.output = base::from_utf8_lossy(std::string(bytes_.begin() + static_cast<std::ptrdiff_t>(skip), bytes_.end()));
    s.omitted_bytes = from - read_to_;
    read_to_ = total_;
  }
  return s;
}

std::pair<std::string, bool> Background::tail() {
  std::lock_guard lock(out_mu_);
  const std::size_t take = std::min<std::size_t>(bytes_.size(), kReadWindow);
  std::string text = base::from_utf8_lossy(std::string(bytes_.end() - static_cast<std::ptrdiff_t>(take), bytes_.end()));
  return {std::move(text), total_ > take};
}

boost::asio::awaitable<void> Background::stop() {
  stop_signal_.notify_one();
  auto rx = end_rx_;
  (void)co_await rt::timeout(kStopWait, rx.wait_for([](const std::optional<End>& e) { return e.has_value(); }));
}

// --- records -------------------------------------------------------------------

// The record writers live with the RPC records.
json::Value CommandStatus::to_json() const { return json::Codec<CommandStatus>::write(*this); }
json::Value CommandOutcome::to_json() const { return json::Codec<CommandOutcome>::write(*this); }

std::optional<CommandTask> CommandTask::parse(std::string_view text) {
  if (text.size() <= 3 || !text.starts_with("cmd-")) return std::nullopt;
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return CommandTask{std::string(text), std::nullopt};
  return CommandTask{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

// --- Commands --------------------------------------------------------------------

Commands::Commands(rt::Handle handle) : Commands(handle, user_shell()) {}

Commands::Commands(rt::Handle handle, std::string shell)
    : inner_(std::make_shared<Inner>(std::move(handle), std::move(shell))) {}

const std::string& Commands::shell() const noexcept { return inner_->shell; }
ShellKind Commands::kind() const noexcept { return inner_->kind; }

boost::asio::awaitable<std::expected<CommandOutcome, std::string>> Commands::run(std::string folder,
                                                                                std::string command,
                                                                                std::chrono::nanoseconds limit) {
  if (base::trim(command).empty()) co_return std::unexpected(std::string("The command is empty"));
  auto permit = inner_->permits.try_acquire();
  if (!permit) {
    co_return std::unexpected(std::to_string(kForegroundLimit) +
                              " commands are already running on this device: wait for one to finish");
  }
  limit = std::min<std::chrono::nanoseconds>(limit, kMaxForeground);
  rt::Clock& clock = inner_->handle.clock();
  const auto start = clock.now();
  const bool wants_folder = inner_->kind == ShellKind::posix || inner_->kind == ShellKind::powershell;
  std::optional<std::string> folder_file = wants_folder ? make_folder_file() : std::nullopt;
  const std::string wrapped = script(inner_->kind, command, folder_file.has_value());
  auto spawned = spawn(inner_->handle, inner_->shell, inner_->kind, folder, wrapped, folder_file);
  if (!spawned) {
    if (folder_file) take_folder_file(*folder_file, false);
    co_return std::unexpected(std::move(spawned.error()));
  }
  // The folder file goes on every way out, a cancelled call included.
  FolderFileGuard guard{folder_file};

  auto child = std::make_shared<Owned>(std::move(*spawned));
  auto [tx, rx] = rt::bounded<std::string>(16);
  auto pump_tasks = pumps(inner_->handle, child->inner(), std::move(tx));
  const auto deadline = clock.now() + std::chrono::duration_cast<rt::Clock::Duration>(limit);

  Capped out;
  auto push = [&](const std::string& chunk) { out.push(chunk); };
  auto waiter = exit_waiter(inner_->handle, child);
  // A cancelled run ends its waiter too: the waiter holds the child, and the
  // child's group is killed only once the last holder lets go.
  rt::AbortOnDrop end_waiter(waiter.abort_handle());
  bool open = true;
  const Ending ending = co_await watch_child(clock, rx, open, waiter, nullptr, deadline, push);
  std::optional<rt::ExitStatus> status;
  const bool timed_out = ending == Ending::deadline;
  if (timed_out) {
    waiter.abort();
    (void)co_await waiter.join();
    co_await child->shutdown(kStopGrace);
  } else {
    auto joined = co_await waiter.join();
    if (joined) status = *joined;
  }
  co_await drain(clock, rx, open, push);
  pump_tasks.clear();
  child.reset();

  CommandOutcome outcome;
  if (folder_file) {
    outcome.cwd = take_folder_file(*folder_file, !timed_out);
    guard.path.reset();
  }
  std::pair<std::string, std::uint64_t> kept = std::move(out).finish();
  outcome.output = std::move(kept.first);
  outcome.omitted_bytes = kept.second;
  outcome.timed_out = timed_out;
  if (!timed_out) outcome.exit_code = exit_code(status);
  outcome.duration_ms = elapsed_ms(start, clock.now());
  co_return outcome;
}

std::expected<CommandStatus, std::string> Commands::start(const std::string& cwd, const std::string& command,
                                                          const std::optional<std::string>& chat) {
  if (base::trim(command).empty()) return std::unexpected(std::string("The command is empty"));
  CommandStatus status;
  {
    std::lock_guard lock(inner_->mu);
    inner_->prune();
    const auto live = std::ranges::count_if(inner_->table, [](const auto& e) { return !e.second->end(); });
    if (static_cast<std::size_t>(live) >= kBackgroundLimit) {
      return std::unexpected(std::to_string(kBackgroundLimit) +
                             " background commands are already running on this device: stop one first");
    }
    auto spawned = spawn(inner_->handle, inner_->shell, inner_->kind, cwd, script(inner_->kind, command, false),
                         std::nullopt);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    auto bg = std::make_shared<Background>(new_command_id(), command, cwd, chat, inner_->handle.clock());
    auto child = std::make_shared<Owned>(std::move(*spawned));
    auto [tx, rx] = rt::bounded<std::string>(16);
    auto pump_tasks = pumps(inner_->handle, child->inner(), std::move(tx));
    rt::spawn(inner_->handle,
              supervise(inner_->handle, std::move(child), std::move(pump_tasks), std::move(rx), bg, inner_));
    status = bg->status(false);
    inner_->table.insert_or_assign(bg->id, std::move(bg));
  }
  inner_->changed();
  return status;
}

std::expected<std::shared_ptr<Background>, std::string> Commands::get(std::string_view id) const {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->table.find(std::string(id));
  if (it == inner_->table.end()) return std::unexpected(no_command(id));
  return it->second;
}

std::vector<CommandStatus> Commands::list(const std::optional<std::string>& chat) const {
  std::vector<std::shared_ptr<Background>> picked;
  bool pruned = false;
  {
    std::lock_guard lock(inner_->mu);
    pruned = inner_->prune();
    for (const auto& [id, bg] : inner_->table)
      if (!chat || (bg->chat && *bg->chat == *chat)) picked.push_back(bg);
  }
  if (pruned) inner_->changed();
  std::stable_sort(picked.begin(), picked.end(),
                   [](const auto& a, const auto& b) { return a->started < b->started; });
  std::vector<CommandStatus> out;
  out.reserve(picked.size());
  for (const auto& bg : picked) out.push_back(bg->status(false));
  return out;
}

std::expected<CommandStatus, std::string> Commands::read(std::string_view id) const {
  auto bg = get(id);
  if (!bg) return std::unexpected(std::move(bg.error()));
  return (*bg)->status(true);
}

std::expected<std::pair<std::string, bool>, std::string> Commands::tail(std::string_view id) const {
  auto bg = get(id);
  if (!bg) return std::unexpected(std::move(bg.error()));
  return (*bg)->tail();
}

std::unique_ptr<::quarn::rpc::ValueStream> Commands::watch(std::optional<std::string> chat) const {
  std::weak_ptr<Inner> weak = inner_;
  auto reply = engine::rpc::subscribe_stream<std::uint64_t>(
      inner_->changes_rx, [weak, chat = std::move(chat)](const std::uint64_t&) -> engine::rpc::StreamStep {
        auto strong = weak.lock();
        if (!strong) return engine::rpc::EndStream{};
        json::Array items;
        for (const CommandStatus& s : Commands(strong).list(chat)) items.push_back(s.to_json());
        return json::Value(std::move(items));
      });
  return std::move(reply.as_stream());
}

std::size_t Commands::running() const {
  std::lock_guard lock(inner_->mu);
  const auto live = std::ranges::count_if(inner_->table, [](const auto& e) { return !e.second->end(); });
  return static_cast<std::size_t>(live) + (kForegroundLimit - inner_->permits.available_permits());
}

boost::asio::awaitable<std::expected<CommandStatus, std::string>> Commands::stop(std::string id) {
  auto bg = get(id);
  if (!bg) co_return std::unexpected(std::move(bg.error()));
  if (!(*bg)->end()) co_await (*bg)->stop();
  co_return (*bg)->status(true);
}

boost::asio::awaitable<void> Commands::stop_all() {
  std::vector<std::shared_ptr<Background>> live;
  {
    std::lock_guard lock(inner_->mu);
    for (const auto& [id, bg] : inner_->table)
      if (!bg->end()) live.push_back(bg);
  }
  std::vector<rt::JoinHandle<void>> stops;
  for (auto& bg : live) stops.push_back(rt::spawn(inner_->handle, bg->stop()));
  for (auto& s : stops) (void)co_await s.join();
}

bool Commands::follow(std::string device, std::optional<std::string> chat,
                      const std::function<rt::AbortHandle()>& start) {
  std::lock_guard lock(inner_->follows_mu);
  auto key = std::make_pair(std::move(device), std::move(chat));
  if (auto it = inner_->follows.find(key); it != inner_->follows.end() && !it->second.is_finished()) return false;
  inner_->follows.insert_or_assign(std::move(key), start());
  return true;
}

bool Commands::followed(ShownCommands& sessions, const std::string& device, const std::optional<std::string>& chat) {
  std::lock_guard lock(inner_->follows_mu);
  if (sessions.shown_commands_on(device, chat) != 0) return true;
  inner_->follows.erase({device, chat});
  return false;
}

void Commands::follow_chats(rt::WatchReceiver<std::vector<proto::Chat>> chats) {
  rt::spawn(inner_->handle, [](std::weak_ptr<Inner> weak, rt::WatchReceiver<std::vector<proto::Chat>> list,
                               rt::WatchReceiver<std::uint64_t> changes) -> boost::asio::awaitable<void> {
    std::set<std::string> seen;     // command ids whose chat was in the list
    std::set<std::string> stopping;  // asked to stop already: logged once
    for (;;) {
      std::vector<std::shared_ptr<Background>> live;
      {
        auto inner = weak.lock();
        if (!inner) co_return;
        std::lock_guard lock(inner->mu);
        for (const auto& [id, bg] : inner->table)
          if (bg->chat && !bg->end()) live.push_back(bg);
      }
      auto gone = [&](const std::string& id) {
        return std::ranges::none_of(live, [&](const auto& bg) { return bg->id == id; });
      };
      std::erase_if(seen, gone);
      std::erase_if(stopping, gone);
      const std::vector<proto::Chat> current = list.get_and_update();
      for (const auto& bg : live) {
        auto chat = std::ranges::find_if(current, [&](const proto::Chat& c) { return c.id == *bg->chat; });
        bool stop = false;
        if (chat != current.end()) {
          seen.insert(bg->id);
          stop = chat->archived;
        } else {
          stop = seen.contains(bg->id);
        }
        if (stop && stopping.insert(bg->id).second) {
          commands_log()->info(log::event("its chat went away: stopping it", {{"command", bg->id}}));
          bg->request_stop();
        }
      }
      auto a = list.changed_source();
      auto b = changes.changed_source();
      (void)co_await rt::select_random(a, b);
      if (list.is_closed() || changes.is_closed()) co_return;
    }
  }(inner_, std::move(chats), inner_->changes_rx));
}

}  // namespace quarn::engine::commands
