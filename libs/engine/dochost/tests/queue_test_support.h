// Shared fixtures of the queue's tests: a registry double, neighbours that
// record what a send started, and a host on a manual-clock runtime.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dochost/holds.h"
#include "engine/dochost/queue_ops.h"
#include "host_test_support.h"

namespace quarn::engine::dochost::testing {

class FakeQueueRegistry : public QueueRegistry {
 public:
  std::expected<std::optional<QueueChatRow>, std::string> chat_row(std::string_view chat_id) override {
    std::lock_guard l(mu);
    if (fail_reads) return std::unexpected(std::string("registry unavailable"));
    auto it = rows.find(std::string(chat_id));
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> set_chat_source_context(std::string_view chat_id,
                                                           const proto::ConversationSourceContext& context) override {
    std::lock_guard l(mu);
    if (fail_writes) return std::unexpected(std::string("registry write refused"));
    contexts.emplace_back(chat_id, context);
    return {};
  }
  std::vector<std::pair<std::string, proto::ConversationSourceContext>> written() {
    std::lock_guard l(mu);
    return contexts;
  }

  std::mutex mu;
  std::map<std::string, QueueChatRow> rows;
  bool fail_reads = false;
  bool fail_writes = false;
  std::vector<std::pair<std::string, proto::ConversationSourceContext>> contexts;
};

// What the neighbours were asked, in order, as short texts.
struct NeighbourLog {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::vector<AttachmentTransfer>> delivered;
  std::vector<std::pair<doc::SessionCommandEntry, std::vector<AttachmentTransfer>>> relayed;
  std::vector<std::string> leases_ended;
  AttachmentRoute route = AttachmentRoute::kDirect;

  void note(std::string call) {
    std::lock_guard l(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return calls;
  }
};

inline boost::asio::awaitable<void> record_delivery(std::shared_ptr<NeighbourLog> log,
                                                    std::vector<AttachmentTransfer> transfers) {
  std::lock_guard l(log->mu);
  log->delivered.push_back(std::move(transfers));
  co_return;
}

inline boost::asio::awaitable<void> record_relay(std::shared_ptr<NeighbourLog> log, doc::SessionCommandEntry entry,
                                                 std::vector<AttachmentTransfer> transfers) {
  std::lock_guard l(log->mu);
  log->relayed.emplace_back(std::move(entry), std::move(transfers));
  co_return;
}

inline boost::asio::awaitable<void> record_lease_end(std::shared_ptr<NeighbourLog> log, std::string row,
                                                     std::string lease) {
  std::lock_guard l(log->mu);
  log->leases_ended.push_back(row + "/" + lease);
  co_return;
}

inline QueueNeighbours recording_neighbours(const std::shared_ptr<NeighbourLog>& log) {
  QueueNeighbours n;
  n.attachment_route = [log](std::string_view) {
    std::lock_guard l(log->mu);
    return log->route;
  };
  n.deliver_queued_attachments = [log](std::string chat, std::vector<AttachmentTransfer> t) {
    log->note("deliver " + chat);
    return record_delivery(log, std::move(t));
  };
  n.relay_command = [log](std::string chat, doc::SessionCommandEntry e, std::vector<AttachmentTransfer> t) {
    log->note("relay " + chat);
    return record_relay(log, std::move(e), std::move(t));
  };
  n.nudge_remote_host = [log](std::string_view chat) { log->note("nudge " + std::string(chat)); };
  n.unarchive_on_send = [log](std::string_view chat) { log->note("unarchive " + std::string(chat)); };
  n.publish_held_sends = [log] { log->note("publish held"); };
  n.start_held_send_worker = [log](std::string_view chat) { log->note("worker " + std::string(chat)); };
  n.retry_send = [log](std::string_view chat, std::int64_t margin) -> std::expected<void, core::EngineError> {
    log->note("retry " + std::string(chat) + " " + std::to_string(margin));
    return {};
  };
  n.end_edit_lease = [log](std::shared_ptr<ChatDocHandle>, std::string row, std::string lease, std::int64_t) {
    return record_lease_end(log, std::move(row), std::move(lease));
  };
  return n;
}

class QueueTest : public HostTest {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock}};
  std::shared_ptr<FakeQueueRegistry> registry = std::make_shared<FakeQueueRegistry>();
  std::shared_ptr<NeighbourLog> neighbours = std::make_shared<NeighbourLog>();
  std::atomic<std::int64_t> now{1'700'000'000'000};
  std::atomic<int> ids{0};
  DocHost host = make_host(false, true, runtime.handle());

  QueueServices services(bool wire_registry = true) {
    QueueServices s;
    s.store = store;
    if (wire_registry) s.registry = registry;
    s.neighbours = recording_neighbours(neighbours);
    s.now_ms = [this] { return now.load(); };
    s.new_id = [this] { return "id-" + std::to_string(++ids); };
    return s;
  }
  QueueOps ops(bool wire_registry = true) { return QueueOps(host, services(wire_registry)); }
  std::shared_ptr<ChatDocHandle> chat(std::string_view id) { return host.open(id).value(); }

  void TearDown() override { rt::block_on(runtime.handle(), host.shutdown_workers()); }
};

inline doc::SessionCommandEntry command(std::string id, doc::SessionCommandPayload payload, std::int64_t at = 100) {
  doc::SessionCommandEntry e;
  e.id = std::move(id);
  e.payload = std::move(payload);
  e.issued_by = std::string(kDevice);
  e.issued_at = at;
  return e;
}

inline doc::CommandRun run_of(std::string message_id, std::vector<std::string> attachments = {}) {
  doc::CommandRun run;
  run.request.prompt = "go";
  run.request.attachments = std::move(attachments);
  run.message_id = std::move(message_id);
  return run;
}

inline doc::QueuedMessage queued_row(std::string id, std::string text, std::int64_t at = 1,
                                     std::string by = "d") {
  doc::QueuedMessage m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.issued_by = std::move(by);
  m.issued_at = at;
  return m;
}

inline doc::CommandSteer steer_of(std::string prompt, std::optional<std::string> message_id = std::nullopt) {
  doc::CommandSteer s;
  s.prompt = std::move(prompt);
  s.message_id = std::move(message_id);
  return s;
}

inline std::vector<std::string> queue_ids(const ChatDocHandle& h) {
  std::vector<std::string> out;
  for (const auto& m : h.doc()->read_queue()) out.push_back(m.id);
  return out;
}

}  // namespace quarn::engine::dochost::testing
