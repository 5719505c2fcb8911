#include "engine/harnesses/harness_registry.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace quarn::engine::harnesses {

namespace {

using proto::HarnessId;
using Kind = HarnessId::Kind;

bool contains(const std::vector<HarnessId>& ids, const HarnessId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool is_title_capable(const HarnessId& id) {
  return id.kind() == Kind::ClaudeCode || id.kind() == Kind::Codex || id.kind() == Kind::Mock;
}

}  // namespace

std::size_t HarnessRegistry::IdHash::operator()(const HarnessId& id) const noexcept {
  // Slugs point at static storage for built-in kinds and at the interned text
  // of registry agents, so the address tells ids apart as equality does.
  return std::hash<const void*>{}(id.slug().data()) ^ static_cast<std::size_t>(id.kind());
}

HarnessRegistry::HarnessRegistry(Services services) : services_(std::move(services)) {
  auto [updates, updates_rx] = rt::watch<std::uint64_t>(0);
  updates_ = std::move(updates);
  auto [ready, ready_rx] = rt::watch<bool>(true);
  run_environment_ready_ = std::move(ready);
}

HarnessRegistry::~HarnessRegistry() = default;

// ----- the catalogue --------------------------------------------------------

void HarnessRegistry::insert_entry(const HarnessId& id, Entry entry) {
  {
    std::lock_guard lock(entries_mu_);
    // The previous entry (a live harness) is dropped outside the lock.
    std::swap(entries_[id], entry);
  }
  std::lock_guard lock(order_mu_);
  if (!contains(order_, id)) order_.push_back(id);
}

void HarnessRegistry::register_harness(HarnessPtr harness) {
  if (!harness) return;
  const HarnessId id = harness->id();
  insert_entry(id, Entry(std::move(harness)));
}

void HarnessRegistry::register_lazy(HarnessInfo descriptor, InstalledProbe installed, HarnessFactory factory) {
  const HarnessId id = descriptor.id;
  insert_entry(id, Entry(Lazy{std::move(descriptor), std::move(installed), std::move(factory)}));
}

void HarnessRegistry::register_registry_agent(const RegistryAgentRecord& record) {
  const auto agent = proto::RegistryAgent::create(record.id);
  if (!agent || !services_.registry_agents) return;
  const auto agents = services_.registry_agents;
  HarnessInfo descriptor;
  {
    const HarnessPtr probe_harness = agents->harness(*agent, record.name);
    if (!probe_harness) return;
    descriptor = harness::info_of(*probe_harness);
  }
  descriptor.id = HarnessId(*agent);
  descriptor.icon = record.icon;
  const proto::RegistryAgent key = *agent;
  const std::string name = record.name;
  register_lazy(
      std::move(descriptor), [agents, key] { return agents->installed(key); },
      [agents, key, name]() -> std::expected<HarnessPtr, harness::HarnessError> { return agents->harness(key, name); });
}

void HarnessRegistry::unregister(const HarnessId& id) {
  if (!id.is_registry()) return;
  Entry removed;
  {
    std::lock_guard lock(entries_mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      removed = std::move(it->second);
      entries_.erase(it);
    }
  }
  {
    std::lock_guard lock(order_mu_);
    std::erase(order_, id);
  }
  bool shorter = false;
  {
    std::lock_guard lock(settings_mu_);
    shorter = std::erase(settings_.disabled, id) > 0;
    shorter = std::erase(settings_.native_subagents_off, id) > 0 || shorter;
  }
  if (shorter) save();
}

std::expected<HarnessPtr, harness::HarnessError> HarnessRegistry::resolve(const HarnessId& id) {
  std::lock_guard lock(entries_mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::unexpected(harness::HarnessError::binary_not_found(id.debug_string()));
  if (const auto* ready = std::get_if<HarnessPtr>(&it->second)) return *ready;
  auto built = std::get<Lazy>(it->second).factory();
  if (!built) return std::unexpected(std::move(built.error()));
  if (!*built) return std::unexpected(harness::HarnessError::other("harness factory gave no harness"));
  it->second = *built;
  return std::move(*built);
}

bool HarnessRegistry::is_registered(const HarnessId& id) const {
  std::lock_guard lock(entries_mu_);
  return entries_.contains(id);
}

bool HarnessRegistry::harness_installed(const HarnessId& id) const {
  std::lock_guard lock(entries_mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (const auto* ready = std::get_if<HarnessPtr>(&it->second)) return (*ready)->installed();
  const auto& lazy = std::get<Lazy>(it->second);
  return lazy.installed && lazy.installed();
}

std::vector<HarnessId> HarnessRegistry::order_copy() const {
  std::lock_guard lock(order_mu_);
  return order_;
}

std::vector<HarnessId> HarnessRegistry::enabled_set_of(const std::vector<HarnessId>& order) const {
  std::vector<HarnessId> disabled;
  {
    std::lock_guard lock(settings_mu_);
    disabled = settings_.disabled;
  }
  std::vector<HarnessId> out;
  for (const HarnessId& id : order) {
    if (id.kind() == Kind::Mock || contains(disabled, id)) continue;
    if (harness_installed(id)) out.push_back(id);
  }
  return out;
}

std::vector<HarnessId> HarnessRegistry::enabled_set() const { return enabled_set_of(order_copy()); }

std::vector<HarnessInfo> HarnessRegistry::descriptors() const {
  const std::vector<HarnessId> enabled = enabled_set();
  std::vector<HarnessInfo> out;
  std::lock_guard entries_lock(entries_mu_);
  std::lock_guard order_lock(order_mu_);
  out.reserve(order_.size());
  for (const HarnessId& id : order_) {
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    HarnessInfo info;
    if (const auto* ready = std::get_if<HarnessPtr>(&it->second)) {
      info = harness::info_of(**ready);
    } else {
      const auto& lazy = std::get<Lazy>(it->second);
      info = lazy.descriptor;
      info.installed = lazy.installed && lazy.installed();
    }
    info.enabled = contains(enabled, id);
    info.can_install = services_.install_recipes && services_.install_recipes->has_recipe(id);
    if (!info.icon && services_.registry_agents) {
      if (const auto agent = id.registry_agent()) info.icon = services_.registry_agents->icon(*agent);
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<HarnessInfo> HarnessRegistry::descriptors_for(bool include_registry) const {
  std::vector<HarnessInfo> out = descriptors();
  if (!include_registry) std::erase_if(out, [](const HarnessInfo& info) { return info.id.is_registry(); });
  return out;
}

// ----- the person's settings ------------------------------------------------

std::expected<void, std::string> HarnessRegistry::set_enabled(const HarnessId& id, bool enabled) {
  if (!is_registered(id)) return std::unexpected("unknown harness " + id.debug_string());
  if (enabled) {
    if (id.kind() == Kind::Mock) return std::unexpected(id.debug_string() + " cannot be enabled from Settings");
    if (!harness_installed(id)) return std::unexpected(id.debug_string() + " CLI is not installed on this device");
  }
  const std::vector<HarnessId> current = enabled_set();
  const bool is_enabled = contains(current, id);
  if (enabled) {
    if (is_enabled) return {};
    {
      std::lock_guard lock(settings_mu_);
      std::erase(settings_.disabled, id);
    }
    save();
    return {};
  }
  if (!is_enabled) return {};
  if (current.size() == 1) return std::unexpected(std::string("cannot disable the last enabled harness"));
  {
    std::lock_guard lock(settings_mu_);
    settings_.disabled.push_back(id);
  }
  save();
  return {};
}

void HarnessRegistry::load_prefs(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kPrefsFileName;
  HarnessPrefsFile file = read_prefs(path);
  {
    std::lock_guard lock(settings_mu_);
    settings_.titles = std::move(file.titles);
    settings_.disabled = std::move(file.disabled);
    settings_.native_subagents_off = std::move(file.native_subagents_off);
    settings_.legacy_enabled = std::move(file.enabled);
  }
  {
    std::lock_guard lock(path_mu_);
    prefs_path_ = path;
  }
  std::optional<std::vector<HarnessId>> legacy;
  {
    std::lock_guard lock(settings_mu_);
    legacy = std::exchange(settings_.legacy_enabled, std::nullopt);
  }
  if (!legacy) return;
  std::vector<HarnessId> disabled;
  for (const HarnessId& id : order_copy()) {
    if (id.kind() != Kind::Mock && !contains(*legacy, id)) disabled.push_back(id);
  }
  {
    std::lock_guard lock(settings_mu_);
    settings_.disabled = std::move(disabled);
  }
  save();
}

TitleSettings HarnessRegistry::title_settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_.titles;
}

std::expected<void, std::string> HarnessRegistry::set_title_settings(TitleSettings settings) {
  if (!settings.harness) {
    if (settings.model) return std::unexpected(std::string("Choose a title harness before choosing a model"));
  } else if (!is_title_capable(*settings.harness) || !contains(enabled_set(), *settings.harness)) {
    return std::unexpected(std::string("Choose an enabled harness that supports title generation"));
  }
  if (settings.model && base::trim(*settings.model).empty()) settings.model.reset();
  {
    std::lock_guard lock(settings_mu_);
    settings_.titles = std::move(settings);
  }
  save();
  return {};
}

bool HarnessRegistry::native_subagents(const HarnessId& id) const {
  if (id.kind() != Kind::ClaudeCode) return true;
  std::lock_guard lock(settings_mu_);
  return !contains(settings_.native_subagents_off, id);
}

std::expected<void, std::string> HarnessRegistry::set_native_subagents(const HarnessId& id, bool on) {
  if (id.kind() != Kind::ClaudeCode) return std::unexpected(id.debug_string() + " has no native subagents to turn off");
  bool changed = false;
  {
    std::lock_guard lock(settings_mu_);
    auto& off = settings_.native_subagents_off;
    if (on) {
      changed = std::erase(off, id) > 0;
    } else if (!contains(off, id)) {
      off.push_back(id);
      changed = true;
    }
  }
  if (changed) save();
  return {};
}

NativeSubagentSettings HarnessRegistry::native_subagent_settings() const {
  NativeSubagentSettings out;
  for (const HarnessId& id : order_copy()) {
    if (id.kind() == Kind::ClaudeCode) out.switchable.push_back(id);
  }
  std::lock_guard lock(settings_mu_);
  out.off = settings_.native_subagents_off;
  return out;
}

void HarnessRegistry::save() const {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(path_mu_);
    path = prefs_path_;
  }
  if (!path) return;
  std::optional<std::string> text;
  {
    std::lock_guard lock(settings_mu_);
    text = encode_prefs(settings_.disabled, settings_.titles, settings_.native_subagents_off);
  }
  if (text) write_prefs(*path, *text);
}

// ----- run environments -----------------------------------------------------

void HarnessRegistry::set_run_environment(std::shared_ptr<RunEnvironment> environment) {
  {
    std::lock_guard lock(environment_mu_);
    std::swap(run_environment_, environment);
  }
  run_environment_ready_.send(true);
}

void HarnessRegistry::mark_run_environment_pending() { run_environment_ready_.send(false); }

std::shared_ptr<RunEnvironment> HarnessRegistry::run_environment() const {
  std::lock_guard lock(environment_mu_);
  return run_environment_;
}

rt::WatchReceiver<bool> HarnessRegistry::run_environment_ready() const { return run_environment_ready_.subscribe(); }

void HarnessRegistry::set_account_environment(std::shared_ptr<RunEnvironment> environment) {
  std::lock_guard lock(environment_mu_);
  std::swap(account_environment_, environment);
}

std::shared_ptr<RunEnvironment> HarnessRegistry::account_environment() const {
  std::lock_guard lock(environment_mu_);
  return account_environment_;
}

// ----- updates and the harness gate -----------------------------------------

std::shared_ptr<rt::RwLock> HarnessRegistry::gate(const HarnessId& id) {
  std::lock_guard lock(gates_mu_);
  auto& slot = gates_[id];
  if (!slot) slot = std::make_shared<rt::RwLock>();
  return slot;
}

void HarnessRegistry::begin_update(const HarnessId& id) {
  std::lock_guard lock(pending_mu_);
  pending_updates_.insert(id);
}

void HarnessRegistry::end_update(const HarnessId& id) {
  {
    std::lock_guard lock(pending_mu_);
    pending_updates_.erase(id);
  }
  updates_.send_modify([](std::uint64_t& n) { ++n; });
}

bool HarnessRegistry::update_pending(const HarnessId& id) const {
  std::lock_guard lock(pending_mu_);
  return pending_updates_.contains(id);
}

rt::WatchReceiver<std::uint64_t> HarnessRegistry::updates() const { return updates_.subscribe(); }

std::optional<GateHold> HarnessRegistry::try_update_lease(const HarnessId& id) { return gate(id)->try_write(); }

boost::asio::awaitable<GateHold> HarnessRegistry::acquire_update_gate(HarnessId id) {
  const std::shared_ptr<rt::RwLock> held = gate(id);
  co_return co_await held->write();
}

}  // namespace quarn::engine::harnesses
