#include "harness/adapter_helpers.h"

#include <sys/stat.h>

#include <cerrno>

#include "agentproc/version.h"
#include "base/utf8.h"

extern char** environ;

namespace quarn::harness {

HarnessError spawn_error(IoError error, const std::optional<std::string>& cwd, std::string_view program) {
  if (cwd) {
    struct stat st{};
    if (::stat(cwd->c_str(), &st) != 0 && errno == ENOENT) {
      return HarnessError::io(IoError{std::make_error_code(std::errc::not_a_directory),
                                      "working directory " + base::from_utf8_lossy(*cwd) + " does not exist"});
    }
  }
  if (!error.is_not_found()) return HarnessError::io(std::move(error));
  return HarnessError::binary_not_found(agentproc::binary_hint(program));
}

HarnessError spawn_error(const rt::ProcessError& error, const std::optional<std::string>& cwd,
                         std::string_view program) {
  std::error_code code = error.os_error != 0 ? std::error_code(error.os_error, std::generic_category())
                                             : std::make_error_code(std::errc::no_such_file_or_directory);
  return spawn_error(IoError{code, {}}, cwd, program);
}

proto::AgentEvent subagent_event(std::string_view parent_tool_use_id, proto::AgentEvent event) {
  proto::AgentEvent out;
  out.event = proto::AgentEvent::Subagent(std::string(parent_tool_use_id), std::move(event));
  return out;
}

std::vector<std::pair<std::string, boost::json::value>> multi_agent_overrides() {
  return {{"features.multi_agent", false}, {"features.multi_agent_v2", false}, {"agents.enabled", false}};
}

std::vector<std::pair<std::string, std::string>> cursor_env_vars() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    const std::string text = base::from_utf8_lossy(name);
    if (text.size() >= 7 && text.compare(0, 7, "CURSOR_") == 0) {
      out.emplace_back(std::string(name), eq == std::string_view::npos ? "" : std::string(entry.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace quarn::harness
