// Hexadecimal payloads of invocation and annotation links (used by this
// library only). Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::proto::internal {

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string hex_encode(std::string_view bytes);

// The bytes of an even-length text of hexadecimal digits (either case);
// absent for anything else.
[[nodiscard]] std::optional<std::string> hex_decode(std::string_view hex);

}  // namespace quarn::proto::internal
