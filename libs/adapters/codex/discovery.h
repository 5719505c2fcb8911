// What Codex offers outside a turn: its models (paged through "model/list"
// on a short-lived app server, with a built-in list to fall back on), its
// skills for a folder ("skills/list") and the two Codex commands.
//
//   auto page = parse_model_list_page(result);        // models and the next cursor
//   auto skills = skill_records(result.at("data"));   // skill records, repeats dropped
//
// The parsers are pure; the exchanges own their child and client for one
// call and are safe from any task.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "harness/harness_error.h"
#include "harness/rpc_client.h"
#include "proto/agent.h"
#include "proto/agent_event.h"
#include "proto/invocation.h"

namespace quarn::codex {

inline constexpr std::string_view kEmptyModelCatalog = "Codex returned an empty model catalog";
inline constexpr std::string_view kModelDiscoveryTimedOut = "model discovery timed out";
inline constexpr std::string_view kCommandDiscoveryTimedOut = "command discovery timed out";
inline constexpr std::chrono::seconds kDiscoveryLimit{10};
inline constexpr std::size_t kModelPageSize = 20;

// "Fast" for fast and priority, "Flex", "Ultra Fast", else the id itself.
[[nodiscard]] std::string service_tier_label(std::string_view id);

// One parsed "model/list" page: (model, is default) pairs and the next cursor.
struct ModelPage {
  std::vector<std::pair<proto::Model, bool>> models;
  std::optional<std::string> next_cursor;
};
[[nodiscard]] ModelPage parse_model_list_page(const json::Value& result);

// A page from a Codex too old to mark hidden models: entries, none with a "hidden" key.
[[nodiscard]] bool legacy_model_page(const json::Value& result);

// Gathers pages: repeated ids dropped, the first default moved to the front.
class ModelPager {
 public:
  // Takes one page; the cursor to ask for next, or none when paging ends.
  std::optional<std::string> add(const ModelPage& page);
  [[nodiscard]] std::vector<proto::Model> finish();

 private:
  std::vector<proto::Model> models_;
  std::set<std::string> ids_;
  std::set<std::string> cursors_;
  std::optional<std::string> default_id_;
};

// The choices {"default","Standard"} and {"fast","Fast"}.
[[nodiscard]] proto::ModelOption builtin_service_tier_option();
// The built-in Codex models, "gpt-6-astra" first.
[[nodiscard]] std::vector<proto::Model> builtin_models();

// The (name, path) pairs a walk of a skill listing has produced.
using SeenSkills = std::set<std::pair<std::string, std::string>>;
// One "skills/list" entry as a skill record, or none (invalid, or produced before).
[[nodiscard]] std::optional<proto::Skill> skill_from_entry(SeenSkills& seen, const json::Value& entry);
// Every acceptable skill of the listing's "data" entries, in order.
[[nodiscard]] std::vector<proto::Skill> skill_records(const json::Value& data);

// "compact" and "review".
[[nodiscard]] std::vector<proto::SlashCommand> codex_commands();

// What runs on a discovery app server after its handshake.
using Exchange =
    std::function<boost::asio::awaitable<std::expected<void, harness::HarnessError>>(harness::jsonrpc::RpcClient)>;

// Starts `<exe> app-server` (in `cwd` when given; stderr discarded), runs
// "initialize" (no opt-outs), "initialized" and `exchange` within 10 s of
// the replaceable clock (else the protocol error `timed_out`), then stops
// the child with `grace`.
boost::asio::awaitable<std::expected<void, harness::HarnessError>> on_discovery_server(
    std::string exe, std::optional<std::string> cwd, std::string version, std::string timed_out,
    std::chrono::milliseconds grace, Exchange exchange);

// "skills/list" params: {"cwds":[dir],"forceReload":true}, or {} without a folder.
[[nodiscard]] json::Object skills_list_params(const std::optional<std::string>& cwd);

}  // namespace quarn::codex
