// The engine's protocol capability flags, in their fixed order. The app and
// other devices read them to know what this engine speaks.
#pragma once

#include <string>
#include <vector>

namespace quarn::proto {

// The 15 flags every engine advertises, as owned texts.
[[nodiscard]] std::vector<std::string> capabilities();

}  // namespace quarn::proto
