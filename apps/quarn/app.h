// Process entry of the engine executable.
#pragma once

namespace quarn::app {

// Runs the program with its command line; returns the process exit code.
int run_main(int argc, char** argv);

}  // namespace quarn::app
