#include "engine/assembly/queue_wiring.h"

#include "engine/assembly/git_checkouts.h"
#include "engine/assembly/run_preparation.h"
#include "engine/assembly/uploads_wiring.h"
#include "engine/core/ids.h"
#include "engine/dochost/drain.h"
#include "engine/dochost/holds.h"
#include "engine/dochost/queue_actions.h"
#include "engine/dochost/queue_ops.h"
#include "engine/dochost/queue_prompt.h"
#include "engine/dochost/queue_registry.h"
#include "engine/dochost/source_context.h"
#include "engine/rpc/lease_arms.h"
#include "engine/rpc/queue_arms.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::assembly {
namespace {

using core::EngineError;

boost::asio::awaitable<std::expected<std::string, EngineError>> dispatch_run(
    dochost::SourceContextDeps deps, run::RunDriver runs, std::string chat, proto::HarnessId harness,
    proto::RunRequest request, std::optional<std::string> message_id) {
  auto dispatching = dochost::dispatch_with_source_context(std::move(deps), std::move(runs), std::move(chat), harness,
                                                           std::move(request), std::move(message_id), false, 0,
                                                           std::nullopt);
  auto dispatched = co_await std::move(dispatching);
  co_return dispatched;
}

boost::asio::awaitable<std::expected<dochost::SteerResult, EngineError>> steer_run(
    run::RunDriver runs, std::string chat, std::string text, std::vector<std::string> attachments,
    std::optional<std::string> message_id, std::int64_t issued_at) {
  run::SteerRequest steer{.chat = std::move(chat),
                          .text = std::move(text),
                          .message_id = std::move(message_id),
                          .attachments = std::move(attachments),
                          .issued_at = issued_at};
  auto steering = runs.steer_now(std::move(steer));
  auto outcome = co_await std::move(steering);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  switch (*outcome) {
    case run::SteerOutcome::kAccepted: co_return dochost::SteerResult::kDelivered;
    case run::SteerOutcome::kDeferredByUpdate: co_return dochost::SteerResult::kNotTakenNow;
    case run::SteerOutcome::kNotSteerable: break;
  }
  co_return dochost::SteerResult::kNoLiveRun;
}

boost::asio::awaitable<std::expected<bool, EngineError>> end_run(run::RunDriver runs, std::string chat) {
  auto ending = runs.end_run(std::move(chat));
  auto ended = co_await std::move(ending);
  co_return ended;
}

boost::asio::awaitable<std::expected<bool, EngineError>> stop_waiting(sessions::SessionsEngine sessions,
                                                                     std::string chat) {
  co_return sessions.stop_waiting(chat);
}

dochost::DrainPorts drain_ports(const EngineServices& s, std::shared_ptr<dochost::QueueRegistry> registry) {
  dochost::DrainPorts p;
  const dochost::SourceContextDeps context{.host = *s.docs,
                                           .registry = registry,
                                           .repos = std::make_shared<GitRepoLookups>(s.device_id),
                                           .now_ms = {}};
  const run::RunDriver runs = *s.runs;
  p.dispatch = [context, runs](std::string chat, proto::HarnessId harness, proto::RunRequest request,
                               std::optional<std::string> message_id) {
    return dispatch_run(context, runs, std::move(chat), harness, std::move(request), std::move(message_id));
  };
  p.stop_and_settle = [runs](std::string chat) { return end_run(runs, std::move(chat)); };
  p.steer_now = [runs](std::string chat, std::string text, std::vector<std::string> attachments,
                       std::optional<std::string> message_id, std::int64_t issued_at) {
    return steer_run(runs, std::move(chat), std::move(text), std::move(attachments), std::move(message_id),
                     issued_at);
  };
  const dochost::DocHost docs = *s.docs;
  p.write_user_message = [docs](dochost::ChatDocHandle& handle, std::string_view id, std::string_view text,
                                std::int64_t at) -> std::expected<void, doc::DocError> {
    auto written = dochost::write_user_message(handle, id, text, at);
    if (!written) {
      if (const auto* d = std::get_if<EngineError::Doc>(&written.error().value())) return std::unexpected(d->error);
      return std::unexpected(doc::DocError::schema(written.error().message()));
    }
    docs.save_snapshot(handle, false);  // on disk before the run starts
    return {};
  };
  p.queued_prompt = [](std::string_view text, const std::vector<std::string>& attachments) {
    return dochost::queued_message_prompt(text, attachments);
  };
  p.respond_input_prompt = [](const std::vector<proto::UserInputQuestion>& questions,
                              const dochost::Answers& answers) {
    return dochost::respond_input_prompt(questions, answers);
  };
  p.hold_until_turn_end = [](dochost::ChatDocHandle& handle, std::string_view id, std::string_view text,
                             std::int64_t issued_at, bool steer, const std::optional<proto::RunRequest>& request) {
    return dochost::hold_until_turn_end(handle, id, text, issued_at, steer, request, core::now_ms());
  };
  p.live_turn_sent_earlier = [](dochost::ChatDocHandle& handle, const doc::SessionCommandEntry& command,
                                std::string_view message_id) {
    return dochost::live_turn_sent_earlier(handle, command, message_id);
  };
  p.request_from_chat_row = [registry](std::string_view chat, std::string_view prompt) {
    return dochost::request_from_chat_row(registry.get(), chat, prompt);
  };
  p.take_turn_end_hold = [](dochost::ChatDocHandle& handle, std::string_view row) -> std::optional<proto::RunRequest> {
    auto& q = handle.queue_state;
    std::lock_guard l(q.turn_end_holds_mu);
    auto it = q.turn_end_holds.find(std::string(row));
    if (it == q.turn_end_holds.end()) return std::nullopt;
    proto::RunRequest request = std::move(it->second);
    q.turn_end_holds.erase(it);
    return request;
  };
  p.steer_slot = [](dochost::ChatDocHandle& handle, std::string_view row) { return dochost::steer_slot(handle, row); };
  p.forget_steered = [](dochost::ChatDocHandle& handle, std::string_view row) {
    auto& q = handle.queue_state;
    std::lock_guard l(q.steered_mu);
    std::erase(q.steered_ids, std::string(row));
  };
  p.take_stop_cancelled = [](dochost::ChatDocHandle& handle) {
    auto& q = handle.queue_state;
    std::vector<std::string> ids;
    {
      std::lock_guard l(q.turn_end_holds_mu);
      for (auto& [id, request] : q.turn_end_holds) ids.push_back(id);
      q.turn_end_holds.clear();
    }
    std::lock_guard l(q.steered_mu);
    for (auto& id : q.steered_ids) {
      if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    }
    q.steered_ids.clear();
    return ids;
  };
  const RunPreparation prep{.workspace = *s.workspace, .docs = docs, .device_id = s.device_id, .env = s.env};
  p.prepare_run = [prep](std::string chat, std::string command_id, proto::RunRequest request) {
    return prepare_run_on_pool(prep, std::move(chat), std::move(command_id), std::move(request));
  };
  auto workspace = s.workspace;
  p.hosts_chat = [workspace](std::string_view chat) -> std::expected<bool, std::string> {
    auto row = workspace->chat(chat);
    if (!row) return std::unexpected(row.error().message());
    return !*row || (*row)->device_id == workspace->config().device_id;
  };
  p.command_ttl = [registry](std::string_view chat) -> std::int64_t {
    auto row = registry->chat_row(chat);
    const bool cloud = row && *row && (*row)->host_device.starts_with("cloud-");
    return cloud ? 604'800'000 : 86'400'000;
  };
  if (s.uploads) attachment_ports(p, *s.uploads);
  return p;
}

}  // namespace

void wire_queue(EngineServices& s) {
  auto registry = s.queue_registry;
  s.queue = std::make_shared<dochost::QueueOps>(
      *s.docs, dochost::QueueServices{.store = s.store, .registry = registry, .neighbours = {}, .now_ms = {}, .new_id = {}});
  s.drain = std::make_shared<dochost::HostDrain>(*s.docs, s.store, *s.sessions, drain_ports(s, registry));
  s.docs->set_drains(s.drain);
  const dochost::DocHost docs = *s.docs;
  s.sends->holds_send = [docs](std::string_view chat, std::string_view message_id) {
    auto handle = docs.find_open(chat);
    if (!handle) return false;
    std::lock_guard l(handle->queue_state.turn_end_holds_mu);
    return handle->queue_state.turn_end_holds.contains(std::string(message_id));
  };
}

void install_queue_rpc(rpc::EngineRpc& service, const EngineServices& s) {
  rpc::QueueArmDeps deps;
  deps.host = s.docs;
  deps.queue = s.queue;
  const sessions::SessionsEngine sessions = *s.sessions;
  deps.stop_waiting = [sessions](std::string chat) { return stop_waiting(sessions, std::move(chat)); };
  deps.waiting_messages = [drain = s.drain](const std::string& chat) {
    return dochost::waiting_messages(*drain, chat);
  };
  rpc::install_queue_arms(service, std::move(deps));
  rpc::install_lease_arms(service, rpc::LeaseArmDeps{.drains = s.drain});
}

}  // namespace quarn::engine::assembly
