// The environment of an agent child: its PATH, the login shell's variables,
// a default locale and the run's own variables, set on the rt::Command an
// adapter builds before it spawns the child.
//
//   rt::Command cmd{.program = exe};
//   harness::apply_run_env(cmd, run_vars);
//   harness::compose_child_path(cmd, exe);   // PATH, login variables, LC_CTYPE default
//
// A variable is "explicitly configured" on a command when it is set (`env`)
// or removed (`env_remove`); the login variables never override either.
// Nothing here fails: a PATH that can't be joined is left inherited.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentproc/shell_env.h"
#include "rt/process.h"

namespace quarn::harness {

// What the composers read of the engine: its own variables and the captured
// login environment. Tests pass fixed values.
struct EnvSource {
  std::function<std::optional<std::string>(std::string_view)> engine;
  std::optional<agentproc::shell_env::LoginEnv> login;

  // The engine's live environment and the process-wide capture (may run it).
  [[nodiscard]] static EnvSource from_process();
  // One of the engine's variables (nullopt when unset).
  [[nodiscard]] std::optional<std::string> engine_var(std::string_view name) const;
};

// Sets a variable on the command (replacing an earlier setting, undoing a removal).
void set_env(rt::Command& cmd, std::string_view name, std::string_view value);
// Removes a variable from the child's environment (dropping an earlier setting).
void remove_env(rt::Command& cmd, std::string_view name);
// Whether the command sets or removes the variable.
[[nodiscard]] bool env_configured(const rt::Command& cmd, std::string_view name);
// The value the command sets, if it sets one.
[[nodiscard]] std::optional<std::string> env_value(const rt::Command& cmd, std::string_view name);

// Sets every run variable on the child, in name order.
void apply_run_env(rt::Command& cmd, const std::map<std::string, std::string>& run_env);

// Leading folders, then the engine's and the login shell's PATH entries (the
// login ones first when the engine's PATH is the bare system one), without
// empty entries and without later spellings of an earlier folder.
[[nodiscard]] std::vector<std::string> child_path_entries(const std::vector<std::string>& leading,
                                                          const std::optional<std::string>& engine_path,
                                                          const std::optional<std::string>& login_path);

// PATH with the executable's folder first, then the login variables and locale.
void compose_child_path(rt::Command& cmd, std::string_view executable);
void compose_child_path(rt::Command& cmd, std::string_view executable, const EnvSource& source);
// The same with `ahead` after the executable's folder (an updater's own folders).
void compose_child_path_ahead(rt::Command& cmd, std::string_view executable, const std::vector<std::string>& ahead);
void compose_child_path_ahead(rt::Command& cmd, std::string_view executable, const std::vector<std::string>& ahead,
                              const EnvSource& source);

// The login shell's variables the engine lacks, and "LC_CTYPE" = "en_US.UTF-8"
// when no locale is known at all; explicitly configured names are left alone.
void apply_login_env(rt::Command& cmd);
void apply_login_env(rt::Command& cmd, const EnvSource& source);

// PATH alone for commands that are not agents (no executable folder, no login variables).
void apply_child_path(rt::Command& cmd);
void apply_child_path(rt::Command& cmd, const EnvSource& source);

}  // namespace quarn::harness
