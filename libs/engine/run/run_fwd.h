// Names of the run driver's types for headers that only pass them around
// (pointers, references, parameters and results of declarations), so that
// such headers need not include the turn driver, the warm starts or the
// agent MCP wiring. Include the defining header to use one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace quarn::agentproc {
struct ExpectedChild;
}  // namespace quarn::agentproc

namespace quarn::engine::run {

class AgentMcpWiring;  // agent_mcp.h
class CloudSetup;      // turn_driver.h
class ImageStore;      // images.h
struct WarmStart;      // warm_start.h
enum class WarmStartOutcome : std::uint8_t;  // warm_start.h

// Reads the agent's children: the unexpected ones, or an error when the
// check itself failed (the process table cannot be read).
using ChildrenCheck = std::function<std::expected<std::vector<std::string>, std::string>(
    int pid, const std::vector<agentproc::ExpectedChild>& expected)>;

}  // namespace quarn::engine::run
