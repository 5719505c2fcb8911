// What version an agent program reports through `<program> --version`, with
// a process-wide cache keyed on the file's identity.
//
//   auto v = agentproc::binary_version("/usr/local/bin/claude");   // 2.1.3, or nullopt
//   agentproc::binary_hint("/usr/local/bin/claude");               // ".../claude (version 2.1.3)"
//   agentproc::invalidate_versions({"claude"});                    // after an update
//
// A probe runs the program in a process group of its own with a time budget,
// reads both of its output streams on the probing thread and kills the whole
// group when it ends. Found versions are kept until invalidated or until the
// file changes; failures are remembered for a short while. Only one probe of
// a file runs at a time; callers for the same file wait for it and read its
// result. Calls block the calling thread; all are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/semver.h"

namespace quarn::agentproc {

// The first version in a program's output: tokens split at white space, with
// "(", ")" and "," stripped at both ends and leading "v"s dropped, parsed
// strictly. "claude 2.1.3 (Claude Code)" -> 2.1.3; "version=1.2.3" -> nullopt.
[[nodiscard]] std::optional<base::Version> parse_version(std::string_view output);

// Limits of one probe and of remembered failures.
struct VersionProbeSettings {
  // How long a probe may run and read its output.
  std::chrono::milliseconds budget{5000};
  // The pause between exit checks while the program runs.
  std::chrono::milliseconds exit_poll{10};
  // How long a probe that could not run (start failure, over budget) is remembered.
  std::chrono::milliseconds not_run_retry{30000};
  // How long a program that ran without a version is remembered.
  std::chrono::milliseconds no_version_retry{60000};
};

// How a probe ended.
struct ProbeOutcome {
  enum class Kind { found, ran_without_version, not_run };
  Kind kind = Kind::not_run;
  std::optional<base::Version> version;
};

// Runs `<path> --version` once (no cache).
[[nodiscard]] ProbeOutcome probe_version(const std::string& path, const VersionProbeSettings& settings = {});

// The cache of probe results. The process has one (`binary_version`); tests
// build their own with short limits and an injected monotonic "now".
class VersionCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;

  explicit VersionCache(VersionProbeSettings settings = {}, Now now = {});

  // The version of the program at `path`, probing it when the cache holds no
  // current answer. nullopt when the file can't be resolved or examined, or
  // when the probe (now or remembered) found none.
  [[nodiscard]] std::optional<base::Version> version(std::string_view path);
  // Forgets every entry asked for under one of `names` (program file names
  // without their extension) and makes running probes for them discard their result.
  void invalidate(const std::vector<std::string>& names);

 private:
  struct Key {
    std::string canonical;
    std::optional<std::int64_t> mtime_ns;
    std::uint64_t size = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Entry {
    std::optional<base::Version> version;
    std::optional<TimePoint> retry_after;
    std::set<std::string> names;
  };

  [[nodiscard]] bool counts(const Entry& e) const;
  [[nodiscard]] std::uint64_t generation_of(const std::set<std::string>& names) const;

  VersionProbeSettings settings_;
  Now now_;
  std::mutex mu_;
  std::map<Key, Entry> entries_;
  std::map<Key, std::shared_ptr<std::mutex>> probes_;
  std::map<std::string, std::uint64_t> generations_;
};

// The process-wide cache: created on first use with the default limits.
[[nodiscard]] std::optional<base::Version> binary_version(std::string_view path);
// No effect before the first `binary_version` call (no cache is created).
void invalidate_versions(const std::vector<std::string>& names);
// "<path> (version <version or unknown>)".
[[nodiscard]] std::string binary_hint(std::string_view path);

}  // namespace quarn::agentproc
