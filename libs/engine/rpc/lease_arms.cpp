// Edit leases, send now, steer now, remove and retry over RPC.
#include "engine/rpc/lease_arms.h"

#include "engine/dochost/drain.h"
#include "engine/dochost/queue_actions.h"
#include "engine/dochost/retries.h"
#include "engine/rpc/engine_rpc.h"
#include "rpc/records/chat_params.h"
#include "rpc/records/params.h"
#include "rpc/records/queue_params.h"

namespace quarn::engine::rpc {

namespace records = ::quarn::rpc::records;
using dochost::HostDrain;

// ------------------------------------------------------------------ encodings

namespace {

json::Object tagged(std::string_view outcome) {
  json::Object o;
  o["outcome"] = outcome;
  return o;
}

std::string_view finished_word(dochost::FinishAction action) {
  switch (action) {
    case dochost::FinishAction::kCommit:
      return "committed";
    case dochost::FinishAction::kCancel:
      return "cancelled";
    case dochost::FinishAction::kDiscard:
      return "discarded";
    case dochost::FinishAction::kReleaseUnchanged:
      break;
  }
  return "released";
}

struct Encoder {
  json::Value operator()(const dochost::EditAcquired& a) const {
    auto o = tagged("acquired");
    o["leaseId"] = a.lease_id;
    o["text"] = a.text;
    json::Array files;
    for (const auto& f : a.attachments) files.emplace_back(f);
    o["attachments"] = std::move(files);
    o["baseTextHash"] = a.base_text_hash;
    o["expiresAtMs"] = a.expires_at_ms;
    return o;
  }
  json::Value operator()(const dochost::EditLocked& l) const {
    auto o = tagged("locked");
    o["ownerDeviceId"] = l.owner_device_id;
    o["expiresAtMs"] = l.expires_at_ms;
    return o;
  }
  json::Value operator()(const dochost::EditRenewed& r) const {
    auto o = tagged("renewed");
    o["expiresAtMs"] = r.expires_at_ms;
    return o;
  }
  json::Value operator()(const dochost::EditFinished& f) const { return tagged(finished_word(f.action)); }
  json::Value operator()(const dochost::EditConflict& c) const {
    auto o = tagged("conflict");
    o["currentText"] = c.current_text;
    return o;
  }
  json::Value operator()(const dochost::EditLost&) const { return tagged("lost"); }
  json::Value operator()(const dochost::EditMissing&) const { return tagged("missing"); }
};

}  // namespace

json::Value encode_outcome(const dochost::BeginEditOutcome& outcome) { return std::visit(Encoder{}, outcome); }
json::Value encode_outcome(const dochost::RenewEditOutcome& outcome) { return std::visit(Encoder{}, outcome); }
json::Value encode_outcome(const dochost::FinishEditOutcome& outcome) { return std::visit(Encoder{}, outcome); }

// ------------------------------------------------------------------ arms

namespace {

qrpc::RpcError failed(const core::EngineError& e) { return qrpc::RpcError::plain(e.message()); }

qrpc::HandleResult one_key(std::string_view key, bool value) {
  json::Object o;
  o[key] = value;
  return qrpc::RpcReply::value(std::move(o));
}

dochost::FinishAction action_of(records::FinishQueuedMessageEditAction a) {
  switch (a) {
    case records::FinishQueuedMessageEditAction::kCommit:
      return dochost::FinishAction::kCommit;
    case records::FinishQueuedMessageEditAction::kCancel:
      return dochost::FinishAction::kCancel;
    case records::FinishQueuedMessageEditAction::kDiscard:
      return dochost::FinishAction::kDiscard;
    case records::FinishQueuedMessageEditAction::kReleaseUnchanged:
      break;
  }
  return dochost::FinishAction::kReleaseUnchanged;
}

using RowAction = boost::asio::awaitable<dochost::BoolResult> (*)(HostDrain, std::string, std::string);

// An arm over one row action answering {key: bool}.
EngineRpc::Handler row_arm(std::shared_ptr<HostDrain> drains, RowAction action, std::string_view key) {
  return [drains = std::move(drains), action, key](EngineRpc&, std::string_view, json::Value params) -> Async {
    auto p = records::parse_params<records::QueuedMessageParams>(params);
    if (!p) co_return std::unexpected(p.error());
    auto op = action(*drains, std::move(p->chat_id), std::move(p->id));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(failed(r.error()));
    co_return one_key(key, *r);
  };
}

// An arm answering an edit outcome: reads Params, awaits `op`, encodes its outcome.
template <class Params, class Op>
EngineRpc::Handler outcome_arm(std::shared_ptr<HostDrain> drains, Op op) {
  return [drains = std::move(drains), op](EngineRpc&, std::string_view, json::Value params) -> Async {
    auto p = records::parse_params<Params>(params);
    if (!p) co_return std::unexpected(p.error());
    auto call = op(*drains, std::move(*p));
    auto r = co_await std::move(call);
    if (!r) co_return std::unexpected(failed(r.error()));
    co_return qrpc::RpcReply::value(encode_outcome(*r));
  };
}

auto begin_op(HostDrain d, records::BeginQueuedMessageEditParams p) {
  return dochost::begin_queued_edit(std::move(d), std::move(p.chat_id), std::move(p.id), std::move(p.editor_device_id),
                                    std::move(p.editor_instance_id));
}

auto renew_op(HostDrain d, records::RenewQueuedMessageEditParams p) {
  return dochost::renew_queued_edit(std::move(d), std::move(p.chat_id), std::move(p.id), std::move(p.lease_id));
}

auto finish_op(HostDrain d, records::FinishQueuedMessageEditParams p) {
  dochost::FinishEdit finish;
  finish.action = action_of(p.action);
  finish.text = std::move(p.text);
  finish.attachments = std::move(p.attachments);
  finish.expected_text_hash = std::move(p.expected_text_hash);
  return dochost::finish_queued_edit(std::move(d), std::move(p.chat_id), std::move(p.id), std::move(p.lease_id),
                                     std::move(finish));
}

EngineRpc::Handler retry_arm(std::shared_ptr<HostDrain> drains) {
  return [drains = std::move(drains)](EngineRpc&, std::string_view, json::Value params) -> Async {
    auto p = records::parse_params<records::ChatParams>(params);
    if (!p) co_return std::unexpected(p.error());
    auto r = dochost::retry_send(*drains, p->chat_id, 0);
    if (!r) co_return std::unexpected(failed(r.error()));
    co_return qrpc::RpcReply::value(json::Object());
  };
}

}  // namespace

void install_lease_arms(EngineRpc& service, LeaseArmDeps deps) {
  const auto& d = deps.drains;
  service.set_handler("BeginQueuedMessageEdit",
                      outcome_arm<records::BeginQueuedMessageEditParams>(d, &begin_op));
  service.set_handler("RenewQueuedMessageEdit",
                      outcome_arm<records::RenewQueuedMessageEditParams>(d, &renew_op));
  service.set_handler("FinishQueuedMessageEdit",
                      outcome_arm<records::FinishQueuedMessageEditParams>(d, &finish_op));
  service.set_handler("SendQueuedMessageNow", row_arm(d, &dochost::send_queued_now, "sent"));
  service.set_handler("SteerQueuedMessageNow", row_arm(d, &dochost::steer_queued_now, "sent"));
  service.set_handler("RemoveQueuedMessage", row_arm(d, &dochost::remove_queued_row, "removed"));
  service.set_handler("RetryDelivery", retry_arm(d));
}

}  // namespace quarn::engine::rpc
