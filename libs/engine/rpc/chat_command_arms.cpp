#include "engine/rpc/chat_command_arms.h"

#include "engine/rpc/arm_binding.h"
#include "engine/rpc/listing_folder.h"
#include "engine/rpc/records/harness_records.h"
#include "engine/rpc/reply.h"
#include "rpc/records/account_params.h"
#include "rpc/records/params.h"
#include "rpc/records/queue_params.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::rpc {
namespace {

using qrpc::RpcError;
namespace records = ::quarn::rpc::records;

Async list_commands(Services s, json::Value params) {
  auto target = listing_target(s, params);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto listing = s.harnesses->list_commands(target->harness, std::move(target->folder));
  auto commands = co_await std::move(listing);
  if (!commands) co_return std::unexpected(RpcError::plain(commands.error().message()));
  std::vector<SlashCommand> out;
  out.reserve(commands->size());
  for (const proto::SlashCommand& c : *commands) out.push_back({c.name, c.description, c.input_hint});
  co_return reply(out);
}

Async relay_command(Services, json::Value params) {
  auto read = records::parse_params<records::RelayCommandParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::unexpected(not_built("command relay"));
}

}  // namespace

void install_chat_command_arms(EngineRpc& service, const Services& services) {
  service.set_handler("ListCommands", bind_arm(services, list_commands));
  service.set_handler("RelayCommand", bind_arm(services, relay_command));
}

}  // namespace quarn::engine::rpc
