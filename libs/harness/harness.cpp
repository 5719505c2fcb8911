#include "harness/harness.h"

#include "harness/skills.h"
#include "harness/model_options.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::harness {

std::vector<proto::McpServer> Harness::configured_mcp_servers(const proto::RunRequest&) const { return {}; }

bool Harness::same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) const {
  return a.model == b.model && a.reasoning == b.reasoning && same_model_options(a.model_options, b.model_options) &&
         a.cwd == b.cwd && a.access == b.access && a.plan == b.plan;
}

Harness::Async<ModelCatalog> Harness::model_catalog(bool) const {
  auto models = co_await this->models();
  if (!models) co_return std::unexpected(std::move(models.error()));
  co_return ModelCatalog{std::move(*models), ModelCatalog::kLive};
}

Harness::Async<std::vector<proto::SlashCommand>> Harness::commands() const {
  co_return std::vector<proto::SlashCommand>();
}

Harness::Async<std::vector<proto::SlashCommand>> Harness::commands_for(std::filesystem::path) const {
  co_return co_await commands();
}

Harness::Async<std::optional<std::vector<Skill>>> Harness::skills(std::filesystem::path dir) const {
  const proto::HarnessId own = id();
  if (own.kind() == proto::HarnessId::Kind::Mock) co_return std::optional<std::vector<Skill>>();
  auto found = co_await skills::discover(own, std::move(dir));
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return std::optional<std::vector<Skill>>(std::move(*found));
}

// The failing defaults let go of what they were given before they answer.
Harness::Async<EventStream> Harness::run_title(proto::RunRequest request, RunContext context) const {
  { auto released = std::make_pair(std::move(request), std::move(context)); }
  co_return std::unexpected(HarnessError::protocol("title generation is not supported by this harness"));
}

Harness::Async<void> Harness::prewarm(std::string key, proto::RunRequest request) const {
  { auto released = std::make_pair(std::move(key), std::move(request)); }
  co_return std::unexpected(HarnessError::protocol("warm start unsupported"));
}

Harness::Async<EventStream> Harness::run_warm(std::string key, proto::RunRequest request, RunContext context) const {
  auto discarding = discard_warm(std::move(key));
  co_await std::move(discarding);
  auto running = run(std::move(request), std::move(context));
  co_return co_await std::move(running);
}

boost::asio::awaitable<void> Harness::discard_warm(std::string key) const {
  { auto released = std::move(key); }
  co_return;
}

Harness::Async<EventStream> Harness::start_idle(proto::RunRequest request, RunContext context) const {
  { auto released = std::make_pair(std::move(request), std::move(context)); }
  co_return std::unexpected(HarnessError::protocol("idle runtime unsupported"));
}

HarnessInfo info_of(const Harness& h) {
  HarnessInfo info;
  info.id = h.id();
  info.name = h.display_name();
  info.supports_steering = h.supports_steering();
  info.steering_mode = h.steering_mode();
  const auto levels = h.reasoning_levels();
  info.reasoning_levels.assign(levels.begin(), levels.end());
  info.installed = h.installed();
  info.can_install = false;
  const auto modes = h.access_modes();
  info.access_modes.assign(modes.begin(), modes.end());
  info.supports_plan = h.supports_plan();
  return info;
}

}  // namespace quarn::harness
