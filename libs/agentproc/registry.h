// The agent-process ledger: every agent child the engine starts is recorded
// in a small JSON file per engine inside each attached data directory, so
// that the next engine can end agents a crashed engine left running.
//
//   auto attachment = registry::attach(data_dir);            // held until shutdown
//   registry::sweep_in_background(data_dir);                 // see sweep.h
//   auto child = registry::spawn(handle, cmd);               // started and recorded
//   ...
//   registry::forget(pid);                                   // on every path that ends it
//
// File: <dir>/agent-processes/<engine pid>-<engine start>.json, compact JSON
// {"engine":{"pid":..,"start":..},"agents":[{"pid":..,"start":..,"exe":..,
// "program":..,"pgid":..,"cwd":..,"claude_config":..}]}, written through
// "<file>.tmp" and a rename, removed when no agent is left. One process-wide
// lock orders every change and every write.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rt/process.h"

namespace quarn::agentproc::registry {

// The identity of an engine process.
struct Engine {
  int pid = 0;
  std::uint64_t start = 0;
  friend bool operator==(const Engine&, const Engine&) = default;
};

// One recorded agent child.
struct Record {
  int pid = 0;
  std::uint64_t start = 0;
  std::string exe;
  std::string program;
  int pgid = -1;
  std::optional<std::string> cwd;
  std::string claude_config;
  friend bool operator==(const Record&, const Record&) = default;
};

// The content of one ledger file.
struct Ledger {
  Engine engine;
  std::vector<Record> agents;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

// A failed ledger write or read; `message()` is the error text.
struct LedgerError {
  std::string text;
  [[nodiscard]] const std::string& message() const { return text; }
};

// This process's identity; nullopt (for good) when its start time can't be read.
[[nodiscard]] const std::optional<Engine>& this_engine();

// "<pid>-<start>.json".
[[nodiscard]] std::string ledger_file_name(const Engine& engine);
// <root>/agent-processes/<pid>-<start>.json.
[[nodiscard]] std::filesystem::path ledger_path(const std::filesystem::path& root, const Engine& engine);

// The compact JSON text of a ledger, and the reader of ledger files.
[[nodiscard]] std::expected<std::string, LedgerError> encode_ledger(const Ledger& ledger);
[[nodiscard]] std::expected<Ledger, LedgerError> decode_ledger(std::string_view text);

// Writes one ledger file (removes it when the ledger lists no agent).
[[nodiscard]] std::expected<void, LedgerError> write_ledger(const std::filesystem::path& path, const Ledger& ledger);

// The executable image path of a running process.
[[nodiscard]] std::optional<std::string> executable_of(int pid);

// The Claude configuration folder a child will use: CLAUDE_SECURESTORAGE_CONFIG_DIR
// when set, else CLAUDE_CONFIG_DIR when set; an empty choice or neither gives
// <home or current dir>/.claude. Values as the command will give them to the child.
[[nodiscard]] std::string child_claude_config(const rt::Command& cmd);

// Starts the command exactly as rt::Child::spawn would and records the child
// in the ledger of every attached directory.
[[nodiscard]] std::expected<rt::Child, rt::ProcessError> spawn(const rt::Handle& handle, const rt::Command& cmd);

// Removes a child from the ledger (rewriting it when it changed).
void forget(int pid);

// The records of this engine's live agents (a copy).
[[nodiscard]] std::vector<Record> agents();

// Keeps a data directory attached; dropping it detaches.
class Attachment {
 public:
  explicit Attachment(std::filesystem::path root) : root_(std::move(root)) {}
  Attachment(Attachment&& o) noexcept : root_(std::move(o.root_)), held_(std::exchange(o.held_, false)) {}
  Attachment& operator=(Attachment&&) = delete;
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment();

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  bool held_ = true;
};

[[nodiscard]] Attachment attach(const std::filesystem::path& root);

}  // namespace quarn::agentproc::registry
