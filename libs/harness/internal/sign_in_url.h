// The sign-in address inside a line of an ACP agent's sign-in output. Stands
// in for the ACP sign-in module's own finder until that module exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::harness::internal {

// From the first "https://" or "http://" up to the next white space; none
// when the line has neither.
[[nodiscard]] std::optional<std::string> sign_in_url(std::string_view line);

}  // namespace quarn::harness::internal
