// The build identifier: the source revision the program was built from (12
// hex digits), a full stop, and the running executable's modification time in
// whole seconds since the Unix epoch ("3f2a9c1d0b7e.1765900000"). The seconds
// are 0 when the executable's time can't be read or lies before the epoch.
#pragma once

#include <filesystem>
#include <string>

namespace quarn::app {

// Made once per process, on first use. Safe from any thread.
[[nodiscard]] const std::string& build_id();

// The identifier of the executable at `path`.
[[nodiscard]] std::string build_id_of(const std::filesystem::path& executable);

}  // namespace quarn::app
