// The build identifier and the memory-trim hook: two process-wide values.
//
//   build_id()        // "3f2a9c1d0b7e.1765900000"
//   set_trim_hook(&allocator::trim);    // once, by the program
//   run_trim_hook();                    // after releasing large structures
//
// Safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace quarn::engine::core {

// The engine's build identifier: the source revision the program was built
// from (12 lower-case hex digits), a full stop, and the running executable's
// modification time in whole seconds since the Unix epoch (0 when it can't be
// read or lies before the epoch). Made once, on first use.
[[nodiscard]] const std::string& build_id();

// The identifier for the executable at `executable`.
[[nodiscard]] std::string build_id_of(const std::filesystem::path& executable);

// Fills the process's memory-trim slot with `hook` (a function without
// arguments or result); only the first fill counts, later ones are ignored.
// Returns whether this call filled it.
bool set_trim_hook(void (*hook)());

// Calls the trim hook when the slot is filled; nothing otherwise.
void run_trim_hook();

}  // namespace quarn::engine::core
