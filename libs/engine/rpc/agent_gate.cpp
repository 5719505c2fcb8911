#include "engine/rpc/agent_gate.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/json/codec.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "proto/agent_messages.h"
#include "proto/entities.h"
#include "proto/json_support.h"
#include "rpc/caller.h"

namespace quarn::engine::rpc {
namespace {

using proto::AccessMode;
using proto::SandboxLevel;
using qrpc::RpcError;

constexpr std::string_view kVoiceOrchestratorPrefix = "voice-orchestrator-";
constexpr std::string_view kCommandRefusal =
    "A command runs as the person, unconfined: only a chat with full access runs one. Ask the person to give this "
    "chat full access, or to run it themselves";

const std::shared_ptr<spdlog::logger>& gate_log() {
  static const auto lg = log::logger("quarn_engine::rpc::agent_gate");
  return lg;
}

// What the agent's own chat allows; an absent level is unlimited.
struct Ceiling {
  std::optional<SandboxLevel> sandbox;
  std::optional<AccessMode> access;
  bool full_access() const { return !access || *access == AccessMode::kFullAccess; }
};

// The gate's view of one request.
struct Context {
  std::optional<std::string> own_id;  // the chat the agent's connection names
  std::vector<proto::Chat> chats;
  const proto::Chat* own = nullptr;
  bool orchestrator = false;  // the own chat is the voice orchestrator's, on this device
  Ceiling ceiling;

  const proto::Chat* find(std::string_view id) const {
    auto it = std::ranges::find_if(chats, [&](const proto::Chat& c) { return c.id == id; });
    return it == chats.end() ? nullptr : &*it;
  }
  // Who the agent's text is marked as coming from.
  proto::MessageSource sender() const {
    if (!own_id) return {};
    return {.chat_id = *own_id, .title = agent_sender_label(*own_id, own ? own->title : std::nullopt)};
  }
};

Context settle(const EngineRpc& engine, std::optional<std::string> own_id) {
  Context cx;
  cx.own_id = std::move(own_id);
  if (auto chats = engine.read_chats()) cx.chats = std::move(*chats);
  if (!cx.own_id) return cx;  // unlimited
  cx.own = cx.find(*cx.own_id);
  // A voice orchestrator's chat is unlimited only when the registry holds it
  // on this device: an agent can't earn that by naming a made-up id.
  cx.orchestrator = cx.own_id->starts_with(kVoiceOrchestratorPrefix) && cx.own != nullptr &&
                    cx.own->device_id == engine.device_id();
  if (cx.orchestrator) return cx;
  if (cx.own == nullptr) {
    cx.ceiling = {SandboxLevel::kReadOnly, AccessMode::kSupervised};
  } else {
    cx.ceiling = {cx.own->config.sandbox, cx.own->config.access};
  }
  return cx;
}

// A member read as text: absent or not a string reads as empty.
std::string_view text_in(const json::Object& o, std::string_view key) {
  const json::Value* m = o.if_contains(key);
  if (m == nullptr || !m->is_string()) return {};
  return m->get_string();
}
std::string_view text_at(const json::Value& v, std::string_view key) {
  return v.is_object() ? text_in(v.get_object(), key) : std::string_view();
}

template <class E>
std::optional<E> level_at(const json::Object& o, std::string_view key) {
  const json::Value* m = o.if_contains(key);
  if (m == nullptr) return std::nullopt;
  auto r = json::Codec<E>::read(json::In(*m));
  if (!r) return std::nullopt;
  return *r;
}

// The member `key` of `parent` as an object: absent or null becomes an empty
// object; any other kind can't take members.
json::Object* object_at(json::Object& parent, std::string_view key) {
  json::Value& m = parent[key];
  if (m.is_null()) m = json::Object();
  return m.if_object();
}

RpcError shapeless(std::string_view what) {
  return RpcError::bad_params(std::string(what) + " must be an object");
}

std::expected<json::Object*, RpcError> params_object(json::Value& params) {
  if (params.is_null()) params = json::Object();
  if (!params.is_object()) return std::unexpected(shapeless("params"));
  return &params.get_object();
}

// Lowers the requested levels in `o` to the ceiling and writes both.
// Answers whether either was lowered.
bool cap_levels(json::Object& o, const Ceiling& ceiling) {
  const SandboxLevel want_sandbox = level_at<SandboxLevel>(o, "sandbox").value_or(SandboxLevel::kDangerFullAccess);
  const AccessMode want_access = level_at<AccessMode>(o, "access").value_or(AccessMode::kFullAccess);
  const SandboxLevel sandbox = std::min(want_sandbox, ceiling.sandbox.value_or(SandboxLevel::kDangerFullAccess));
  const AccessMode access = std::min(want_access, ceiling.access.value_or(AccessMode::kFullAccess));
  o["sandbox"] = std::string_view(proto::wire_name(sandbox));
  o["access"] = std::string_view(proto::wire_name(access));
  return sandbox < want_sandbox || access < want_access;
}

// An answer approves unless it carries labels and every one is "no"
// (trimmed, ASCII case ignored): a label such as Allow must not slip through.
bool approves(const json::Value& answer) {
  if (!answer.is_object()) return true;
  const json::Value* labels = answer.get_object().if_contains("labels");
  if (labels == nullptr || !labels->is_array() || labels->get_array().empty()) return true;
  for (const json::Value& l : labels->get_array()) {
    if (!l.is_string() || !base::equals_ignore_ascii_case(base::trim(l.get_string()), "no")) return true;
  }
  return false;
}

std::expected<json::Value, RpcError> gate_mutate(const Context& cx, json::Value params) {
  const std::string op(text_at(params, "op"));
  if (op == "setChatArchived" || op == "markChatSeen" || op == "renameChat") return params;
  if (op != "createChat") {
    return std::unexpected(RpcError::plain(
        "An agent can't " + op + ": only create, rename or archive chats (the person changes the rest in Mirravel)"));
  }
  const json::Value* config = params.is_object() ? params.get_object().if_contains("config") : nullptr;
  if (config == nullptr || !config->is_object()) {
    return std::unexpected(RpcError::plain("An agent's new chat names its config (harness, sandbox, access)"));
  }
  if (!cx.own_id || cx.orchestrator) return params;
  if (cap_levels(params.get_object()["config"].get_object(), cx.ceiling)) {
    gate_log()->info(log::event("agents: a new chat's access capped at its creator's", {{"chat", *cx.own_id}}));
  }
  return params;
}

std::expected<json::Value, RpcError> gate_queue_command(const Context& cx, json::Value params) {
  auto root = params_object(params);
  if (!root) return std::unexpected(root.error());
  const std::string target_id(text_at(params, "chatId"));
  const proto::Chat* target = cx.find(target_id);
  json::Object* command = object_at(**root, "command");
  if (command == nullptr) return std::unexpected(shapeless("command"));
  const std::string kind(text_in(*command, "kind"));

  if (kind == "respondInput") {
    bool any_approves = false;
    if (const json::Value* answers = command->if_contains("answers"); answers && answers->is_array()) {
      any_approves = std::ranges::any_of(answers->get_array(), approves);
    }
    if (cx.own_id && !cx.orchestrator && !cx.ceiling.full_access() && any_approves) {
      return std::unexpected(RpcError::plain(
          "This chat isn't in full access, so it can't approve what another chat asks: tell the person, who answers "
          "it in that chat"));
    }
    return params;
  }
  if (kind == "steer") {
    const std::string prompt(text_in(*command, "prompt"));
    (*command)["prompt"] = proto::attributed(cx.sender(), target_id, prompt);
    return params;
  }
  if (kind != "run") return params;

  json::Object* request = object_at(*command, "request");
  if (request == nullptr) return std::unexpected(shapeless("request"));
  const std::string prompt(text_in(*request, "prompt"));
  (*request)["prompt"] = proto::attributed(cx.sender(), target_id, prompt);
  (*request)["autoApprove"] = false;
  (*request)["mcp"] = nullptr;
  (*request)["extraMcp"] = json::Array();
  if (target != nullptr) {
    // The target chat's own settings, not capped.
    (*request)["harness"] = std::string_view(target->config.harness.slug());
    (*request)["sandbox"] = std::string_view(proto::wire_name(target->config.sandbox));
    (*request)["access"] = std::string_view(proto::wire_name(target->config.access));
    (*request)["plan"] = target->config.plan;
    if (target->cwd) (*request)["cwd"] = *target->cwd;
  } else {
    Ceiling ceiling = cx.ceiling;
    if (!cx.own_id || cx.orchestrator) ceiling = {};
    cap_levels(*request, ceiling);
  }
  return params;
}

}  // namespace

std::string agent_sender_label(std::string_view chat_id, const std::optional<std::string>& title) {
  const std::string short_id(base::first_chars(chat_id, 8));
  if (title) {
    const std::string_view t = base::trim(*title);
    if (!t.empty()) return std::string(t) + " (" + short_id + ")";
  }
  return short_id;
}

std::expected<json::Value, RpcError> gate_agent_request(const EngineRpc& engine, std::string_view method,
                                                        json::Value params) {
  const qrpc::Caller who = qrpc::caller();
  if (!who.is_agent()) return params;

  if (method == "AwaitBackground") {
    if (!who.id()) return std::unexpected(RpcError::plain("Only an agent running in a Mirravel chat waits on its work"));
    auto root = params_object(params);
    if (!root) return std::unexpected(root.error());
    (**root)["chatId"] = *who.id();
    return params;
  }
  const bool command_method = method == "RunCommand" || method == "ListBackgroundCommands" ||
                              method == "StopCommand" || method == "ReadCommandOutput";
  if (!command_method && method != "Mutate" && method != "QueueMessage" && method != "QueueCommand") return params;

  const Context cx = settle(engine, who.id());
  if (command_method) {
    if (!cx.ceiling.full_access()) return std::unexpected(RpcError::plain(std::string(kCommandRefusal)));
    if (cx.own_id && (method == "RunCommand" || method == "ListBackgroundCommands")) {
      auto root = params_object(params);
      if (!root) return std::unexpected(root.error());
      (**root)["chatId"] = *cx.own_id;
    }
    return params;
  }
  if (method == "Mutate") return gate_mutate(cx, std::move(params));
  if (method == "QueueMessage") {
    auto root = params_object(params);
    if (!root) return std::unexpected(root.error());
    const std::string target(text_at(params, "chatId"));
    const std::string text(text_at(params, "text"));
    (**root)["text"] = proto::attributed(cx.sender(), target, text);
    return params;
  }
  return gate_queue_command(cx, std::move(params));
}

}  // namespace quarn::engine::rpc
