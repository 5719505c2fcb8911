// Dispatch with source context: every run the host starts for a chat goes to
// the run driver through here, and beside it a background task records in
// the chat's registry row which git checkout the run works in (repository
// root and checkout id, branch, head commit). The record never delays or
// fails the run.
//
//   SourceContextDeps deps{.host = host, .registry = registry, .repos = repos};
//   auto run_id = co_await dispatch_with_source_context(deps, runs, "c1", harness, request, "m1", false, 0, {});
//
// Safe from any thread; the stamp task runs on the host's runtime and ends
// with the host's shutdown signal.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/dochost/doc_host.h"
#include "engine/dochost/queue_ports.h"
#include "engine/run/dispatch.h"
#include "proto/agent.h"

namespace quarn::engine::dochost {

// The repository look-ups of a directory. Each answers none when the
// directory is not inside a repository (or has no such thing), or the
// failure's text. Blocking; called on the blocking pool.
class RepoLookups {
 public:
  struct Root {
    std::string root;         // the repository's root directory
    std::string checkout_id;  // lower-case hexadecimal digest
  };
  virtual ~RepoLookups() = default;
  virtual std::expected<std::optional<Root>, std::string> repo_root(const std::string& dir) = 0;
  virtual std::expected<std::optional<std::string>, std::string> current_branch(const std::string& dir) = 0;
  virtual std::expected<std::optional<std::string>, std::string> head_commit(const std::string& dir) = 0;
};

struct SourceContextDeps {
  DocHost host;
  // Null: no registry is wired, so nothing is stamped.
  std::shared_ptr<QueueRegistry> registry{};
  // Null: the repository service is not available, so nothing is stamped.
  std::shared_ptr<RepoLookups> repos{};
  // Wall-clock milliseconds (observedAt). Empty: core::now_ms.
  std::function<std::int64_t()> now_ms{};
};

// What a dispatch answers: the run id (empty when nothing runs) or the error.
using DispatchResult = run::RunDriver::Result;
// The dispatch itself, given the chat and the request.
using DispatchFn = std::function<boost::asio::awaitable<DispatchResult>(std::string chat, proto::RunRequest request)>;

// Starts the stamp task (when a registry is wired) and awaits `dispatch`,
// answering its result unchanged.
boost::asio::awaitable<DispatchResult> dispatch_with_source_context(SourceContextDeps deps, std::string chat,
                                                                     proto::RunRequest request, DispatchFn dispatch);

// The same through the run driver's dispatch_with, its further arguments
// passed on unchanged.
boost::asio::awaitable<DispatchResult> dispatch_with_source_context(
    SourceContextDeps deps, run::RunDriver runs, std::string chat, proto::HarnessId harness,
    proto::RunRequest request, std::optional<std::string> message_id, bool crash_retry, std::uint8_t start_attempt,
    std::optional<std::uint64_t> expected_stop_count);

// The stamp task's body: looks the checkout of `cwd` up and writes the
// context into the chat's row; nothing outside a repository or when the root
// or branch look-up fails. A write failure is logged.
boost::asio::awaitable<void> stamp_source_context(SourceContextDeps deps, std::string chat, std::string cwd);

}  // namespace quarn::engine::dochost
