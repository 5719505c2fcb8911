#include "engine/rpc/harness_arms.h"

#include <algorithm>
#include <cstdlib>

#include "engine/rpc/arm_binding.h"
#include "engine/rpc/listing_folder.h"
#include "engine/rpc/records/command_records.h"
#include "engine/rpc/records/harness_records.h"
#include "engine/rpc/reply.h"
#include "engine/run/warm_start.h"
#include "harness/harness_info_codec.h"
#include "proto/json_support.h"
#include "rpc/records/account_params.h"
#include "rpc/records/chat_params.h"
#include "rpc/records/params.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::rpc {

// ListModels, InstallHarness, CancelInstall.
struct ListModelsParams {
  proto::HarnessId harness;
  bool force = false;
};

}  // namespace quarn::engine::rpc

namespace quarn::json {
QUARN_PROTO_RECORD(engine::rpc::ListModelsParams, "ListModelsParams", field("harness", &T::harness),
                   field("force", &T::force).or_default());
}  // namespace quarn::json
QUARN_PROTO_DEFINE_RECORD_IO(quarn::engine::rpc::ListModelsParams)

namespace quarn::engine::rpc {
namespace {

using qrpc::RpcError;
using qrpc::RpcReply;
namespace records = ::quarn::rpc::records;

bool include_registry(const json::Value& params) {
  const json::Object* o = params.if_object();
  const json::Value* v = o ? o->if_contains("includeRegistry") : nullptr;
  return v != nullptr && v->is_bool() && v->get_bool();
}

Async list_harnesses(Services s, json::Value params) { co_return reply(s.harnesses->descriptors_for(include_registry(params))); }

Async set_harness_enabled(Services s, json::Value params) {
  auto read = records::parse_params<records::SetHarnessEnabledParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (auto set = s.harnesses->set_enabled(read->harness, read->enabled); !set) {
    co_return std::unexpected(RpcError::plain(set.error()));
  }
  co_return reply(s.harnesses->descriptors_for(include_registry(params)));
}

Async list_models(Services s, json::Value params) {
  auto read = records::parse_params<ListModelsParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const proto::HarnessId id = read->harness;
  auto gating = s.harnesses->acquire_gate(id);
  harnesses::SharedGate gate = co_await std::move(gating);
  auto listing = s.harnesses->list_models(id, std::move(gate));
  auto models = co_await std::move(listing);
  if (!models) co_return std::unexpected(RpcError::plain(models.error().message()));
  if (auto resolved = s.harnesses->resolve(id); !resolved) {
    co_return std::unexpected(RpcError::plain(resolved.error().message()));
  }
  co_return reply(*models);
}

Async install_harness(Services, json::Value params) {
  auto read = records::parse_params<ListModelsParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::unexpected(not_built("harness installs"));
}

Async cancel_install(EngineRpc& e, std::string_view, json::Value params) {
  auto read = records::parse_params<ListModelsParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  e.cancel_install(read->harness);
  co_return RpcReply::value(json::Object{});
}

Async list_skills(Services s, json::Value params) {
  auto target = listing_target(s, params);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto listing = s.harnesses->list_skills(target->harness, std::move(target->folder));
  auto skills = co_await std::move(listing);
  if (!skills) co_return std::unexpected(RpcError::plain(skills.error().message()));
  std::vector<SkillEntry> out;
  for (const proto::Skill& k : skills->value_or(std::vector<proto::Skill>{})) {
    out.push_back({.name = k.name, .path = k.path, .description = k.description, .enabled = k.user_invocable,
                   .command = k.command});
  }
  co_return reply(out);
}

Async get_title_settings(Services s, json::Value) { co_return reply(s.harnesses->title_settings()); }

Async set_title_settings(Services s, json::Value params) {
  auto read = records::parse_params<records::TitleSettings>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (auto set = s.harnesses->set_title_settings(*read); !set) co_return std::unexpected(RpcError::plain(set.error()));
  co_return reply(s.harnesses->title_settings());
}

NativeSubagents subagents_of(const harnesses::HarnessRegistry& r) {
  const harnesses::NativeSubagentSettings settings = r.native_subagent_settings();
  return {settings.switchable, settings.off};
}

Async get_native_subagents(Services s, json::Value) { co_return reply(subagents_of(*s.harnesses)); }

Async set_native_subagents(Services s, json::Value params) {
  auto read = records::parse_params<records::SetHarnessEnabledParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (auto set = s.harnesses->set_native_subagents(read->harness, read->enabled); !set) {
    co_return std::unexpected(RpcError::plain(set.error()));
  }
  co_return reply(subagents_of(*s.harnesses));
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A warm start that passed its checks goes to the run driver.
Async warm_start(Services s, json::Value params) {
  auto read = records::parse_params<records::WarmStartParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::optional<proto::HarnessId> harness = read->request.harness;
  // This engine keeps no agent account list: the test rests on the others.
  if (harness && !has_credentials(*harness, process_env, std::nullopt)) {
    co_return RpcReply::value(warm_start_reply(WarmStartOutcome::kUnsupported));
  }
  if (!harness) co_return std::unexpected(RpcError::bad_params("a warm start names its harness"));
  const json::Object* o = params.if_object();
  const json::Value* target = o ? o->if_contains("targetDeviceId") : nullptr;
  if (target != nullptr && target->is_string() && target->get_string() != "" &&
      target->get_string() != s.device_id) {
    // Only this device warms its own agents; a warm start is never forwarded.
    co_return RpcReply::value(warm_start_reply(WarmStartOutcome::kUnsupported));
  }
  auto warming = s.runs->warm_start(read->chat_id, *harness, read->request, read->typed);
  auto warmed = co_await std::move(warming);
  if (!warmed) co_return std::unexpected(RpcError::plain(warmed.error().message()));
  switch (*warmed) {
    case run::WarmStartOutcome::kStarted: co_return RpcReply::value(warm_start_reply(WarmStartOutcome::kStarted));
    case run::WarmStartOutcome::kRenewed: co_return RpcReply::value(warm_start_reply(WarmStartOutcome::kRenewed));
    case run::WarmStartOutcome::kUnsupported: break;
  }
  co_return RpcReply::value(warm_start_reply(WarmStartOutcome::kUnsupported));
}

Async warm_stop(Services s, json::Value params) {
  auto read = records::parse_params<records::ChatParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto ending = s.runs->end_warm(read->chat_id);
  co_await std::move(ending);
  co_return RpcReply::value(json::Object{});
}

}  // namespace

json::Value warm_start_reply(WarmStartOutcome outcome) {
  std::string_view text = "unsupported";
  if (outcome == WarmStartOutcome::kStarted) text = "started";
  if (outcome == WarmStartOutcome::kRenewed) text = "renewed";
  return json::Object{{"outcome", text}};
}

bool has_credentials(const proto::HarnessId& harness, const EnvLookup& env,
                     const std::optional<std::vector<proto::HarnessId>>& accounts) {
  if (!accounts) return true;
  if (std::find(accounts->begin(), accounts->end(), harness) != accounts->end()) return true;
  const auto set = [&](const char* name) {
    auto v = env(name);
    return v && !v->empty();
  };
  switch (harness.kind()) {
    case proto::HarnessId::Kind::ClaudeCode:
      return set("ANTHROPIC_API_KEY") || set("ANTHROPIC_AUTH_TOKEN");
    case proto::HarnessId::Kind::Codex:
      return set("OPENAI_API_KEY") || set("CODEX_API_KEY");
    default:
      return true;
  }
}

void install_harness_arms(EngineRpc& service, const Services& services) {
  service.set_handler("ListHarnesses", bind_arm(services, list_harnesses));
  service.set_handler("SetHarnessEnabled", bind_arm(services, set_harness_enabled));
  service.set_handler("ListModels", bind_arm(services, list_models));
  service.set_handler("InstallHarness", bind_arm(services, install_harness));
  service.set_handler("CancelInstall", cancel_install);
  service.set_handler("ListSkills", bind_arm(services, list_skills));
  service.set_handler("GetTitleSettings", bind_arm(services, get_title_settings));
  service.set_handler("SetTitleSettings", bind_arm(services, set_title_settings));
  service.set_handler("GetNativeSubagents", bind_arm(services, get_native_subagents));
  service.set_handler("SetNativeSubagents", bind_arm(services, set_native_subagents));
  service.set_handler("WarmStart", bind_arm(services, warm_start));
  service.set_handler("WarmStop", bind_arm(services, warm_stop));
}

}  // namespace quarn::engine::rpc
