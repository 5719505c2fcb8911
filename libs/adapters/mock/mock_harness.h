// MockHarness: a harness that runs no outside program. Each turn plays a
// fixed script of events (text, reasoning, tool calls, questions,
// sub-agents, background and long-running commands, errors) chosen by the
// request (plan flag, access mode, the prompt's first word) and by the
// MIRRAVEL_LIGHT_MOCK_ switches, so the app's views can be shown and checked
// without any vendor's account.
//
//   auto mock = std::make_shared<mock::MockHarness>();   // the built-in script
//   registry.add(mock);                                   // kind "mock"
//   auto stream = co_await mock->run(request, context);   // never fails
//
// The harness holds only its script; the switches are read afresh on every
// use, so a change between two turns takes effect on the next. Safe from any
// thread; run() must be called on a runtime task (it starts the turn's task).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "adapters/mock/switches.h"
#include "base/time.h"
#include "harness/harness.h"

namespace quarn::mock {

// The built-in default turn: the eight events the registry's mock plays.
[[nodiscard]] std::vector<proto::AgentEvent> builtin_script();

// Where the mock reads what is outside it.
struct MockOptions {
  // The switches; the process environment when empty.
  EnvLookup env;
  // Wall-clock time for background tasks' start times; the system clock when null.
  const base::Clock* utc = nullptr;
  // The program of the long-running command's children, looked up in PATH.
  std::string sleep_program = "sleep";
};

class MockHarness final : public harness::Harness {
 public:
  // The built-in script, the process environment.
  MockHarness();
  explicit MockHarness(std::vector<proto::AgentEvent> script, MockOptions options = {});

  const std::vector<proto::AgentEvent>& script() const { return script_; }

  proto::HarnessId id() const override;
  std::string display_name() const override;
  std::span<const proto::ReasoningLevel> reasoning_levels() const override;
  bool skips_turn_quiesce() const override { return false; }
  bool skips_user_turn_quiesce() const override { return false; }
  // The LONG_TOOL switch.
  bool stops_turn_in_place() const override;
  // LONG_TOOL on and STEER_WAITS off.
  bool steer_stops_tool() const override;
  bool reconfigures_in_place(const proto::RunRequest&, const proto::RunRequest&) const override { return false; }
  std::span<const proto::AccessMode> access_modes() const override;
  bool supports_plan() const override { return true; }
  Async<std::vector<proto::Model>> models() const override;
  // Exactly what run() starts for the same request and context.
  Async<harness::EventStream> run_title(proto::RunRequest request, harness::RunContext context) const override;
  // Returns at once with the turn's stream; never fails.
  Async<harness::EventStream> run(proto::RunRequest request, harness::RunContext context) const override;

  // The turn run() starts, as a plain call (on a runtime task).
  [[nodiscard]] harness::EventStream start(proto::RunRequest request, harness::RunContext context) const;

 private:
  std::vector<proto::AgentEvent> script_;
  MockOptions options_;
};

}  // namespace quarn::mock
