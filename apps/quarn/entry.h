// Process entry of `mirravel`: the first-argument switches, the command line,
// the modes, and the exit status.
//
//   (none)            background engine mode
//   -V, --version     "mirravel-engine 0.3.8"
//   --build-id        the build identifier
//   mcp-proxy         MCP proxy on standard input and output
//   --noop-browser    nothing, status 0 (the browser command given to agents)
//   anything else     the command-line front end
//
// An error result is printed as "Error: " and its report, status 1.
#pragma once

#include <string>
#include <string_view>

#include "base/version.h"

namespace quarn::app {

// Program version.
inline constexpr std::string_view kVersion = base::kProgramVersion;
// Executable name used in messages.
inline constexpr std::string_view kEngineName = "mirravel-engine";

// Runs the program with its arguments; returns the process exit status.
// Main thread only.
[[nodiscard]] int run_main(int argc, char** argv);

}  // namespace quarn::app
