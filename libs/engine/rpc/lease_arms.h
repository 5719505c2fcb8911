// The RPC arms of the queue actions on existing rows: the three edit-lease
// methods, send now, steer now, remove and the retry of dead sends. Each arm
// reads its parameter record, awaits the host drain's operation and answers
// its small JSON object; an operation's error is answered with its text.
//
//   install_lease_arms(service, {.drains = drains});
//
// Installed once while the engine assembles.
#pragma once

#include <memory>

#include "base/json/value.h"
#include "engine/dochost/leases.h"

namespace quarn::engine::dochost {
class HostDrain;
}

namespace quarn::engine::rpc {

class EngineRpc;

struct LeaseArmDeps {
  std::shared_ptr<dochost::HostDrain> drains;
};

void install_lease_arms(EngineRpc& service, LeaseArmDeps deps);

// The wire objects of the edit outcomes ("outcome" first, then the case's members).
json::Value encode_outcome(const dochost::BeginEditOutcome& outcome);
json::Value encode_outcome(const dochost::RenewEditOutcome& outcome);
json::Value encode_outcome(const dochost::FinishEditOutcome& outcome);

}  // namespace quarn::engine::rpc
