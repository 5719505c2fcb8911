// The run table: construction, wiring, queries and the run controls.
#include "engine/sessions/engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "base/hash.h"
#include "engine/sessions/internal/sessions_log.h"

namespace quarn::engine::sessions {

using internal::sessions_log;

namespace {

bool in_flight(proto::SessionStatus s) {
  return s == proto::SessionStatus::kWorking || s == proto::SessionStatus::kAwaitingInput;
}

std::filesystem::path home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

// ----- building blocks ----------------------------------------------------------------

SeededHash::SeededHash() {
  std::uint8_t key[16];
  base::secure_random(key);
  std::memcpy(&k0, key, 8);
  std::memcpy(&k1, key + 8, 8);
}

std::size_t SeededHash::operator()(std::string_view key) const {
  return static_cast<std::size_t>(base::siphash13(key, k0, k1));
}

Route RuntimeConfig::route(const proto::HarnessId& other, const proto::RunRequest& next) const {
  if (other != harness_id) return Route::kRestart;
  if (!harness) return Route::kRestart;
  if (harness->same_runtime(request, next)) return Route::kReuse;
  if (harness->reconfigures_in_place(request, next)) return Route::kReconfigure;
  return Route::kRestart;
}

std::pair<RealtimeHandle, RealtimeEnds> realtime_channel(std::size_t event_capacity) {
  auto [ctx, crx] = rt::unbounded<json::Value>();
  auto [etx, erx] = rt::broadcast<json::Value>(event_capacity);
  RealtimeHandle handle{std::make_shared<Guarded<std::optional<std::string>>>(),
                        std::make_shared<std::atomic<bool>>(false), std::move(ctx), std::move(etx)};
  return {std::move(handle), RealtimeEnds{std::move(crx), std::move(erx)}};
}

std::pair<RunHandle, RunEnds> make_run_handle(RuntimeConfig config, std::string run_id, bool side_chats_only) {
  RunHandle handle;
  auto [steer_tx, steer_rx] = rt::bounded<harness::SteerMessage>(32);
  auto [events_tx, events_rx] = rt::unbounded<proto::AgentEvent>();
  auto [stop_tx, stop_rx] = rt::watch(false);
  if (config.harness) {
    handle.steerable = config.harness->supports_steering();
    handle.stops_turn_in_place = handle.steerable && config.harness->stops_turn_in_place();
    handle.steer_stops_tool = handle.stops_turn_in_place && config.harness->steer_stops_tool();
  }
  handle.config = std::move(config);
  handle.run_id = std::move(run_id);
  handle.side_chats_only = side_chats_only;
  handle.steer_tx = std::move(steer_tx);
  handle.events_tx = std::move(events_tx);
  handle.stop_tx = std::make_shared<rt::WatchSender<bool>>(std::move(stop_tx));
  return {std::move(handle), RunEnds{std::move(steer_rx), std::move(events_rx), std::move(stop_rx)}};
}

void Viewers::bump() {
  changes.with([](std::optional<rt::WatchSender<std::uint64_t>>& tx) {
    if (!tx) tx.emplace(rt::watch<std::uint64_t>(0).first);
    tx->send_modify([](std::uint64_t& n) { ++n; });
  });
}

rt::WatchReceiver<std::uint64_t> Viewers::subscribe() {
  return changes.with([](std::optional<rt::WatchSender<std::uint64_t>>& tx) {
    if (!tx) tx.emplace(rt::watch<std::uint64_t>(0).first);
    return tx->subscribe();
  });
}

Viewer::~Viewer() {
  if (!viewers_) return;
  const Instant now = viewers_->clock->now();
  viewers_->views.with([&](ChatMap<ViewState>& views) {
    auto it = views.find(chat_id_);
    if (it == views.end()) return;
    const std::uint64_t n = it->second.viewers;
    it->second.viewers = n == 0 ? 0 : n - 1;
    if (n <= 1) it->second.last_left = now;
  });
  viewers_->bump();
}

// ----- construction and wiring ----------------------------------------------------------

Inner::Inner(std::string device_id_in, std::shared_ptr<RunJournal> journal_in,
             std::shared_ptr<HarnessRegistry> registry_in, EngineOptions options)
    : device_id(std::move(device_id_in)),
      journal(std::move(journal_in)),
      registry(std::move(registry_in)),
      clock_(options.clock != nullptr ? options.clock : &base::system_clock()),
      monotonic_(options.monotonic != nullptr ? options.monotonic : &core::steady_monotonic_clock()),
      viewers_(std::make_shared<Viewers>(*monotonic_)) {
  sessions_.with([](Rows& rows) {
    // The first receiver is dropped; receivers are made from the sender.
    rows.tx = rt::watch<SessionList>(std::make_shared<const std::vector<proto::Session>>()).first;
  });
}

SessionsEngine SessionsEngine::create(std::string device_id, std::shared_ptr<RunJournal> journal,
                                      std::shared_ptr<HarnessRegistry> registry, EngineOptions options) {
  return SessionsEngine(
      std::make_shared<Inner>(std::move(device_id), std::move(journal), std::move(registry), options));
}

std::shared_ptr<DocHost> Inner::doc_host() const {
  return doc_host_.with([](const std::shared_ptr<DocHost>& h) { return h; });
}

std::shared_ptr<WorkspaceHost> Inner::workspace() const {
  auto host = doc_host();
  return host ? host->workspace() : nullptr;
}

std::shared_ptr<Plugins> Inner::plugins() const { return plugins_.get().value_or(nullptr); }

std::shared_ptr<McpHttpServer> Inner::mcp_server() const {
  return mcp_server_.with([](const std::shared_ptr<McpHttpServer>& s) { return s; });
}

void Inner::set_mcp_server(std::shared_ptr<McpHttpServer> server) {
  auto old = mcp_server_.with([&](std::shared_ptr<McpHttpServer>& s) { return std::exchange(s, std::move(server)); });
  // The old server is dropped here, after the lock.
}

std::optional<std::filesystem::path> Inner::ipc_token_file() const {
  return ipc_token_file_.with([](const std::optional<std::filesystem::path>& p) { return p; });
}

std::optional<std::function<void(std::string_view, std::string_view)>> Inner::turn_listener() const {
  return turn_listener_.get();
}

std::shared_ptr<TitleGenerator> Inner::titles() const { return titles_.get().value_or(nullptr); }

std::optional<std::pair<std::shared_ptr<UploadsInner>, std::filesystem::path>> Inner::generated_images() const {
  return generated_images_.get();
}

bool Inner::set_activity_sessions(std::shared_ptr<rt::WatchSender<SessionList>> sender) {
  return activity_sessions_.set(std::move(sender));
}

void Inner::set_activity_task(rt::JoinHandle<void> task) {
  auto old = activity_task_.with(
      [&](std::optional<rt::JoinHandle<void>>& slot) { return std::exchange(slot, std::move(task)); });
  // Dropping the old handle here, after the lock, detaches its task.
}

std::optional<rt::JoinHandle<void>> Inner::take_activity_task() {
  return activity_task_.with([](std::optional<rt::JoinHandle<void>>& slot) { return std::exchange(slot, std::nullopt); });
}

void SessionsEngine::set_doc_host(std::shared_ptr<DocHost> host) {
  inner_->doc_host_.with([&](std::shared_ptr<DocHost>& h) {
    if (!h) h = std::move(host);
  });
}

void SessionsEngine::clear_doc_host() {
  auto host = inner_->doc_host_.with([](std::shared_ptr<DocHost>& h) { return std::exchange(h, nullptr); });
  auto server = inner_->mcp_server_.with([](std::shared_ptr<McpHttpServer>& s) { return std::exchange(s, nullptr); });
}

void SessionsEngine::set_titles(std::shared_ptr<TitleGenerator> generator) { inner_->titles_.set(std::move(generator)); }
void SessionsEngine::set_plugins(std::shared_ptr<Plugins> plugins) { inner_->plugins_.set(std::move(plugins)); }
void SessionsEngine::set_generated_images(std::shared_ptr<UploadsInner> uploads, std::filesystem::path folder) {
  inner_->generated_images_.set({std::move(uploads), std::move(folder)});
}
void SessionsEngine::set_turn_listener(std::function<void(std::string_view, std::string_view)> listener) {
  inner_->turn_listener_.set(std::move(listener));
}
void SessionsEngine::set_scratch_dir(std::filesystem::path dir) { inner_->scratch_dir_.set(std::move(dir)); }
void SessionsEngine::set_ipc_token_file(std::filesystem::path path) {
  inner_->ipc_token_file_.with([&](std::optional<std::filesystem::path>& p) { p = std::move(path); });
}

std::expected<std::shared_ptr<ChatDocHandle>, DocHostError> SessionsEngine::doc_handle(std::string_view chat) const {
  auto host = inner_->doc_host();
  if (!host) return std::unexpected(DocHostError::message("doc host not wired into sessions engine"));
  return host->open(chat);
}

std::filesystem::path SessionsEngine::scratch_root() const {
  if (auto dir = inner_->scratch_dir_.get()) return *dir;
  return home_folder() / ".mirravel-light" / "scratch";
}

rt::WatchReceiver<SessionList> SessionsEngine::watch_sessions() const {
  return inner_->sessions_.with([](const Inner::Rows& rows) { return rows.tx.subscribe(); });
}

SessionList SessionsEngine::sessions() const {
  return inner_->sessions_.with([](const Inner::Rows& rows) { return rows.tx.get(); });
}

// ----- queries ---------------------------------------------------------------------------------

std::optional<proto::Session> Inner::row(std::string_view chat) const {
  return sessions_.with([&](const Rows& rows) -> std::optional<proto::Session> {
    auto it = rows.rows.find(chat);
    if (it == rows.rows.end()) return std::nullopt;
    return it->second;
  });
}

bool Inner::awaiting_input(std::string_view chat) const {
  return sessions_.with([&](const Rows& rows) {
    auto it = rows.rows.find(chat);
    return it != rows.rows.end() && it->second.status == proto::SessionStatus::kAwaitingInput;
  });
}

bool Inner::reviving(std::string_view chat, std::string_view message_id) const {
  return revivals.with([&](const ChatMap<Revival>& m) {
    auto it = m.find(chat);
    return it != m.end() && it->second.entry_id == message_id;
  });
}

std::uint64_t Inner::user_stop_count(std::string_view chat) const {
  return user_stops.with([&](const ChatMap<std::uint64_t>& m) {
    auto it = m.find(chat);
    return it == m.end() ? std::uint64_t{0} : it->second;
  });
}

bool Inner::has_pending_steers(std::string_view chat, std::string_view run_id) const {
  return runs.with([&](const ChatMap<RunHandle>& m) {
    auto it = m.find(chat);
    if (it == m.end() || it->second.run_id != run_id) return false;
    return it->second.pending_steers->with([](const std::deque<RoutedSteer>& q) { return !q.empty(); });
  });
}

bool Inner::resume_was_rejected(std::string_view chat, std::string_view provider_session) const {
  return rejected_resumes.with([&](const ChatMap<IdSet>& m) {
    auto it = m.find(chat);
    return it != m.end() && it->second.contains(provider_session);
  });
}

ViewState Inner::view_state(std::string_view chat) const {
  return viewers_->views.with([&](const ChatMap<ViewState>& m) {
    auto it = m.find(chat);
    return it == m.end() ? ViewState{} : it->second;
  });
}

bool Inner::side_chats_only(std::string_view chat, const proto::HarnessId& harness) const {
  if (registry && registry->native_subagents(harness)) return false;
  auto ws = workspace();
  if (!ws) return true;
  if (ws->parent_unknown(chat)) return false;
  auto row = ws->chat(chat);
  if (!row || !*row) return true;
  return !(*row)->parent_chat_id.has_value();
}

bool Inner::chat_known(std::string_view chat) const {
  if (runs.with([&](const ChatMap<RunHandle>& m) { return m.contains(chat); })) return true;
  auto ws = workspace();
  if (!ws) return false;
  if (ws->chat_deleted(chat)) return true;
  auto row = ws->chat(chat);
  return !row || row->has_value();
}

void Inner::remove_run(std::string_view chat, std::string_view run_id) {
  runs.with([&](ChatMap<RunHandle>& m) {
    auto it = m.find(chat);
    if (it != m.end() && it->second.run_id == run_id) m.erase(it);
  });
}

bool SessionsEngine::has_run(std::string_view chat) const {
  return inner_->runs.with([&](const ChatMap<RunHandle>& m) { return m.contains(chat); });
}

bool SessionsEngine::is_live(std::string_view chat, std::string_view run_id) const {
  return inner_->runs.with([&](const ChatMap<RunHandle>& m) {
    auto it = m.find(chat);
    return it != m.end() && it->second.run_id == run_id;
  });
}

bool SessionsEngine::turn_in_flight(std::string_view chat) const {
  return inner_->sessions_.with([&](const Inner::Rows& rows) {
    auto it = rows.rows.find(chat);
    return it != rows.rows.end() && in_flight(it->second.status);
  });
}

std::optional<proto::Session> SessionsEngine::session_status(std::string_view chat) const { return inner_->row(chat); }

std::optional<std::int64_t> SessionsEngine::turn_started_ms(std::string_view chat) const {
  return inner_->sessions_.with([&](const Inner::Rows& rows) -> std::optional<std::int64_t> {
    auto it = rows.rows.find(chat);
    if (it == rows.rows.end() || !in_flight(it->second.status) || !it->second.started_at) return std::nullopt;
    return it->second.started_at->unix_millis();
  });
}

std::optional<proto::HarnessId> SessionsEngine::live_harness(std::string_view chat) const {
  if (!turn_in_flight(chat)) return std::nullopt;
  return inner_->runs.with([&](const ChatMap<RunHandle>& m) -> std::optional<proto::HarnessId> {
    auto it = m.find(chat);
    if (it == m.end()) return std::nullopt;
    return it->second.config.harness_id;
  });
}

std::optional<proto::RunRequest> SessionsEngine::last_request(std::string_view chat) const {
  return inner_->last_requests.with([&](const ChatMap<proto::RunRequest>& m) -> std::optional<proto::RunRequest> {
    auto it = m.find(chat);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

bool SessionsEngine::holds_background_work(std::string_view chat) const {
  return inner_->runs.with([&](const ChatMap<RunHandle>& m) {
    auto it = m.find(chat);
    return it != m.end() && it->second.background_held->load(std::memory_order_acquire) != 0;
  });
}

bool SessionsEngine::live_run_update_pending(std::string_view chat) const {
  auto harness = inner_->runs.with([&](const ChatMap<RunHandle>& m) -> std::optional<proto::HarnessId> {
    auto it = m.find(chat);
    if (it == m.end()) return std::nullopt;
    return it->second.config.harness_id;
  });
  return harness && inner_->registry && inner_->registry->update_pending(*harness);
}

bool SessionsEngine::live_run_steerable(std::string_view chat) const {
  return inner_->runs.with([&](const ChatMap<RunHandle>& m) {
    auto it = m.find(chat);
    return it != m.end() && it->second.steerable && !it->second.stopping->load(std::memory_order_acquire);
  });
}

bool SessionsEngine::steers_mid_turn(const proto::HarnessId& harness) const {
  if (!inner_->registry) return false;
  for (const HarnessDescriptor& d : inner_->registry->descriptors()) {
    if (d.id == harness) return d.supports_steering && d.steering_mode == proto::SteeringMode::kStepBoundary;
  }
  return false;
}

bool SessionsEngine::steer_stops_tool(std::string_view chat) const {
  if (!turn_in_flight(chat)) return false;
  return inner_->runs.with([&](const ChatMap<RunHandle>& m) {
    auto it = m.find(chat);
    if (it == m.end()) return false;
    const RunHandle& h = it->second;
    if (!h.steer_stops_tool || !h.steerable || !h.turn_open->load(std::memory_order_acquire) ||
        h.stopping->load(std::memory_order_acquire) || h.tool_running->load(std::memory_order_acquire) == 0)
      return false;
    return h.pending_inputs->with([](const auto& inputs) { return inputs.empty(); });
  });
}

bool SessionsEngine::defers_to_turn_end(
    std::string_view chat, const std::optional<std::pair<proto::HarnessId, proto::RunRequest>>& target) const {
  if (!turn_in_flight(chat)) return false;
  auto harness = inner_->runs.with([&](const ChatMap<RunHandle>& m) -> std::optional<proto::HarnessId> {
    auto it = m.find(chat);
    if (it == m.end() || !it->second.steerable) return std::nullopt;
    if (target && it->second.config.route(target->first, target->second) == Route::kRestart) return std::nullopt;
    return it->second.config.harness_id;
  });
  return harness && !steers_mid_turn(*harness);
}

bool SessionsEngine::is_current(std::string_view chat, std::uint64_t generation) const {
  return inner_->warm_starts.with([&](const ChatMap<WarmStart>& m) {
    auto it = m.find(chat);
    return it != m.end() && it->second.generation == generation;
  });
}

bool SessionsEngine::reviving(std::string_view chat) const {
  return inner_->revivals.with([&](const ChatMap<Revival>& m) { return m.contains(chat); });
}

std::uint64_t SessionsEngine::active_count() const {
  return inner_->sessions_.with([](const Inner::Rows& rows) {
    return static_cast<std::uint64_t>(
        std::ranges::count_if(rows.rows, [](const auto& kv) { return in_flight(kv.second.status); }));
  });
}

bool SessionsEngine::any_active() const {
  if (active_count() > 0) return true;
  return inner_->runs.with([](const ChatMap<RunHandle>& m) {
    return std::ranges::any_of(
        m, [](const auto& kv) { return kv.second.active_work->load(std::memory_order_acquire) != 0; });
  });
}

RunCounts SessionsEngine::run_counts() const {
  RunCounts counts = inner_->sessions_.with([](const Inner::Rows& rows) {
    RunCounts c;
    for (const auto& [id, row] : rows.rows) {
      if (in_flight(row.status)) ++c.active;
      if (row.status == proto::SessionStatus::kAwaitingInput) ++c.awaiting_input;
    }
    return c;
  });
  counts.background_only = background_count();
  return counts;
}

std::uint64_t SessionsEngine::background_count() const {
  auto held = inner_->runs.with([](const ChatMap<RunHandle>& m) {
    std::vector<std::string> ids;
    for (const auto& [id, h] : m)
      if (h.background_held->load(std::memory_order_acquire) != 0) ids.push_back(id);
    return ids;
  });
  if (held.empty()) return 0;
  return inner_->sessions_.with([&](const Inner::Rows& rows) {
    std::uint64_t n = 0;
    for (const std::string& id : held) {
      auto it = rows.rows.find(id);
      if (it == rows.rows.end() || !in_flight(it->second.status)) ++n;
    }
    return n;
  });
}

std::vector<std::string> SessionsEngine::chats_with_work() const {
  // The rows are already kept in byte order.
  std::set<std::string, std::less<>> ids = inner_->sessions_.with([](const Inner::Rows& rows) {
    std::set<std::string, std::less<>> out;
    for (const auto& [id, row] : rows.rows)
      if (in_flight(row.status)) out.insert(out.end(), id);
    return out;
  });
  inner_->runs.with([&](const ChatMap<RunHandle>& m) {
    for (const auto& [id, h] : m)
      if (h.background_held->load(std::memory_order_acquire) != 0) ids.insert(id);
  });
  return {ids.begin(), ids.end()};
}

// ----- controls ----------------------------------------------------------------------------------

Viewer SessionsEngine::retain_viewer(std::string_view chat) const {
  auto& viewers = inner_->viewers_;
  viewers->views.with([&](ChatMap<ViewState>& m) {
    auto it = m.find(chat);
    if (it == m.end()) it = m.emplace(std::string(chat), ViewState{}).first;
    ++it->second.viewers;
  });
  viewers->bump();
  return Viewer(std::string(chat), viewers);
}

rt::WatchReceiver<std::uint64_t> SessionsEngine::watch_viewers() const { return inner_->viewers_->subscribe(); }

bool SessionsEngine::respond_input(std::string_view chat, std::string_view request_id, const Answers& answers) const {
  struct Found {
    std::shared_ptr<PendingInputs> inputs;
    rt::UnboundedSender<proto::AgentEvent> events;
  };
  auto found = inner_->runs.with([&](const ChatMap<RunHandle>& m) -> std::optional<Found> {
    auto it = m.find(chat);
    if (it == m.end()) return std::nullopt;
    return Found{it->second.pending_inputs, it->second.events_tx};
  });
  if (!found) return false;
  auto sender = found->inputs->with([&](auto& inputs) -> std::optional<rt::OneshotSender<Answers>> {
    auto it = inputs.find(request_id);
    if (it == inputs.end()) return std::nullopt;
    auto tx = std::move(it->second);
    inputs.erase(it);
    return tx;
  });
  if (!sender) return false;
  (void)std::move(*sender).send(answers);  // the agent may have stopped waiting
  if (found->events) {
    (void)found->events.send(
        proto::AgentEvent{proto::AgentEvent::InputResolved{std::string(request_id), answers}});
  }
  return true;
}

bool SessionsEngine::inject_event(std::string_view chat, proto::AgentEvent event) const {
  return inner_->runs.with([&](const ChatMap<RunHandle>& m) {
    auto it = m.find(chat);
    if (it == m.end()) return false;
    auto tx = it->second.events_tx;
    if (!tx) return false;
    return tx.send(std::move(event)).has_value();
  });
}

bool SessionsEngine::stop_waiting(std::string_view chat) const {
  auto work = inner_->runs.with([&](const ChatMap<RunHandle>& m) -> std::shared_ptr<harness::background::BackgroundWork> {
    auto it = m.find(chat);
    if (it == m.end()) return nullptr;
    return it->second.background_work;
  });
  if (!work) return false;
  work->clear_marks();
  return true;
}

AwaitBackground SessionsEngine::await_background(std::string_view chat, const std::vector<std::string>& task_ids,
                                                 bool flag) const {
  auto work = inner_->runs.with([&](const ChatMap<RunHandle>& m) -> std::shared_ptr<harness::background::BackgroundWork> {
    auto it = m.find(chat);
    if (it == m.end()) return nullptr;
    return it->second.background_work;
  });
  if (!work) return NoRun{};
  return work->mark(task_ids, flag);
}

bool SessionsEngine::stop_background_task(std::string_view chat, std::string_view task_id) const {
  return inner_->runs.with([&](const ChatMap<RunHandle>& m) {
    auto it = m.find(chat);
    return it != m.end() && it->second.background_work && it->second.background_work->request_stop(task_id);
  });
}

void SessionsEngine::note_user_stop(std::string_view chat) const {
  inner_->user_stops.with([&](ChatMap<std::uint64_t>& m) {
    auto it = m.find(chat);
    if (it == m.end()) it = m.emplace(std::string(chat), 0).first;
    ++it->second;
  });
  const bool had_run = inner_->runs.with([&](ChatMap<RunHandle>& m) {
    auto it = m.find(chat);
    if (it == m.end()) return false;
    it->second.resume_allowed->store(false, std::memory_order_seq_cst);
    return true;
  });
  if (!had_run) return;
  if (turn_in_flight(chat) && inner_->journal) inner_->journal->note_user_stop(chat);
}

void SessionsEngine::cancel_sent_messages(std::string_view chat, const std::vector<std::string>& message_ids) const {
  if (message_ids.empty()) return;
  inner_->cancelled_sends.with([&](ChatMap<IdSet>& m) {
    auto it = m.find(chat);
    if (it == m.end()) it = m.emplace(std::string(chat), IdSet{}).first;
    it->second.insert(message_ids.begin(), message_ids.end());
  });
}

bool SessionsEngine::native_subagents_changed(std::string_view chat, const proto::HarnessId& harness,
                                              bool parked_side_chats_only) const {
  if (inner_->side_chats_only(chat, harness) == parked_side_chats_only) return false;
  if (turn_in_flight(chat)) return false;
  if (holds_background_work(chat)) return false;
  sessions_log()->info(log::event("native subagents switched; replacing the parked session",
                                  {{"chat", chat}, {"harness", harness.slug()}}));
  return true;
}

std::optional<VoiceBridge> SessionsEngine::take_voice_bridge(std::string_view chat) const {
  return inner_->runs.with([&](const ChatMap<RunHandle>& m) -> std::optional<VoiceBridge> {
    auto it = m.find(chat);
    if (it == m.end() || !it->second.voice_bridge) return std::nullopt;
    const RealtimeHandle& h = *it->second.voice_bridge;
    return VoiceBridge{h, h.events.subscribe(), it->second.active_work};
  });
}

}  // namespace quarn::engine::sessions
