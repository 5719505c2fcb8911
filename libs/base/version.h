// The program's version text: what "--version" prints and what the engine
// reports of itself to the agents it talks to and to the other devices.
#pragma once

#include <string_view>

namespace quarn::base {

inline constexpr std::string_view kProgramVersion = "0.3.8";

}  // namespace quarn::base
