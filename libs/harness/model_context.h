// The model context of a harness: one digest of everything its model list
// depends on (the program's path, version, size and modification time, its
// credential and configuration files, and the engine's variables with the
// kind's prefixes). The catalog forgets its list when the digest changes.
//
//   auto ctx = model_context::credentials_fingerprint(proto::HarnessId::Kind::ClaudeCode, exe, {});
//   // ctx->key: 64 lowercase hex digits
//
// Blocking (reads files, may probe the version); contents and values enter
// only the digest. Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/harness.h"
#include "harness/harness_error.h"
#include "proto/harness_id.h"

namespace quarn::harness::model_context {

// Credential files read whole up to this size; a larger one counts by a marker.
inline constexpr std::uint64_t kCredentialLimit = 16u * 1024u * 1024u;

// What the fingerprint reads of the engine process; tests give their own.
struct Environment {
  std::filesystem::path home;
  std::vector<std::pair<std::string, std::string>> vars;
  std::optional<std::filesystem::path> current_dir;  // OpenCode only; absent: unavailable
  std::function<std::optional<std::string>(const std::string&)> version;  // of the resolved executable

  // The engine's own: home_or_current_dir, environ, the working directory, binary_version.
  static Environment of_process();
  std::optional<std::string> var(std::string_view name) const;
};

// The kind's credential files, in the order they are hashed.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, HarnessError> credential_files(
    proto::HarnessId kind, const Environment& env);
// The kind's environment-variable prefixes.
[[nodiscard]] std::vector<std::string_view> env_prefixes(proto::HarnessId kind);

[[nodiscard]] std::expected<ModelContext, HarnessError> credentials_fingerprint(
    proto::HarnessId kind, const std::filesystem::path& executable, const std::vector<std::filesystem::path>& extra,
    const Environment& env);
[[nodiscard]] std::expected<ModelContext, HarnessError> credentials_fingerprint(
    proto::HarnessId kind, const std::filesystem::path& executable, const std::vector<std::filesystem::path>& extra = {});

}  // namespace quarn::harness::model_context
