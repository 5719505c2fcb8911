// HarnessRegistry: the engine's catalogue of agent harnesses on this device.
//
// It answers which harnesses exist here (and the live Harness for an id,
// built on first use), which of them are enabled, what the person chose for
// automatic titles and native subagents (kept in harness-prefs.json), and
// whether a harness may start a run or is being updated (the harness gate).
//
//   auto registry = registry_for_platform(device_platform(), adapters);   // platform.h
//   registry->load_prefs(data_dir);
//   auto codex = registry->resolve(proto::HarnessId::Codex);            // builds the adapter once
//   registry->begin_update(id);
//   auto lease = co_await registry->acquire_update_gate(id);          // waits for running turns
//   ... replace the program ...
//   lease = {};
//   registry->end_update(id);                                           // waiting runs go on
//
// Lists come back in first-registration order. Refusals are plain sentences
// meant for the person, naming harnesses by their debug text ("Codex").
//
// Thread-safety: safe from any thread; held through a shared pointer. Its
// locks are short blocking locks, taken one at a time, except that resolve,
// descriptors and harness_installed hold the entries lock while they call
// into adapters, probes and factories (which must not call back into the
// registry), and descriptors takes the entries lock before the order lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "engine/harnesses/prefs_file.h"
#include "harness/harness.h"
#include "harness/harness_error.h"
#include "proto/harness_id.h"
#include "rt/rwlock.h"
#include "rt/watch.h"

namespace quarn::engine::harnesses {

using HarnessPtr = std::shared_ptr<harness::Harness>;
using HarnessInfo = harness::HarnessInfo;
// Answers, without building the harness, whether its program is installed.
using InstalledProbe = std::function<bool()>;
// Builds the harness (called again after a failure).
using HarnessFactory = std::function<std::expected<HarnessPtr, harness::HarnessError>()>;

// What a run's launch may be given by the run environments: environment
// variables for the agent's process (later settings win).
struct LaunchSettings {
  std::map<std::string, std::string> env;
};

// A finished run's usage, handed to the run environments as it is.
struct UsageRecord {
  std::vector<json::Value> entries;
  std::optional<std::string> text;
};

// Account-specific environment of runs: the machine-wide credential broker
// (the run environment) and the agent-account environment. Asked in that
// order.
class RunEnvironment {
 public:
  virtual ~RunEnvironment() = default;
  // May add variables to the launch; a failure ends the run's preparation.
  virtual boost::asio::awaitable<std::expected<void, std::string>> prepare(proto::HarnessId id, std::string chat,
                                                                          LaunchSettings& launch) = 0;
  // The credential a run of the chat would use, when this environment decides it.
  virtual boost::asio::awaitable<std::optional<std::string>> credential(proto::HarnessId id, std::string chat) = 0;
  virtual boost::asio::awaitable<void> record_usage(proto::HarnessId, std::string, UsageRecord) { co_return; }
};

// Commit credit: hook scripts and the variables that point git at them.
class CommitCredit {
 public:
  virtual ~CommitCredit() = default;
  virtual void apply(std::map<std::string, std::string>& env) = 0;
};

// Install recipes for this machine: whether one exists for a harness.
class InstallRecipes {
 public:
  virtual ~InstallRecipes() = default;
  [[nodiscard]] virtual bool has_recipe(const proto::HarnessId& id) const = 0;
};

// A stored agent record of the ACP agent registry, as given to
// register_registry_agent.
struct RegistryAgentRecord {
  std::string id;  // the registry's own id, without "acp."
  std::string name;
  std::optional<std::string> icon;
};

// The ACP agent registry: its stored records and the harness that runs one of
// its agents. Implementations are safe from any thread.
class RegistryAgents {
 public:
  virtual ~RegistryAgents() = default;
  // Builds the harness for an agent; starts nothing and cannot fail.
  [[nodiscard]] virtual HarnessPtr harness(const proto::RegistryAgent& agent, const std::string& name) const = 0;
  // Whether the agent's stored record exists and its launch target is a regular file.
  [[nodiscard]] virtual bool installed(const proto::RegistryAgent& agent) const = 0;
  // The icon of the agent's stored record, when the record exists and has one.
  [[nodiscard]] virtual std::optional<std::string> icon(const proto::RegistryAgent& agent) const = 0;
};

// Which harnesses' native subagents can be switched off here, and which are.
struct NativeSubagentSettings {
  std::vector<proto::HarnessId> switchable;
  std::vector<proto::HarnessId> off;
  friend bool operator==(const NativeSubagentSettings&, const NativeSubagentSettings&) = default;
};

// An owned hold of a harness gate (shared for a run, exclusive for an
// update); released when destroyed. Move-only; may cross tasks.
using GateHold = rt::RwLockGuard;
// A read share handed to several pieces of work; released with the last.
using SharedGate = std::shared_ptr<GateHold>;

class HarnessRegistry {
 public:
  // What the registry asks outside its own state; either may be null (no
  // install recipes; no ACP registry agents).
  struct Services {
    std::shared_ptr<const InstallRecipes> install_recipes;
    std::shared_ptr<const RegistryAgents> registry_agents;
  };

  explicit HarnessRegistry(Services services = {});
  ~HarnessRegistry();
  HarnessRegistry(const HarnessRegistry&) = delete;
  HarnessRegistry& operator=(const HarnessRegistry&) = delete;

  // ----- the catalogue -----

  // Registers a live harness under its own id, replacing any entry; a new id
  // goes to the end of the order, a known one keeps its place.
  void register_harness(HarnessPtr harness);
  // Registers a harness to be built on its first resolve, described meanwhile
  // by `descriptor` (its id is the key). Same replace and order rules.
  void register_lazy(HarnessInfo descriptor, InstalledProbe installed, HarnessFactory factory);
  // Registers an ACP registry agent lazily; an id the registry refuses (not 1
  // to 64 of [a-z0-9._-] starting with a letter or digit) registers nothing,
  // as does a registry without RegistryAgents.
  void register_registry_agent(const RegistryAgentRecord& record);
  // Removes an ACP registry agent with its settings (saving when they
  // changed); does nothing for built-in kinds. Its gate and update mark stay.
  void unregister(const proto::HarnessId& id);

  // The live harness: a lazy entry is built now (and stays lazy when its
  // factory fails, which fails with the factory's error); an unregistered id
  // fails with "harness binary not found: <debug text>". Ignores the enabled set.
  [[nodiscard]] std::expected<HarnessPtr, harness::HarnessError> resolve(const proto::HarnessId& id);
  [[nodiscard]] bool is_registered(const proto::HarnessId& id) const;
  // The harness's own answer, or its probe's; false when not registered.
  [[nodiscard]] bool harness_installed(const proto::HarnessId& id) const;

  // Installed, not switched off, not the mock agent; asked afresh every call.
  [[nodiscard]] std::vector<proto::HarnessId> enabled_set() const;
  // One description per registered harness, with `enabled` always set.
  [[nodiscard]] std::vector<HarnessInfo> descriptors() const;
  // descriptors(), without ACP registry agents unless `include_registry`.
  [[nodiscard]] std::vector<HarnessInfo> descriptors_for(bool include_registry) const;

  // ----- the person's settings -----

  // Switches a harness on or off; a refusal is a sentence for the person.
  [[nodiscard]] std::expected<void, std::string> set_enabled(const proto::HarnessId& id, bool enabled);
  // Reads harness-prefs.json in `data_dir` (defaults when missing or broken),
  // migrates an old allow-list, and saves there from now on. Call once, right
  // after building the registry.
  void load_prefs(const std::filesystem::path& data_dir);
  [[nodiscard]] TitleSettings title_settings() const;
  [[nodiscard]] std::expected<void, std::string> set_title_settings(TitleSettings settings);
  [[nodiscard]] bool native_subagents(const proto::HarnessId& id) const;
  [[nodiscard]] std::expected<void, std::string> set_native_subagents(const proto::HarnessId& id, bool on);
  [[nodiscard]] NativeSubagentSettings native_subagent_settings() const;

  // ----- run environments -----

  // Replaces the machine-wide run environment and marks it ready.
  void set_run_environment(std::shared_ptr<RunEnvironment> environment);
  // Marks the run environment not ready (a cloud runner before its broker).
  void mark_run_environment_pending();
  [[nodiscard]] std::shared_ptr<RunEnvironment> run_environment() const;
  // Readiness of the run environment; starts true.
  [[nodiscard]] rt::WatchReceiver<bool> run_environment_ready() const;
  // Replaces the agent-account environment (no signal).
  void set_account_environment(std::shared_ptr<RunEnvironment> environment);
  [[nodiscard]] std::shared_ptr<RunEnvironment> account_environment() const;

  // ----- updates and the harness gate -----

  // The harness's gate, made on first use and kept for the registry's life.
  [[nodiscard]] std::shared_ptr<rt::RwLock> gate(const proto::HarnessId& id);
  // Marks the harness's program as being updated: new runs wait.
  void begin_update(const proto::HarnessId& id);
  // Clears the mark and raises `updates`, waking the runs that wait.
  void end_update(const proto::HarnessId& id);
  [[nodiscard]] bool update_pending(const proto::HarnessId& id) const;
  // Counts finished updates; runs waiting for an update watch it change.
  [[nodiscard]] rt::WatchReceiver<std::uint64_t> updates() const;
  // The gate held exclusively, or none when anyone holds or awaits it.
  [[nodiscard]] std::optional<GateHold> try_update_lease(const proto::HarnessId& id);
  // Waits until every shared holder has let go (the gate is fair: runs that
  // queue behind it wait for the update), then holds the gate exclusively.
  [[nodiscard]] boost::asio::awaitable<GateHold> acquire_update_gate(proto::HarnessId id);
  // A read share of the gate, taken only while no update of the harness is
  // pending (a share granted as an update begins is given back first).
  [[nodiscard]] boost::asio::awaitable<SharedGate> acquire_gate(proto::HarnessId id);

  // ----- discovery, each question in a task of its own -----

  // Needs the caller's share of the gate.
  boost::asio::awaitable<std::expected<std::vector<proto::Model>, harness::HarnessError>> list_models(
      proto::HarnessId id, SharedGate gate);
  boost::asio::awaitable<std::expected<std::vector<proto::SlashCommand>, harness::HarnessError>> list_commands(
      proto::HarnessId id, std::string folder);
  boost::asio::awaitable<std::expected<std::optional<std::vector<harness::Skill>>, harness::HarnessError>> list_skills(
      proto::HarnessId id, std::string folder);

  // ----- what a run is given -----

  // Waits at most 60 s for this machine's agent logins, lets the run
  // environments prepare the launch in order, then adds commit credit.
  boost::asio::awaitable<std::expected<void, std::string>> prepare_run(proto::HarnessId id, std::string chat,
                                                                      LaunchSettings& launch);
  // The first credential an environment answers, in order.
  boost::asio::awaitable<std::optional<std::string>> run_credential(proto::HarnessId id, std::string chat);
  // Each environment gets its own copy of the usage, in order.
  boost::asio::awaitable<void> record_usage(proto::HarnessId id, std::string chat, UsageRecord usage);
  // Set once; later calls are ignored.
  void set_commit_credit(std::shared_ptr<CommitCredit> credit);

 private:
  struct IdHash {
    std::size_t operator()(const proto::HarnessId& id) const noexcept;
  };
  struct Lazy {
    HarnessInfo descriptor;
    InstalledProbe installed;
    HarnessFactory factory;
  };
  using Entry = std::variant<HarnessPtr, Lazy>;
  struct Settings {
    TitleSettings titles;
    std::vector<proto::HarnessId> disabled;
    std::vector<proto::HarnessId> native_subagents_off;
    std::optional<std::vector<proto::HarnessId>> legacy_enabled;
  };

  void insert_entry(const proto::HarnessId& id, Entry entry);
  [[nodiscard]] std::vector<proto::HarnessId> enabled_set_of(const std::vector<proto::HarnessId>& order) const;
  [[nodiscard]] std::vector<proto::HarnessId> order_copy() const;
  void save() const;

  const Services services_;

  mutable std::mutex entries_mu_;
  std::unordered_map<proto::HarnessId, Entry, IdHash> entries_;
  mutable std::mutex order_mu_;
  std::vector<proto::HarnessId> order_;
  mutable std::mutex settings_mu_;
  Settings settings_;
  mutable std::mutex path_mu_;
  std::optional<std::filesystem::path> prefs_path_;

  mutable std::mutex gates_mu_;
  std::unordered_map<proto::HarnessId, std::shared_ptr<rt::RwLock>, IdHash> gates_;
  mutable std::mutex pending_mu_;
  std::unordered_set<proto::HarnessId, IdHash> pending_updates_;
  rt::WatchSender<std::uint64_t> updates_;

  [[nodiscard]] std::vector<std::shared_ptr<RunEnvironment>> environments() const;

  mutable std::mutex environment_mu_;
  std::shared_ptr<CommitCredit> commit_credit_;
  std::shared_ptr<RunEnvironment> run_environment_;
  std::shared_ptr<RunEnvironment> account_environment_;
  rt::WatchSender<bool> run_environment_ready_;
};

}  // namespace quarn::engine::harnesses
