#include "engine/dochost/doc_host.h"

#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/core/ids.h"
#include "engine/dochost/host_inner.h"
#include "engine/dochost/update_publisher.h"
#include "rt/cancel.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/task.h"

namespace quarn::engine::dochost {

using core::now_ms;

namespace {

const auto& doc_host_log() {
  static const auto l = log::logger("quarn_engine::doc_host");
  return l;
}

constexpr auto kRelayQuiet = std::chrono::milliseconds(15'000);

}  // namespace

std::string OpenError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return e;
        } else {
          return e.message();
        }
      },
      v_);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> EdgeRoomUrl::url() const {
  auto token = co_await token_source();
  if (!token) co_return std::unexpected(token.error());
  if (!*token) co_return std::unexpected(std::string("signed out"));
  std::string text = room + "?token=" + form_encode(**token);
  if (!device_id.empty()) text += "&device=" + form_encode(device_id);
  if (host_device) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) co_return std::unexpected(parsed.error().message());
    text += "&hostDevice=" + form_encode(*host_device);
  }
  co_return text;
}

// ---------------------------------------------------------------- wiring

DocHost DocHost::create(std::shared_ptr<store::DocsStore> store, DocHostConfig config) {
  auto inner = std::make_shared<DocHostInner>(std::move(store), std::move(config));
  // The sync scheduler and, with an edge, the remote-wake discovery loop
  // start here once they exist; both hold a weak reference of the host.
  return DocHost(std::move(inner));
}

void DocHost::set_workspace(std::shared_ptr<WorkspaceHost> workspace) const {
  {
    std::lock_guard l(inner_->workspace_mu);
    if (inner_->workspace) return;
    inner_->workspace = std::move(workspace);
  }
  // The chat2 cutover reopen and the migration sweep start here once they exist.
  inner_->sync_wake->notify_one();
  inner_->remote_wake->notify_one();
}

void DocHost::set_sessions(std::shared_ptr<SessionsEngine> sessions) const {
  std::lock_guard l(inner_->sessions_mu);
  if (!inner_->sessions) inner_->sessions = std::move(sessions);
  // The per-chat resume tasks and the sessions follower start here once they exist.
}

std::shared_ptr<SessionsEngine> DocHost::sessions() const {
  std::lock_guard l(inner_->sessions_mu);
  return inner_->sessions;
}

std::shared_ptr<WorkspaceHost> DocHost::workspace() const {
  std::lock_guard l(inner_->workspace_mu);
  return inner_->workspace;
}

void DocHost::set_drains(std::shared_ptr<ChatDrains> drains) const {
  std::lock_guard l(inner_->drains_mu);
  inner_->drains = std::move(drains);
}

std::shared_ptr<ChatDrains> DocHost::drains() const {
  std::lock_guard l(inner_->drains_mu);
  return inner_->drains;
}

void DocHost::drain_on_session_changes(
    rt::WatchReceiver<std::shared_ptr<const std::vector<proto::Session>>> sessions) const {
  spawn_task(sessions_change_drains(*this, std::move(sessions)));
}

void DocHost::kick_drains() const {
  auto d = drains();
  if (!d) return;
  for (auto& chat : open_chats()) spawn_task(run_drains(d, std::move(chat)));
}

std::vector<std::shared_ptr<ChatDocHandle>> DocHost::open_chats() const {
  std::vector<std::shared_ptr<ChatDocHandle>> out;
  std::lock_guard l(inner_->open_mu);
  out.reserve(inner_->open_docs.size());
  for (const auto& [id, h] : inner_->open_docs) {
    if (h && !h->retired) out.push_back(h);
  }
  return out;
}

const std::shared_ptr<rt::Notify>& DocHost::sync_wake() const { return inner_->sync_wake; }
const DocHostConfig& DocHost::config() const { return inner_->config; }
std::uint64_t DocHost::document_loads() const { return inner_->document_loads.load(); }

std::shared_ptr<ChatDocHandle> DocHost::find_open(std::string_view chat_id) const {
  std::lock_guard l(inner_->open_mu);
  auto it = inner_->open_docs.find(std::string(chat_id));
  return it == inner_->open_docs.end() ? nullptr : it->second;
}

std::size_t DocHost::open_count() const {
  std::lock_guard l(inner_->open_mu);
  return inner_->open_docs.size();
}

// ---------------------------------------------------------------- open and focus

DocHost::OpenResult DocHost::open(std::string_view chat_id) const {
  auto handle = open_local(chat_id);
  if (!handle) return handle;
  auto& h = **handle;
  h.scheduler_opened.store(false);
  if (!h.sync_running.load()) {
    std::int64_t zero = 0;
    h.waiting_since_ms.compare_exchange_strong(zero, now_ms());
  }
  if (inner_->config.edge && !inner_->edge_disconnected.load()) {
    h.sync_wanted.store(true);
    inner_->sync_wake->notify_one();
  }
  return handle;
}

std::expected<void, OpenError> DocHost::focus_chat(std::string_view chat_id) const {
  auto handle = open_local(chat_id);
  if (!handle) return std::unexpected(handle.error());
  auto& h = **handle;
  const std::uint64_t rank = inner_->focus_counter.fetch_add(1) + 1;
  std::uint64_t cur = h.focus_rank.load();
  while (cur < rank && !h.focus_rank.compare_exchange_weak(cur, rank)) {
  }
  h.scheduler_opened.store(false);
  if (!h.sync_running.load()) {
    std::int64_t zero = 0;
    h.waiting_since_ms.compare_exchange_strong(zero, now_ms());
  }
  if (inner_->config.edge && !inner_->edge_disconnected.load()) {
    h.sync_wanted.store(true);
    inner_->sync_wake->notify_one();
  }
  return {};
}

void DocHost::purge_chat(std::string_view chat_id) const {
  std::shared_ptr<ChatDocHandle> removed;
  {
    std::lock_guard l(inner_->open_mu);
    auto it = inner_->open_docs.find(std::string(chat_id));
    if (it != inner_->open_docs.end()) {
      removed = std::move(it->second);
      inner_->open_docs.erase(it);
    }
  }
  removed.reset();
  if (auto r = inner_->store->delete_snapshot(chat_id); !r)
    doc_host_log()->warn(log::event("snapshot delete failed", {{"chat", chat_id}, {"error", r.error().message()}}));
}

proto::HarnessId DocHost::harness_for_request(std::string_view chat_id,
                                              const std::optional<proto::HarnessId>& requested) const {
  if (requested) return *requested;
  if (auto ws = workspace()) {
    if (auto h = ws->chat_harness(chat_id)) return *h;
  }
  return inner_->config.default_harness;
}

namespace {

bool relay_settled(ChatDocHandle& handle) {
  std::lock_guard l(handle.relay_mu);
  if (!handle.relay) return true;
  if (std::chrono::steady_clock::now() - handle.relay->latest_activity() < kRelayQuiet) return false;
  return handle.relay->settled_when_quiet(handle.doc()->doc()->version_vector());
}

}  // namespace

// Steps 7 to 10 of the stay-open test: the registry and the command ledger.
static bool commands_hold_open(const DocHostInner& inner, const std::shared_ptr<WorkspaceHost>& ws,
                               const ChatDocHandle& handle) {
  if (ws && !ws->is_host(handle.chat_id())) return false;
  for (const auto& c : handle.doc()->read_commands()) {
    if (c.resolution) continue;
    auto processed = inner.store->is_processed(c.id);
    if (!processed || !*processed) return true;
  }
  return false;
}

bool DocHost::must_stay_open(const ChatDocHandle& handle) const {
  auto& h = const_cast<ChatDocHandle&>(handle);
  if (h.sync_running.load() || h.storage_failure.load()) return true;
  if (h.message_watchers() > 0 || h.queue_watchers() > 0) return true;
  if (!relay_settled(h)) return true;
  if (h.doc().use_count() > 1) return true;
  return commands_hold_open(*inner_, workspace(), handle);
}

bool DocHost::seed_blocked(const ChatDocHandle& handle) const {
  if (handle.doc().use_count() > 1) return true;
  return commands_hold_open(*inner_, workspace(), handle);
}

bool DocHost::has_waiting_commands() const {
  std::vector<std::shared_ptr<ChatDocHandle>> handles;
  {
    std::lock_guard l(inner_->open_mu);
    for (const auto& [id, h] : inner_->open_docs) handles.push_back(h);
  }
  const auto ws = workspace();
  for (const auto& h : handles) {
    if (ws && !ws->is_host(h->chat_id())) continue;
    for (const auto& c : h->doc()->read_commands()) {
      if (c.status != doc::SessionCommandStatus::Pending) continue;
      auto processed = inner_->store->is_processed(c.id);
      // A ledger that cannot be read may hide work: count it as waiting.
      if (!processed || !*processed) return true;
    }
  }
  return false;
}

std::expected<DocHost::WaitingMessages, OpenError> DocHost::watch_waiting_messages(std::string_view chat_id) const {
  auto handle = open(chat_id);
  if (!handle) return std::unexpected(handle.error());
  return WaitingMessages{(*handle)->queue_receiver(), inner_->held_sends.subscribe()};
}

void DocHost::publish_held_sends(std::vector<proto::HeldSendStatus> statuses) const {
  inner_->held_sends.send(std::move(statuses));
}

// ---------------------------------------------------------------- persistence

void DocHost::save_snapshot(ChatDocHandle& handle, bool full) const {
  bool retired = false;
  {
    std::lock_guard l(inner_->open_mu);
    retired = handle.retired;
  }
  if (retired) {
    auto epoch = inner_->store->snapshot_epoch(handle.chat_id());
    if (epoch && *epoch >= 2) return;
  }
  if (handle.persistence) {
    handle.persistence->persist(full, true);
    return;
  }
  auto bytes = handle.doc()->export_snapshot();
  if (!bytes) {
    doc_host_log()->warn(log::event("snapshot export failed", {{"chat", handle.chat_id()}, {"error", bytes.error().message()}}));
    return;
  }
  handle.loaded_snapshot_len.store(bytes->size());
  if (auto r = inner_->store->save_snapshot(handle.chat_id(), *bytes); !r)
    doc_host_log()->warn(log::event("snapshot save failed", {{"chat", handle.chat_id()}, {"error", r.error().message()}}));
}

void DocHost::flush_all() const {
  std::vector<std::shared_ptr<ChatDocHandle>> handles;
  {
    std::lock_guard l(inner_->open_mu);
    for (const auto& [id, h] : inner_->open_docs) handles.push_back(h);
  }
  for (const auto& h : handles) save_snapshot(*h, true);
}

// ---------------------------------------------------------------- tasks

namespace {

// The guard of every host task: the task ends when it completes or, at once,
// when the shutdown signal fires (it then unwinds where it stands).
boost::asio::awaitable<void> guarded(rt::Handle rt, rt::CancellationToken shutdown,
                                     boost::asio::awaitable<void> body) {
  if (shutdown.is_cancelled()) co_return;
  auto task = rt::spawn(rt, std::move(body));
  {
    auto stopped = shutdown.source();
    auto done = task.done_source();
    const std::size_t which = co_await rt::select_random(stopped, *done);
    if (which == 0) task.abort();
  }
  auto ended = co_await task.join();
  (void)ended;  // a host task reports its own failures
}

}  // namespace

void DocHost::spawn_task(boost::asio::awaitable<void> task) const {
  std::optional<rt::Handle> rt = rt::Handle::try_current();
  if (!rt) rt = inner_->config.runtime;
  if (!rt || !*rt) return;
  inner_->tracker.spawn(*rt, guarded(*rt, inner_->shutdown, std::move(task)));
}

void DocHost::try_spawn_task(boost::asio::awaitable<void> task) const {
  auto rt = rt::Handle::try_current();
  if (!rt) return;
  inner_->tracker.spawn(*rt, guarded(*rt, inner_->shutdown, std::move(task)));
}

namespace {
// Made outside the coroutine (g++ 12 mishandles lambdas capturing a
// coroutine's parameters).
std::function<void()> flush_job(DocHost host) {
  return [host = std::move(host)] { host.flush_all(); };
}
}  // namespace

boost::asio::awaitable<void> DocHost::shutdown_workers() const {
  inner_->shutdown.cancel();
  inner_->tracker.close();
  co_await inner_->tracker.wait();
  auto job = flush_job(*this);
  co_await rt::spawn_blocking(std::move(job));
}

std::size_t DocHost::live_tasks() const { return inner_->tracker.len(); }

// ---------------------------------------------------------------- outbox seeding

namespace {

std::expected<void, std::string> seed_range(const crdt::Document& doc, crdt::PeerId peer, crdt::Counter start,
                                            crdt::Counter end, std::vector<std::vector<std::uint8_t>>& out) {
  auto bytes = doc.export_peer_range(peer, start, end);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (bytes->size() <= DocHost::kMaxBatchBytes || end - start < 2) {
    out.push_back(std::move(*bytes));
    return {};
  }
  // Changes are atomic: the halves meet at a change boundary, so that every
  // change lands in exactly one batch.
  crdt::Counter mid = start + (end - start) / 2;
  const auto span = doc.change_span({peer, mid});
  if (span && span->start > start) {
    mid = span->start;
  } else if (span && span->end < end) {
    mid = span->end;
  } else {
    out.push_back(std::move(*bytes));  // one change larger than a batch
    return {};
  }
  if (auto r = seed_range(doc, peer, start, mid, out); !r) return r;
  return seed_range(doc, peer, mid, end, out);
}

}  // namespace

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> DocHost::seed_outbox_batches(
    const doc::SessionDoc& doc) {
  std::vector<std::vector<std::uint8_t>> out;
  const auto vv = doc.doc()->version_vector();
  for (const auto& [peer, end] : vv.entries()) {  // sorted by peer
    if (end <= 0) continue;
    if (auto r = seed_range(*doc.doc(), peer, 0, end, out); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace quarn::engine::dochost
