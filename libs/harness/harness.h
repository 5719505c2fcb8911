// Harness: the one interface through which the engine drives every agent
// program. Each adapter (Claude Code, Codex, Cursor, Pi, OpenCode, Muse Code,
// ACP agents, the mock agent) implements it once; the registry keeps one
// std::shared_ptr<Harness> per harness and the run driver calls through it.
//
// Most operations have a default, so an adapter writes only what differs.
// The pure virtual ones (id, display_name, reconfigures_in_place,
// access_modes, models, run) are what every adapter must answer.
//
//   class MyHarness final : public harness::Harness { ... };
//   auto h = std::make_shared<MyHarness>();
//   auto stream = co_await h->run(request, context);   // expected<EventStream, HarnessError>
//   for (;;) { auto item = co_await stream->recv(); if (!item) break; ... }
//
// Thread-safety: every operation may be called from any task at the same
// time as any other; adapters guard their own state. The caller keeps the
// harness alive (holds its shared pointer) while it awaits an operation.
#pragma once

#include <atomic>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/harness_error.h"
#include "proto/agent.h"
#include "proto/agent_event.h"
#include "proto/invocation.h"
#include "proto/tool_call.h"
#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/oneshot.h"

namespace quarn::rt {
class RwLock;
template <typename T>
class WatchSender;
}  // namespace quarn::rt

namespace quarn::harness {

namespace background {
// A turn's background-work state, kept by its own module.
class BackgroundWork;
}  // namespace background

using Skill = proto::Skill;

// One item of a running turn's event stream.
using EventItem = std::expected<proto::AgentEvent, HarnessError>;
// The receiving end of a turn's events; the adapter's tasks close it when the turn ends.
using EventStream = rt::Receiver<EventItem>;

// A user message delivered to a running agent mid-turn.
struct SteerMessage {
  std::string text;
  std::vector<std::string> attachments;  // paths
  std::string message_id;  // the person's message, empty when none
  // New run settings from this message on (a message handed to a reused
  // session carries one; a plain steer does not). Adapters apply its model
  // and model options.
  std::optional<proto::RunRequest> request;
  friend bool operator==(const SteerMessage&, const SteerMessage&) = default;
};

using Answers = std::vector<proto::UserInputAnswer>;
// Asks the person: shows the questions (the caller sends no question event of
// its own) and answers at once with a receiver that later yields the answers,
// or closes without a value when the questions are withdrawn (the turn
// stopped). Dropping the receiver withdraws the questions.
using AskPerson = std::function<rt::OneshotReceiver<Answers>(std::vector<proto::UserInputQuestion>)>;

// A model list and where it came from.
struct ModelCatalog {
  static constexpr std::string_view kLive = "live";
  static constexpr std::string_view kCache = "cache";
  std::vector<proto::Model> models;
  std::string_view source = kLive;
};

// What the model list of one adapter depends on (program, version,
// credentials): `key` is 64 lowercase hex digits of a digest of all of it;
// the catalog forgets its list when the key changes (harness/model_context.h).
struct ModelContext {
  std::string key;
  std::string binary_path;
  std::optional<std::string> binary_version;
  friend bool operator==(const ModelContext&, const ModelContext&) = default;
};

// The shared handles the run driver passes with each run. Adapters keep
// copies as long as they need them and stop receiving through a member they
// drop; any pointer may be null when the run does not offer it.
struct RunContext {
  std::shared_ptr<rt::WatchSender<std::monostate>> changed;
  std::shared_ptr<std::atomic<bool>> flag;
  std::shared_ptr<background::BackgroundWork> background;
  std::shared_ptr<rt::RwLock> lock;  // the run's lease: the adapter holds its read side while its agent runs

  // Fires once, when the run is cancelled.
  rt::CancellationToken cancel;
  // Each notify_one asks the adapter to end its current turn while the run
  // stays alive; it may fire any number of times.
  std::shared_ptr<rt::Notify> stop_turn;
  // The person's mid-turn messages in order; closed when the engine will
  // send no more. One reader.
  std::shared_ptr<rt::Receiver<SteerMessage>> steer;
  // Empty when the run cannot ask the person.
  AskPerson ask;
  // The length of the adapter's published background-task list, 0 when it ends.
  std::shared_ptr<std::atomic<std::uint32_t>> background_running;
  // The adapter stores its agent process's id here once it is known (the
  // engine checks the process's children before ending an idle session).
  std::shared_ptr<std::atomic<std::uint32_t>> agent_pid;
};

class Harness {
 public:
  template <typename T>
  using Async = boost::asio::awaitable<std::expected<T, HarnessError>>;

  virtual ~Harness() = default;

  virtual proto::HarnessId id() const = 0;
  virtual std::string display_name() const = 0;
  virtual bool supports_steering() const { return true; }
  virtual proto::SteeringMode steering_mode() const { return proto::SteeringMode::kStepBoundary; }
  // Static storage; empty by default.
  virtual std::span<const proto::ReasoningLevel> reasoning_levels() const { return {}; }
  virtual bool installed() const { return true; }
  virtual std::optional<std::filesystem::path> executable_path() const { return std::nullopt; }
  virtual bool skips_turn_quiesce() const { return true; }
  virtual bool skips_user_turn_quiesce() const { return true; }
  virtual bool waits_on_background() const { return false; }
  virtual bool stops_when_idle() const { return false; }
  virtual std::vector<proto::McpServer> configured_mcp_servers(const proto::RunRequest& request) const;
  virtual bool stops_turn_in_place() const { return true; }
  virtual bool steer_stops_tool() const { return false; }
  virtual bool reconfigures_in_place(const proto::RunRequest& first, const proto::RunRequest& second) const = 0;
  // Default: same model, reasoning, model options, working directory, access and plan flag.
  virtual bool same_runtime(const proto::RunRequest& first, const proto::RunRequest& second) const;
  // Static storage.
  virtual std::span<const proto::AccessMode> access_modes() const = 0;
  virtual bool supports_plan() const { return false; }

  virtual Async<std::vector<proto::Model>> models() const = 0;
  virtual std::expected<std::optional<ModelContext>, HarnessError> model_context() const { return std::nullopt; }
  virtual std::vector<proto::Model> fallback_models() const { return {}; }
  // Default: models() with source "live"; the refresh flag is ignored.
  virtual Async<ModelCatalog> model_catalog(bool refresh) const;
  // Default: no commands.
  virtual Async<std::vector<proto::SlashCommand>> commands() const;
  // Default: commands(), whatever the directory.
  virtual Async<std::vector<proto::SlashCommand>> commands_for(std::filesystem::path dir) const;
  // Absent: the adapter offers no skills. Default: skills discovery for the
  // adapter's id (the mock agent answers absent at once).
  virtual Async<std::optional<std::vector<Skill>>> skills(std::filesystem::path dir) const;

  // Default fails: "title generation is not supported by this harness".
  virtual Async<EventStream> run_title(proto::RunRequest request, RunContext context) const;
  virtual bool supports_warm_start() const { return false; }
  // Launches an agent for `request` and keeps it under `key` (the engine's
  // warm key, unique per warm start) until run_warm or discard_warm uses the
  // same key. Default fails: "warm start unsupported".
  virtual Async<void> prewarm(std::string key, proto::RunRequest request) const;
  // Starts the turn on the agent kept under `key`. Default: discard_warm(key), then run().
  virtual Async<EventStream> run_warm(std::string key, proto::RunRequest request, RunContext context) const;
  // Stops the agent kept under `key`, if any.
  virtual boost::asio::awaitable<void> discard_warm(std::string key) const;
  // Default fails: "idle runtime unsupported".
  virtual Async<EventStream> start_idle(proto::RunRequest request, RunContext context) const;
  virtual Async<EventStream> run(proto::RunRequest request, RunContext context) const = 0;
};

// What the harness list shows of one harness.
struct HarnessInfo {
  proto::HarnessId id;
  std::string name;
  bool supports_steering = true;
  proto::SteeringMode steering_mode = proto::SteeringMode::kStepBoundary;
  std::vector<proto::ReasoningLevel> reasoning_levels;
  bool installed = true;
  bool can_install = false;
  std::optional<bool> enabled;  // left out of the record when absent
  std::vector<proto::AccessMode> access_modes;  // left out when empty
  bool supports_plan = false;  // written only when true
  std::optional<std::string> icon;  // left out when absent
  friend bool operator==(const HarnessInfo&, const HarnessInfo&) = default;
};

// The info filled from the interface (can_install false, no enabled flag, no icon).
[[nodiscard]] HarnessInfo info_of(const Harness& harness);

}  // namespace quarn::harness
