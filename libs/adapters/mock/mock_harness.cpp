#include "adapters/mock/mock_harness.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "adapters/mock/fixtures.h"
#include "adapters/mock/scenarios.h"
#include "adapters/mock/script.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "rt/task.h"

namespace quarn::mock {
namespace {

using proto::AccessMode;
using proto::ReasoningLevel;

constexpr std::array kReasoning = {ReasoningLevel::kMedium};
constexpr std::array kAccessModes = {AccessMode::kSupervised, AccessMode::kAutoAcceptEdits, AccessMode::kFullAccess};

constexpr Millis kQuestionPace{50};
constexpr Millis kApprovalPace{50};
constexpr Millis kBackgroundPace{120};
constexpr Millis kFanoutPace{2500};
constexpr std::uint64_t kDefaultToolSeconds = 120;

// A prompt command: its word, the N when no number follows, and the largest N.
struct Command {
  std::string_view word;
  std::uint64_t fallback;
  std::uint64_t largest;
};
constexpr Command kLongThread{"/longthread", 1000, 20000};
constexpr Command kStream{"/stream", 180, 3600};
constexpr Command kFanout{"/fanout", 40, 200};

// N when T is the command's word alone or followed by white space; nothing otherwise.
std::optional<std::uint64_t> command_number(std::string_view t, const Command& command) {
  if (!t.starts_with(command.word)) return std::nullopt;
  std::string_view rest = t.substr(command.word.size());
  if (!rest.empty()) {
    std::size_t pos = 0;
    if (!base::is_white_space(base::decode_utf8(rest, pos))) return std::nullopt;
  }
  const std::optional<std::uint64_t> n = parse_number(base::trim(rest));
  if (!n) return command.fallback;
  return std::clamp<std::uint64_t>(*n, 1, command.largest);
}

Millis at_least(std::uint64_t delay_ms, Millis floor) { return std::max(wait_ms(delay_ms), floor); }

std::pair<rt::UnboundedSender<harness::EventItem>, harness::EventStream> scenario_channel() {
  return rt::unbounded<harness::EventItem>();
}

SteeredContext steered(harness::RunContext& context) {
  return SteeredContext{std::move(context.cancel), std::move(context.stop_turn), std::move(context.steer),
                        std::move(context.background), std::move(context.background_running)};
}

}  // namespace

std::vector<proto::AgentEvent> builtin_script() { return fixtures::builtin_script(); }

MockHarness::MockHarness() : MockHarness(fixtures::builtin_script()) {}

MockHarness::MockHarness(std::vector<proto::AgentEvent> script, MockOptions options)
    : script_(std::move(script)), options_(std::move(options)) {
  if (!options_.env) options_.env = process_env();
}

proto::HarnessId MockHarness::id() const { return proto::HarnessId::Kind::Mock; }
std::string MockHarness::display_name() const { return "Mock"; }
std::span<const ReasoningLevel> MockHarness::reasoning_levels() const { return kReasoning; }
std::span<const AccessMode> MockHarness::access_modes() const { return kAccessModes; }

bool MockHarness::stops_turn_in_place() const { return switch_on(options_.env, kLongTool); }

bool MockHarness::steer_stops_tool() const {
  return switch_on(options_.env, kLongTool) && !switch_on(options_.env, kSteerWaits);
}

harness::Harness::Async<std::vector<proto::Model>> MockHarness::models() const {
  proto::Model one;
  one.id = "mock-1";
  one.label = "Mock 1";
  one.reasoning_levels = {ReasoningLevel::kMedium};
  proto::Model fable;
  fable.id = "mock-fable-5";
  fable.label = "Fable 5";
  fable.reasoning_levels = {ReasoningLevel::kLow, ReasoningLevel::kMedium, ReasoningLevel::kHigh,
                            ReasoningLevel::kXhigh};
  co_return std::vector<proto::Model>{std::move(one), std::move(fable)};
}

harness::Harness::Async<harness::EventStream> MockHarness::run_title(proto::RunRequest request,
                                                                     harness::RunContext context) const {
  co_return start(std::move(request), std::move(context));
}

harness::Harness::Async<harness::EventStream> MockHarness::run(proto::RunRequest request,
                                                               harness::RunContext context) const {
  co_return start(std::move(request), std::move(context));
}

harness::EventStream MockHarness::start(proto::RunRequest request, harness::RunContext context) const {
  const EnvLookup& env = options_.env;
  const rt::Handle handle = rt::Handle::current();
  const std::uint64_t delay_ms = switch_number(env, kDelayMs).value_or(0);

  if (switch_on(env, kQuestion)) {
    auto [tx, stream] = scenario_channel();
    const Millis pace = delay_ms != 0 ? wait_ms(delay_ms) : kQuestionPace;
    rt::spawn(handle, question_scenario(Outbox(std::move(tx)), pace, std::move(context.ask)));
    return std::move(stream);
  }
  if (request.plan || request.access != AccessMode::kFullAccess) {
    auto [tx, stream] = scenario_channel();
    rt::spawn(handle, plan_approval_scenario(Outbox(std::move(tx)), at_least(delay_ms, kApprovalPace), request.plan,
                                             std::move(context.ask)));
    return std::move(stream);
  }
  if (switch_on(env, kBackground)) {
    auto [tx, stream] = scenario_channel();
    rt::spawn(handle, background_scenario(Outbox(std::move(tx)), at_least(delay_ms, kBackgroundPace),
                                          steered(context), options_.utc));
    return std::move(stream);
  }
  if (switch_on(env, kLongTool)) {
    LongCommandInputs inputs;
    inputs.run_label = run_label(request.prompt);
    inputs.prompt = std::move(request.prompt);
    inputs.attachments = request.attachments;
    inputs.seconds = switch_number(env, kToolSecs).value_or(kDefaultToolSeconds);
    inputs.pid_dir = switch_raw(env, kPidDir);
    inputs.sleep_program = options_.sleep_program;
    inputs.utc = options_.utc;
    auto [tx, stream] = scenario_channel();
    rt::spawn(handle, long_command_scenario(Outbox(std::move(tx)), std::move(inputs), steered(context)));
    return std::move(stream);
  }

  const std::string_view t = base::trim(request.prompt);
  if (auto n = command_number(t, kLongThread)) return play(long_thread(*n));
  if (auto n = command_number(t, kStream)) return play(streamed_text(*n));
  if (t.starts_with("/error ")) {
    const std::string_view message = base::trim(t.substr(7));
    if (!message.empty()) return play(error_turn(std::string(message)));
  }
  if (auto n = command_number(t, kFanout)) {
    auto [tx, stream] = scenario_channel();
    const Millis pace = delay_ms != 0 ? wait_ms(delay_ms) : kFanoutPace;
    rt::spawn(handle, fanout_scenario(Outbox(std::move(tx)), pace, *n));
    return std::move(stream);
  }
  return play(default_turn(script_, read_default_switches(env, delay_ms)));
}

}  // namespace quarn::mock
