// The Codex harness's models, skills and commands.
#include <memory>

#include <spdlog/spdlog.h>

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaited calls are bound to a local first: g++ 12 may destroy the temporaries
// of a co_await expression twice.

#include "adapters/codex/codex_harness.h"
#include "adapters/codex/discovery.h"
#include "adapters/codex/internal/log.h"
#include "agentproc/version.h"
#include "base/log/logger.h"

namespace quarn::codex {

using harness::HarnessError;

namespace {

using internal::logger;

boost::asio::awaitable<std::expected<void, HarnessError>> page_models(harness::jsonrpc::RpcClient client,
                                                                    std::string exe,
                                                                    std::shared_ptr<std::vector<proto::Model>> out) {
  ModelPager pager;
  std::optional<std::string> cursor;
  for (;;) {
    json::Object params;
    params["limit"] = kModelPageSize;
    params["includeHidden"] = false;
    if (cursor) params["cursor"] = *cursor;
    auto asking = client.request("model/list", json::Value(std::move(params)));
    auto page = co_await std::move(asking);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (legacy_model_page(*page)) {
      const auto version = agentproc::binary_version(exe);
      logger()->warn(log::event("Model discovery response lacks hidden flags; CLI may be outdated",
                                {{"binary_path", exe}, {"binary_version", version ? version->to_string() : "unknown"}}));
    }
    cursor = pager.add(parse_model_list_page(*page));
    if (!cursor) break;
  }
  *out = pager.finish();
  co_return std::expected<void, HarnessError>{};
}

boost::asio::awaitable<std::expected<void, HarnessError>> list_skills_on(harness::jsonrpc::RpcClient client,
                                                                       std::optional<std::string> cwd,
                                                                       std::shared_ptr<json::Value> out) {
  json::Object params = skills_list_params(cwd);
  auto asking = client.request("skills/list", json::Value(std::move(params)));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  *out = std::move(*answer);
  co_return std::expected<void, HarnessError>{};
}

// Built outside the coroutines that use them.
Exchange models_exchange(std::string exe, std::shared_ptr<std::vector<proto::Model>> out) {
  return [exe = std::move(exe), out = std::move(out)](harness::jsonrpc::RpcClient client) {
    return page_models(std::move(client), exe, out);
  };
}

Exchange skills_exchange(std::optional<std::string> cwd, std::shared_ptr<json::Value> out) {
  return [cwd = std::move(cwd), out = std::move(out)](harness::jsonrpc::RpcClient client) {
    return list_skills_on(std::move(client), cwd, out);
  };
}

harness::catalog::DiscoverFn discover_fn(const CodexHarness* self) {
  return [self]() { return self->discover_models_once(); };
}

harness::catalog::ContextFn context_fn(const CodexHarness* self) {
  return [self]() -> std::expected<harness::ModelContext, HarnessError> {
    auto ctx = self->model_context();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    if (!*ctx) return std::unexpected(HarnessError::protocol("Codex has no model context"));
    return std::move(**ctx);
  };
}

}  // namespace

CodexHarness::Async<std::vector<proto::Model>> CodexHarness::discover_models_once() const {
  auto exe = resolve_executable();
  if (!exe) co_return std::unexpected(std::move(exe.error()));
  auto models = std::make_shared<std::vector<proto::Model>>();
  auto talking = on_discovery_server(*exe, std::nullopt, client_version, std::string(kModelDiscoveryTimedOut),
                                     stop_grace, models_exchange(*exe, models));
  auto done = co_await std::move(talking);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (models->empty())
    co_return std::unexpected(HarnessError::discovery(
        harness::CatalogFailure{harness::CatalogFailureCode::Failed, std::string(kEmptyModelCatalog)}));
  co_return std::move(*models);
}

boost::asio::awaitable<std::expected<std::vector<proto::Model>, harness::CatalogFailure>> CodexHarness::discover_models()
    const {
  auto fn = discover_fn(this);
  auto discovering = harness::catalog::discover_with_retries(fn);
  auto found = co_await std::move(discovering);
  co_return found;
}

std::vector<proto::Model> CodexHarness::fallback_models() const { return builtin_models(); }

CodexHarness::Async<harness::ModelCatalog> CodexHarness::model_catalog(bool refresh) const {
  const auto limits = harness::catalog::discovery_limits(proto::HarnessId::Kind::Codex);
  auto asking = catalog_.get_with_timeout(refresh, limits.timeout, context_fn(this), discover_fn(this), limits.log_binary);
  auto answer = co_await std::move(asking);
  co_return answer;
}

CodexHarness::Async<std::vector<proto::Model>> CodexHarness::models() const {
  auto exe = resolve_executable();
  if (!exe) co_return std::unexpected(std::move(exe.error()));
  auto asking = model_catalog(false);
  auto catalog = co_await std::move(asking);
  if (catalog) co_return std::move(catalog->models);
  const auto code = harness::CatalogFailure::classify(catalog.error());
  if (code == harness::CatalogFailureCode::MissingExecutable || code == harness::CatalogFailureCode::AuthRequired)
    co_return std::unexpected(std::move(catalog.error()));
  logger()->warn(log::event("Model discovery failed", {{"error", catalog.error().message()}, {"source", "static"}}));
  co_return builtin_models();
}

CodexHarness::Async<std::vector<proto::SlashCommand>> CodexHarness::commands() const { co_return codex_commands(); }

CodexHarness::Async<std::vector<harness::Skill>> CodexHarness::list_skills(std::optional<std::string> cwd) const {
  auto exe = resolve_executable();
  if (!exe) co_return std::unexpected(std::move(exe.error()));
  auto result = std::make_shared<json::Value>();
  auto talking = on_discovery_server(*exe, cwd, client_version, std::string(kCommandDiscoveryTimedOut), stop_grace,
                                     skills_exchange(cwd, result));
  auto done = co_await std::move(talking);
  if (!done) co_return std::unexpected(std::move(done.error()));
  const auto* data = result->is_object() ? result->get_object().if_contains("data") : nullptr;
  co_return data ? skill_records(*data) : std::vector<harness::Skill>{};
}

CodexHarness::Async<std::optional<std::vector<harness::Skill>>> CodexHarness::skills(std::filesystem::path dir) const {
  std::optional<std::string> cwd;
  if (!dir.empty()) cwd = dir.string();
  auto listing = list_skills(std::move(cwd));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return std::optional<std::vector<harness::Skill>>(std::move(*listed));
}

}  // namespace quarn::codex
