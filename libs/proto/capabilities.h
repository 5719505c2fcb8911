// The protocol capability flags this engine announces in its device row and
// its engine information, so peers and the app know which features it serves.
//
//   for (const std::string& flag : proto::capabilities()) ...
//
// Safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace quarn::proto {

// The engine's 15 capability flags, in their fixed order.
[[nodiscard]] std::vector<std::string> capabilities();

}  // namespace quarn::proto
